"""Checks the live correction stages' rotation work against scipy on the table the test wrote.

Each line: a tag and numbers. Prints every mismatch and exits 1 when there is one; prints
"ok <lines>" otherwise."""
import math
import sys

import numpy as np
from scipy.spatial.transform import Rotation

TOL = 1e-9


def rot(q):
    return Rotation.from_quat(np.asarray(q))


def split(l):
    """Twist about x and the swing's (y, z) of l = swing * twist, l with w >= 0."""
    x, y, z, w = l.as_quat()
    if w < 0 or (w == 0 and next((c for c in (x, y, z) if c != 0), 0) < 0):
        x, y, z, w = -x, -y, -z, -w
    u = math.hypot(x, w)
    if u <= 1e-10:
        return None
    twist = Rotation.from_quat([x / u, 0, 0, w / u])
    swing = (Rotation.from_quat([x, y, z, w]) * twist.inv()).as_rotvec()
    t = math.remainder(2 * math.atan2(x / u, w / u), 2 * math.pi)
    return t, swing


def same_rotation(a, b, tol):
    return (a.inv() * b).magnitude() <= tol


def check_clamp(v):
    a, b = rot(v[0:4]), rot(v[4:8])
    kind = int(v[8])
    lo, hi, cone = v[9:12], v[12:15], v[15]
    q_in, angles, q_out = rot(v[17:21]), v[21:24], rot(v[24:28])
    singular, changed = int(v[28]), int(v[29])
    local = b.inv() * a.inv() * q_in * b
    measured = split(local)
    if measured is None:
        if singular != 1:
            return "half turn not marked singular"
    else:
        t, swing = measured
        if kind == 0:
            if abs(t - angles[0]) > TOL or np.max(np.abs(swing[1:] - angles[1:])) > TOL:
                return f"measured {t} {swing} ours {angles}"
            if not np.array_equal(v[17:21], v[24:28]):
                return "measure-only limit moved the rotation"
    if kind != 0:
        rebuilt = Rotation.from_rotvec([0, angles[1], angles[2]]) * Rotation.from_rotvec([angles[0], 0, 0])
        expected = a * (b * rebuilt * b.inv())
        if changed and not same_rotation(expected, q_out, 1e-9):
            return "clamped rotation is not the rebuilt twist and swing"
        if not changed and not same_rotation(q_in, q_out, 1e-9):
            return "unchanged flag but another rotation"
        if angles[0] < lo[0] - TOL or angles[0] > hi[0] + TOL:
            return "twist outside its range"
        # Measured again by scipy, the clamped rotation splits into the reported angles.
        again = split(b.inv() * a.inv() * q_out * b)
        if again is not None and abs(math.remainder(again[0] - angles[0], 2 * math.pi)) < math.pi - 1e-3:
            t2, s2 = again
            if abs(math.remainder(t2 - angles[0], 2 * math.pi)) > 1e-8 or np.max(np.abs(s2[1:] - angles[1:])) > 1e-8:
                return f"clamped rotation splits into {t2} {s2}, ours {angles}"
    return None


def check_onto(v):
    a, b, m = v[0:3], v[3:6], v[6:15].reshape(3, 3)
    r = Rotation.from_matrix(m)
    if np.max(np.abs(m @ m.T - np.eye(3))) > 1e-12:
        return "not a rotation"
    na, nb = np.linalg.norm(a), np.linalg.norm(b)
    if na == 0 or nb == 0:
        return None if np.allclose(m, np.eye(3)) else "zero direction but not the identity"
    if np.max(np.abs(m @ (a / na) - b / nb)) > 1e-9:
        return "a not taken onto b"
    c = np.cross(a, b)
    if np.linalg.norm(c) >= 1e-12:
        expected = c / np.linalg.norm(c) * math.atan2(np.linalg.norm(c), a @ b)
        if np.max(np.abs(r.as_rotvec() - expected)) > 1e-9:
            return f"not the shortest turn: {r.as_rotvec()} vs {expected}"
    return None


def check_swivel(v):
    d, applied = v[0:3], v[3]
    before, after = v[4:13], v[13:22]
    frames_before, frames_after = v[22:40].reshape(2, 3, 3), v[40:58].reshape(2, 3, 3)
    z = Rotation.from_rotvec(d * applied)
    b0, b1 = before[0:3], before[3:6]
    if np.max(np.abs(z.apply(b1 - b0) + b0 - after[3:6])) > 1e-9:
        return "middle joint is not turned about the reach line"
    if np.max(np.abs(after[0:3] - b0)) > 0 or np.max(np.abs(after[6:9] - before[6:9])) > 0:
        return "root or end moved"
    for k in range(2):
        if np.max(np.abs(z.as_matrix() @ frames_before[k] - frames_after[k])) > 1e-9:
            return "frame not turned about the reach line"
    return None


CHECKS = {"clamp": check_clamp, "onto": check_onto, "swivel": check_swivel}


def main(path):
    failures = 0
    count = 0
    with open(path) as f:
        for n, line in enumerate(f, 1):
            words = line.split()
            if not words:
                continue
            count += 1
            error = CHECKS[words[0]](np.array([float(x) for x in words[1:]]))
            if error:
                failures += 1
                print(f"line {n} {words[0]}: {error}")
    if failures:
        return 1
    print(f"ok {count}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
