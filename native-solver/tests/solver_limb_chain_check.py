"""Checks the limb chain solve on the table the test program wrote.

Each line: upper[3], lower[3], target[3], pole[3], root, middle and end rotations (x, y, z, w), our
radius, then a count k and k solves: angles[3], root[4], middle[4], end[4], middle position[3],
end position[3]. numpy checks the radius against the triangle's height by the law of cosines, and
for every solve that the bones keep their lengths, that the reported end lies within
(e + h) * 2^-44 of the target, that the rotations rebuild both positions, that the end keeps its
rotation and that the middle joint lies at the asked swivel from the pole's side.
Prints every mismatch and exits 1 when there is one."""
import math
import sys

import numpy as np
from scipy.spatial.transform import Rotation as R


def main():
    bad = 0
    cases = 0
    solves = 0
    with open(sys.argv[1]) as f:
        for line in f:
            v = [float(x) for x in line.split()]
            upper, lower, target, pole = (np.array(v[i:i + 3]) for i in (0, 3, 6, 9))
            end_rot = R.from_quat(v[20:24])
            radius = v[24]
            e, h, t = np.linalg.norm(upper), np.linalg.norm(lower), np.linalg.norm(target)
            x = (e * e - h * h + t * t) / (2 * t)
            height = math.sqrt(max(e * e - x * x, 0.0))
            if abs(height - radius) > 1e-9 * (e + h):
                print(f"radius {radius} != {height}")
                bad += 1
            d = target / t
            b = pole - np.dot(pole, d) * d
            b /= np.linalg.norm(b)
            side = np.cross(d, b)
            k = int(v[25])
            p = 26
            for _ in range(k):
                ang = v[p:p + 3]
                U = R.from_quat(v[p + 3:p + 7])
                M = R.from_quat(v[p + 7:p + 11])
                E = R.from_quat(v[p + 11:p + 15])
                m = np.array(v[p + 15:p + 18])
                n = np.array(v[p + 18:p + 21])
                p += 21
                solves += 1
                tol = 1e-9 * (e + h)
                if abs(np.linalg.norm(m) - e) > tol or abs(np.linalg.norm(n - m) - h) > tol:
                    print(f"lengths {np.linalg.norm(m)} {np.linalg.norm(n - m)} != {e} {h}")
                    bad += 1
                if np.linalg.norm(n - target) > (e + h) * 2.0 ** -44:
                    print(f"end {n} misses {target} by {np.linalg.norm(n - target)}")
                    bad += 1
                m2 = U.apply(upper)
                n2 = m2 + (U * M).apply(lower)
                if np.linalg.norm(m2 - m) > tol or np.linalg.norm(n2 - n) > tol:
                    print(f"rotations rebuild {m2} {n2}, reported {m} {n}")
                    bad += 1
                if (U * M * E).inv().__mul__(end_rot).magnitude() > 1e-9:
                    print("end rotation not kept")
                    bad += 1
                c = m - x * d
                sw = math.atan2(np.dot(c, side), np.dot(c, b))
                if radius > 1e-6 and abs(math.remainder(sw - ang[0], 2 * math.pi)) > 1e-7:
                    print(f"swivel {sw} != {ang[0]}")
                    bad += 1
            cases += 1
    print(f"checked {cases} chains, {solves} solves, {bad} mismatches")
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
