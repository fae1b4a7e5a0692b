"""Checks the solver's rotation routines against scipy on the table the test program wrote.

Each line: a tag and numbers. Prints every mismatch and exits 1 when there is one."""
import sys

import numpy as np
from scipy.spatial.transform import Rotation, Slerp

TOL = 1e-9
AXIS = np.array([[-1.0, 0, 0], [0, 0, 1.0], [0, 1.0, 0]])


def same_rotation(a, b, tol=TOL):
    a = np.asarray(a) / np.linalg.norm(a)
    b = np.asarray(b) / np.linalg.norm(b)
    return min(np.max(np.abs(a - b)), np.max(np.abs(a + b))) <= tol


def main(path):
    failures = 0
    count = 0
    with open(path) as f:
        for line in f:
            words = line.split()
            if not words:
                continue
            tag, v = words[0], np.array([float(x) for x in words[1:]])
            count += 1
            ok = True
            if tag == "mat":  # q[4], our quat_to_mat3[9], our mat3_to_quat of it as (x, y, z, w)[4]
                q, m, back = v[0:4], v[4:13].reshape(3, 3), v[13:17]
                ok = np.max(np.abs(Rotation.from_quat(q).as_matrix() - m)) <= TOL
                ok = ok and same_rotation(Rotation.from_matrix(m).as_quat(), back)
            elif tag == "rotvec":  # q[4], ours[3]
                q, ours = v[0:4], v[4:7]
                ref = Rotation.from_quat(q).as_rotvec()
                ok = np.max(np.abs(ref - ours)) <= TOL
                # At a half turn the two opposite vectors are the same rotation.
                if not ok and abs(np.linalg.norm(ref) - np.pi) < 1e-6:
                    ok = np.max(np.abs(ref + ours)) <= TOL
            elif tag == "euler":  # v[3], ours[4]
                e, ours = v[0:3], v[3:7]
                ref = Rotation.from_rotvec([0, e[1], e[2]]) * Rotation.from_rotvec([e[0], 0, 0])
                ok = same_rotation(ref.as_quat(), ours)
            elif tag == "mul":  # a[4], b[4], ours[4]
                a, b, ours = v[0:4], v[4:8], v[8:12]
                ok = same_rotation((Rotation.from_quat(a) * Rotation.from_quat(b)).as_quat(), ours)
            elif tag == "rotate":  # q[4], p[3], ours[3]
                q, p, ours = v[0:4], v[4:7], v[7:10]
                ok = np.max(np.abs(Rotation.from_quat(q).apply(p) - ours)) <= TOL * max(1.0, np.linalg.norm(p))
            elif tag == "slerp":  # a[4], b[4], t, ours[4]
                a, b, t, ours = v[0:4], v[4:8], v[8], v[9:13]
                ref = Slerp([0.0, 1.0], Rotation.from_quat([a, b]))([t])[0].as_quat()
                ok = same_rotation(ref, ours)
            elif tag == "axes":  # m[9], ours[9], root[3], scale, ours[3]
                m, ours, root, scale, root_ours = v[0:9], v[9:18], v[18:21], v[21], v[22:25]
                c = Rotation.from_matrix(AXIS)
                ref = (c * Rotation.from_matrix(m.reshape(3, 3)) * c.inv()).as_matrix()
                ok = np.max(np.abs(ref.reshape(9) - ours)) <= TOL
                ok = ok and np.max(np.abs(c.apply(root) / 10.0 * scale - root_ours)) <= TOL * max(1.0, np.max(np.abs(root)))
            else:
                print("unknown line", line.strip())
                ok = False
            if not ok:
                failures += 1
                print("mismatch:", line.strip())
    print(f"checked {count} cases, {failures} mismatches")
    return 1 if failures or count == 0 else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
