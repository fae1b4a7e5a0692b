"""Reference for the rig builder's solver inputs, written from the rules with numpy and scipy.

Reads one JSON document (argv[1]) and prints one JSON document:
  rotations: angle triples in degrees -> their matrices from scipy's intrinsic XYZ Euler angles;
  performers: synthetic body-23 frames of known skeletons under random world rotations, hip
    positions and joint rotations, with the offsets each frame must give back and numpy's median
    of the frames' offsets;
  calibrations: per character and performer, the source skeleton and the 69 calibration values.
"""
import json
import sys

import numpy as np
from scipy.spatial.transform import Rotation

PARENTS = [-1, 0, 1, 2, 3, 4, 5, 4, 7, 8, 9, 4, 11, 12, 13, 0, 15, 16, 17, 0, 19, 20, 21]
IDS = [0, 1, 2, 3, 4, 11, 21, 22, 24, 25, 26, 27, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39]


def frames_of(offsets, rng, count):
    """Body-23 frames (mm, z up) posing the offsets; quaternions relative to the parent."""
    out = []
    for _ in range(count):
        world = Rotation.random(random_state=rng)
        local = Rotation.from_rotvec(rng.normal(size=(23, 3)) * 0.5)
        hips = rng.uniform(-5000, 5000, size=3)
        glob = [None] * 23
        pos = np.zeros((23, 3))
        quats = np.zeros((23, 4))
        for i in range(23):
            r = world if i == 0 else local[i]
            quats[i] = r.as_quat()  # x, y, z, w
            if PARENTS[i] < 0:
                glob[i] = r
                pos[i] = hips
            else:
                p = PARENTS[i]
                glob[i] = glob[p] * r
                pos[i] = pos[p] + glob[p].apply(offsets[i])
        out.append({"positions": pos.ravel().tolist(), "rotations": quats.ravel().tolist()})
    return out


def source_skeleton(body):
    """Offsets in cm, y up, and the measured hip height."""
    body = np.asarray(body).reshape(23, 3)
    p = np.zeros((23, 3))
    for i in range(1, 23):
        p[i] = p[PARENTS[i]] + body[i]
    h = -min(p[17][2], p[18][2], p[21][2], p[22][2]) / 10.0
    axes = np.array([[-1.0, 0, 0], [0, 0, 1.0], [0, 1.0, 0]])
    return (body @ axes.T) * 0.1, h


def rest_pose(ids, parents, offsets, height):
    n = len(ids)
    pos = [None] * n
    rot = [None] * n
    local = [np.eye(3) for _ in range(n)]

    def forward():
        done = [False] * n

        def visit(i):
            if done[i]:
                return
            p = parents[i]
            if p < 0:
                rot[i] = local[i]
                pos[i] = np.array([0.0, height, 0.0]) if ids[i] == 0 else np.zeros(3)
            else:
                visit(p)
                pos[i] = pos[p] + rot[p] @ offsets[i]
                rot[i] = rot[p] @ local[i]
            done[i] = True

        for i in range(n):
            visit(i)

    return pos, rot, local, forward


def between(p, q):
    if np.dot(p, p) == 0 or np.dot(q, q) == 0:
        return np.eye(3)
    p = p / np.linalg.norm(p)
    q = q / np.linalg.norm(q)
    c = np.cross(p, q)
    if np.linalg.norm(c) < 1e-6:
        return np.eye(3)
    angle = np.arccos(np.clip(np.dot(p, q), -1, 1))
    return Rotation.from_rotvec(c / np.linalg.norm(c) * angle).as_matrix()


def calibration(char, src_offsets, x, a, bind):
    cid, cpar, coff = char["ids"], char["parents"], [np.asarray(o) for o in char["offsets"]]
    sid = IDS
    cpos, crot, clocal, cforward = rest_pose(cid, cpar, coff, a)
    cforward()
    spos, srot, _, sforward = rest_pose(sid, PARENTS, src_offsets, x)
    sforward()
    ci = {j: cid.index(j) for j in cid}
    si = {j: sid.index(j) for j in sid}
    out = []
    mats = []
    for upper, lower, foot in ((32, 33, 34), (36, 37, 38)):
        tc = cpos[ci[lower]] - cpos[ci[upper]]
        ts = src_offsets[si[lower]]
        m1 = between(tc, ts)
        clocal[ci[upper]] = clocal[ci[upper]] @ m1
        cforward()
        av = cpos[ci[foot]] - cpos[ci[upper]]
        bv = np.array([0.0, av[1], spos[si[foot]][2] - cpos[ci[upper]][2]])
        m2 = between(av, bv)
        clocal[ci[lower]] = clocal[ci[lower]] @ m2
        mats += [m1, m2]
    cforward()
    for m in mats:
        out += m.ravel().tolist()
    v = 1.0 if bind else x / a

    def offs(j, g):
        return (g.T @ (v * cpos[ci[j]] - spos[si[j]])).tolist(), (g.T @ (cpos[ci[j]] - spos[si[j]])).tolist()

    fl, fr = offs(34, srot[si[34]]), offs(38, srot[si[38]])
    out += fl[0] + fr[0] + fl[1] + fr[1]
    out += [0.0] * 12  # the body-23 source has no toe ends
    neck = 11 if 11 in cid else 21
    nk = offs(neck, srot[si[neck]])
    out += nk[0] + nk[1] + [0.0, a - x, 0.0]
    return out


def main():
    doc = json.load(open(sys.argv[1]))
    rng = np.random.default_rng(doc["seed"])
    result = {"rotations": [], "performers": [], "calibrations": []}
    for angles in doc["rotations"]:
        result["rotations"].append(Rotation.from_euler("XYZ", angles, degrees=True).as_matrix().ravel().tolist())
    for body in doc["performers"]:
        offsets = np.asarray(body).reshape(23, 3)
        frames = frames_of(offsets, rng, 9)
        # Noisy offsets for the median: what a performer's frames give over a few seconds.
        noisy = [(offsets + rng.normal(scale=0.5, size=offsets.shape)).ravel() for _ in range(8)]
        result["performers"].append({
            "frames": frames,
            "noisy": [n.tolist() for n in noisy],
            "median": np.median(np.asarray(noisy), axis=0).tolist(),
        })
    for case in doc["calibrations"]:
        src, h = source_skeleton(case["body"])
        scale = case["scale"]
        values = calibration(case["character"], src * scale, h * scale, case["hip_height"], case["bind"])
        result["calibrations"].append({"source": (src).ravel().tolist(), "hip": h, "values": values})
    json.dump(result, sys.stdout)


main()
