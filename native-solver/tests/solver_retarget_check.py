"""Checks the body retarget's rotation operations against scipy on the table the test wrote.

Each line: a tag and numbers. Prints every mismatch and exits 1 when there is one; prints
"ok <lines> <longer-way slerps>" otherwise."""
import sys

import numpy as np
from scipy.spatial.transform import Rotation, Slerp

TOL = 1e-9


def mat(v):
    return np.asarray(v).reshape(3, 3)


def axis_rotation(axis, angle):
    return Rotation.from_rotvec(np.asarray(axis) * angle).as_matrix()


def main(path):
    failures = 0
    count = 0
    longer = 0
    with open(path) as f:
        for line in f:
            words = line.split()
            if not words:
                continue
            tag, v = words[0], np.array([float(x) for x in words[1:]])
            count += 1
            ok = True
            if tag == "euler":  # R[9], ours[9]
                r, ours = mat(v[0:9]), mat(v[9:18])
                yaw, pitch, roll = Rotation.from_matrix(r).as_euler("ZYX")
                ref = Rotation.from_euler("ZYX", [yaw, pitch, roll]).as_matrix()
                ok = np.max(np.abs(ref - ours)) <= TOL and np.max(np.abs(r - ours)) <= TOL
            elif tag == "basis":  # Q[9], C[9], ours[9]
                q, c, ours = mat(v[0:9]), mat(v[9:18]), mat(v[18:27])
                ok = np.max(np.abs(c @ q @ c.T - ours)) <= TOL
            elif tag == "hinge":  # M[9], kind, C0[9], C1[9], C2[9], ours[9]
                m, kind = mat(v[0:9]), int(v[9])
                c0, c1, c2, ours = mat(v[10:19]), mat(v[19:28]), mat(v[28:37]), mat(v[37:46])
                e = c1 @ (c2.T @ m @ c2) @ c0
                h = c2[1] if kind == 1 else c2[0]
                a = c0.T @ h
                # The hinge angle is the first of the intrinsic Euler angles that start with the axis.
                if abs(a[0]) > 0.8:
                    e = axis_rotation([1, 0, 0], Rotation.from_matrix(e).as_euler("XYZ")[0])
                elif abs(a[1]) > 0.8:
                    e = axis_rotation([0, 1, 0], Rotation.from_matrix(e).as_euler("YXZ")[0])
                elif abs(a[2]) > 0.8:
                    e = axis_rotation([0, 0, 1], Rotation.from_matrix(e).as_euler("ZXY")[0])
                ref = c2 @ (c1.T @ e @ c0.T) @ c2.T
                ok = np.max(np.abs(ref - ours)) <= 1e-8
            elif tag == "slerp":  # A[9], B[9], t, (w, x, y, z) of A^T B as ours gives it, ours[9]
                a, b, t, q, ours = mat(v[0:9]), mat(v[9:18]), v[18], v[19:23], mat(v[23:32])
                d = Rotation.from_matrix(a.T @ b)
                # Our quaternion is the relative rotation, with whichever sign it came out.
                ok = (Rotation.from_quat([q[1], q[2], q[3], q[0]]) * d.inv()).magnitude() <= 1e-9
                n = np.linalg.norm(q[1:4])
                angle = 2 * np.arctan2(n, q[0])
                ref = a @ axis_rotation(q[1:4] / n, angle * t)
                ok = ok and np.max(np.abs(ref - ours)) <= TOL
                if t in (0.0, 1.0):
                    ok = ok and np.max(np.abs(ours - (a if t == 0 else b))) <= TOL
                if q[0] < 0 and 0 < t < 1:
                    # The longer way round: not scipy's (shorter) interpolation.
                    longer += 1
                    short = Slerp([0, 1], Rotation.from_matrix([a, b]))([t]).as_matrix()[0]
                    ok = ok and np.max(np.abs(short - ours)) > 1e-6
            elif tag == "arc":  # a[3], b[3], eps, ours[9]
                a, b, eps, ours = v[0:3], v[3:6], v[6], mat(v[7:16])
                an, bn = a / np.linalg.norm(a), b / np.linalg.norm(b)
                c = np.cross(an, bn)
                if np.linalg.norm(c) < eps:
                    ok = np.max(np.abs(ours - np.eye(3))) <= TOL  # opposite directions too
                else:
                    ref, _ = Rotation.align_vectors([bn, c], [an, c], weights=[1, 1])
                    ok = np.max(np.abs(ref.as_matrix() - ours)) <= TOL
            else:
                ok = False
            if not ok:
                failures += 1
                print("mismatch:", line.strip()[:300])
    if failures:
        print(f"{failures} mismatches of {count}")
        return 1
    print(f"ok {count} {longer}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
