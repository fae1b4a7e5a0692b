"""Checks the full-body solve's contact-row Jacobians by central differences of numpy forward
kinematics on the table the test program wrote.

A line starting with "limit" holds a joint limit's frames, a rotation, our measured angles and
our angle derivatives (see check_limit). Every other line: joint count n, contact joint J, then per joint the parent, offset[3], frameA[4],
frameB[4], local rotation[4] (x, y, z, w); the root[3]; goal point[3] and rotation[4]; then our
position and orientation Jacobians, (3n + 3) x 3 values each. A variable of joint k turns the
subtree of k about the world axis parentWorld x frameA x frameB x e_a through k's position; a root
variable moves the root. Prints every mismatch and exits 1 when there is one."""
import sys

import numpy as np
from scipy.spatial.transform import Rotation as R

EPS = 1e-6


def fk(n, parents, offsets, locals_, root, turn=None):
    """World rotations and positions; turn = (k, axis vector, angle) turns k's subtree."""
    rot = [None] * n
    pos = [None] * n
    for i in range(n):
        p = parents[i]
        if p < 0:
            rot[i] = R.from_quat(locals_[i])
            pos[i] = np.array(root, dtype=float)
        else:
            rot[i] = rot[p] * R.from_quat(locals_[i])
            pos[i] = pos[p] + rot[p].apply(offsets[i])
    if turn is not None:
        k, axis, angle = turn
        t = R.from_rotvec(axis * angle)
        centre = pos[k].copy()
        inside = [False] * n
        for i in range(n):
            inside[i] = i == k or (parents[i] >= 0 and inside[parents[i]])
            if inside[i]:
                rot[i] = t * rot[i]
                pos[i] = centre + t.apply(pos[i] - centre)
    return rot, pos


def orientation_error(goal, w):
    return (R.from_quat(goal) * w.inv()).as_rotvec()


def limit_angles(fa, fb, q):
    """Twist about x and the swing's y and z of q in the limit frame, as the clamp measures them."""
    a, b = R.from_quat(fa), R.from_quat(fb)
    l = (b.inv() * a.inv() * R.from_quat(q) * b).as_quat()
    if l[3] < 0 or (l[3] == 0 and l[np.nonzero(l[:3])[0][0]] < 0):
        l = -l
    u = np.hypot(l[0], l[3])
    t = np.array([l[0] / u, 0, 0, l[3] / u])
    s = R.from_quat(l) * R.from_quat(t).inv()
    sw = s.as_rotvec()
    twist = np.remainder(2 * np.arctan2(t[0], t[3]) + np.pi, 2 * np.pi) - np.pi
    return np.array([twist, sw[1], sw[2]])


def check_limit(v):
    """fa[4] fb[4] q[4] our angles[3] our D[3][3]: derivatives for turns about the limit frame's
    axes through the joint, taken here with another step."""
    fa, fb, q = v[0:4], v[4:8], v[8:12]
    ours, D = np.array(v[12:15]), np.array(v[15:24]).reshape(3, 3)
    bad = 0
    mine = limit_angles(fa, fb, q)
    if np.max(np.abs(mine - ours)) > 1e-9:
        bad += 1
        print(f"limit angles {ours} numpy {mine}")
    frame = R.from_quat(fa) * R.from_quat(fb)
    h = 1e-5
    for i in range(3):
        turn = lambda e: (frame * R.from_rotvec(np.eye(3)[i] * e) * frame.inv() * R.from_quat(q)).as_quat()
        d = limit_angles(fa, fb, turn(h)) - limit_angles(fa, fb, turn(-h))
        d[0] = np.remainder(d[0] + np.pi, 2 * np.pi) - np.pi
        d /= 2 * h
        if np.max(np.abs(d - D[:, i])) > 1e-4 * max(1.0, np.max(np.abs(d))):
            bad += 1
            print(f"limit axis {i}: ours {D[:, i]} numpy {d}")
    return bad


def main(path):
    failures = 0
    count = 0
    with open(path) as f:
        for line in f:
            words = line.split()
            if not words:
                continue
            count += 1
            if words[0] == "limit":
                failures += check_limit([float(x) for x in words[1:]])
                continue
            v = [float(x) for x in words]
            n, J = int(v[0]), int(v[1])
            at = 2
            parents, offsets, fa, fb, locs = [], [], [], [], []
            for _ in range(n):
                parents.append(int(v[at]))
                offsets.append(np.array(v[at + 1:at + 4]))
                fa.append(v[at + 4:at + 8])
                fb.append(v[at + 8:at + 12])
                locs.append(v[at + 12:at + 16])
                at += 16
            root = np.array(v[at:at + 3]); at += 3
            gp = np.array(v[at:at + 3]); at += 3
            gq = v[at:at + 4]; at += 4
            nv = 3 * n + 3
            jp = np.array(v[at:at + 3 * nv]).reshape(nv, 3); at += 3 * nv
            jo = np.array(v[at:at + 3 * nv]).reshape(nv, 3); at += 3 * nv
            rot, pos = fk(n, parents, offsets, locs, root)
            e0 = orientation_error(gq, rot[J])
            for u in range(nv):
                if u < 3 * n:
                    k, a = divmod(u, 3)
                    p = parents[k]
                    base = (rot[p] if p >= 0 else R.identity()) * R.from_quat(fa[k]) * R.from_quat(fb[k])
                    axis = base.apply(np.eye(3)[a])
                    plus = fk(n, parents, offsets, locs, root, (k, axis, EPS))
                    minus = fk(n, parents, offsets, locs, root, (k, axis, -EPS))
                else:
                    m = u - 3 * n
                    plus = fk(n, parents, offsets, locs, root + EPS * np.eye(3)[m])
                    minus = fk(n, parents, offsets, locs, root - EPS * np.eye(3)[m])
                dp = (plus[1][J] - minus[1][J]) / (2 * EPS)
                ep = orientation_error(gq, plus[0][J])
                em = orientation_error(gq, minus[0][J])
                # The measured rotation's change is minus the error's change.
                do = -(ep - em) / (2 * EPS) if u < 3 * n else np.zeros(3)
                tol_p = 1e-6 * max(1.0, np.linalg.norm(dp))
                tol_o = 1e-5 * max(1.0, np.linalg.norm(do))
                if np.max(np.abs(dp - jp[u])) > tol_p:
                    failures += 1
                    print(f"case {count} var {u}: position {jp[u]} numpy {dp}")
                if np.max(np.abs(do - jo[u])) > tol_o:
                    failures += 1
                    print(f"case {count} var {u}: orientation {jo[u]} numpy {do} |e| {np.linalg.norm(e0)}")
    print(f"checked {count} cases, {failures} mismatches")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
