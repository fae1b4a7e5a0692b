#!/usr/bin/python3
"""Reference checks of the glove finger model with scipy's rotations.

apply CASES: each case holds a model text, driver values, gains, a hand, the character's finger
basis and what we computed per role; the rotations are recomputed with scipy's Slerp and
Rotation products: C^-1 * mirror(Q) * C.

retarget CASES: each case holds a source model text, finger records (P, t, F), the basis and our
retargeted text; every rewritten key rotation is recomputed as mirror(K * C^-1 * mirror(q') * C)
with K from scipy's from_matrix(F^T P), q' the key relative to the joint's rest, rounded with
numpy.float32; everything else must come through unchanged, in order.
"""
import json
import sys

import numpy as np
from scipy.spatial.transform import Rotation as R
from scipy.spatial.transform import Slerp

DRIVERS = {"thumbBend1": (0, True), "thumbBend2": (1, True), "thumbSplay": (3, True),
           "indexBend1": (4, False), "indexBend2": (5, False), "middleBend1": (7, False),
           "middleBend2": (8, False), "ringBend1": (10, False), "ringBend2": (11, False),
           "pinkyBend1": (13, False), "pinkyBend2": (14, False), "globalSplay": (16, False)}
FINGER_DRIVERS = {"Thumb": ("thumbBend1", "thumbBend2"), "Index": ("indexBend1", "indexBend2"),
                  "Middle": ("middleBend1", "middleBend2"), "Ring": ("ringBend1", "ringBend2"),
                  "Little": ("pinkyBend1", "pinkyBend2")}


def mirror(q):
    return np.array([q[0], -q[1], -q[2], q[3]])


def rot(q):
    return R.from_quat(np.asarray(q, dtype=float))


def next_name(name):
    if "ThumbMetacarpal" in name:
        return name.replace("Metacarpal", "Proximal")
    if "ThumbProximal" in name:
        return name.replace("Proximal", "Intermediate")
    return name


def role_of(name):
    side = "L" if name.startswith("Left") else "R"
    rest = name[4:] if name.startswith("Left") else name[5:]
    for seg in ("Proximal", "Intermediate", "Distal"):
        if rest.endswith(seg):
            return rest[:-len(seg)] + " " + seg + "." + side
    return rest


def rest_map(entries):
    rest = {}
    for e in entries:
        name = e["jointName"]
        if name not in rest or e.get("bendStart", 0) == 0:
            rest[name] = e["startQuatBend"]
    return rest


def slerp(a, b, t):
    t = min(max(t, 0.0), 1.0)
    return Slerp([0.0, 1.0], R.concatenate([a, b]))([t])[0]


def same_rotation(a, b, tol):
    return (a.inv() * b).magnitude() <= tol


def check_apply(case):
    model = json.loads(case["model"])
    hand = case["hand"]
    entries = model["Left" if hand == "L" else "Right"]
    rest = rest_map(entries)
    d = case["d"]
    values, valid = {}, {}
    for name, (index, thumb) in DRIVERS.items():
        g = d[index]
        ok = g is not None and np.isfinite(g) and g > -1e6
        g = g if ok else 0.0
        u = min(max(g, 0.0), 1.0)
        gain = case["thumb_gain"] if thumb else case["finger_gain"]
        values[name], valid[name] = min(u * gain, 1.0), ok
    joints = {}
    for e in entries:
        joints.setdefault(next_name(e["jointName"]), []).append(e)
    expected = {}
    for name, segs in joints.items():
        b = values.get(segs[0]["bendDriver"], 0.0)
        seg, f = segs[0], b
        if len(segs) == 2:
            seg, f = (segs[0], 2 * b) if b <= 0.5 else (segs[1], 2 * (b - 0.5))
        inv = rot(rest[seg["jointName"]]).inv()
        key = {k: rot(seg[k]) * inv for k in ("startQuatBend", "endQuatBend", "startQuatSplay", "endQuatSplay")}
        bend = slerp(key["startQuatBend"], key["endQuatBend"], f)
        splay = slerp(key["startQuatSplay"], key["endQuatSplay"], f)
        q = slerp(bend, splay, values.get(seg["splayDriver"], 0.0))
        role = role_of(name)
        if role not in case["basis"]:
            continue
        finger = name[4:] if hand == "L" else name[5:]
        pair = next((v for k, v in FINGER_DRIVERS.items() if finger.startswith(k)), FINGER_DRIVERS["Index"])
        if not (valid[pair[0]] and valid[pair[1]]):
            expected[role] = R.identity()
            continue
        c = rot(case["basis"][role])
        expected[role] = c.inv() * rot(mirror(q.as_quat())) * c
    got = case["out"]
    if sorted(got) != sorted(expected):
        return "roles differ: %s vs %s" % (sorted(got), sorted(expected))
    for role, r in expected.items():
        if not same_rotation(rot(got[role]), r, 2e-5):
            return "%s: %s vs %s" % (role, got[role], r.as_quat().tolist())
    return None


def check_retarget(case):
    src = json.loads(case["model"])
    out = json.loads(case["out"])
    records = {r["role"]: r for r in case["records"]}
    keys = ("startQuatBend", "endQuatBend", "startQuatSplay", "endQuatSplay")
    if list(out) != list(src):
        return "top-level keys differ"
    for side in ("Left", "Right"):
        rest = rest_map(src[side])
        for e, o in zip(src[side], out[side], strict=True):
            role = role_of(next_name(e["jointName"]))
            if role not in records or role not in case["basis"]:
                if o != e:
                    return "%s changed" % e["jointName"]
                continue
            rec = records[role]
            p = np.array(rec["p"]).reshape(3, 3)
            f = np.array(rec["f"]).reshape(3, 3)
            k = R.from_matrix(f.T @ p)
            c = rot(case["basis"][role])
            inv = rot(rest[e["jointName"]]).inv()
            want_keys = list(e) + (["boneLoc"] if "boneLoc" not in e else [])
            if list(o) != want_keys:
                return "%s: keys %s" % (e["jointName"], list(o))
            for key in keys:
                local = rot(e[key]) * inv
                n = k * c.inv() * rot(mirror(local.as_quat())) * c
                want = mirror(n.as_quat())
                mine = np.array(o[key], dtype=float)
                if not np.array_equal(mine.astype(np.float32).astype(float), mine):
                    return "%s %s not rounded to float32" % (e["jointName"], key)
                if abs(abs(float(np.dot(mine, want))) - 1.0) > 1e-6:
                    return "%s %s: %s vs %s" % (e["jointName"], key, mine.tolist(), want.tolist())
            loc = f.T @ np.array(rec["t"])
            want_loc = np.array([-loc[0], loc[1], loc[2]]).astype(np.float32)
            if not np.array_equal(np.array(o["boneLoc"], dtype=np.float32), want_loc):
                return "%s boneLoc %s vs %s" % (e["jointName"], o["boneLoc"], want_loc.tolist())
            for key, value in e.items():
                if key not in keys and key != "boneLoc" and o[key] != value:
                    return "%s: %s changed" % (e["jointName"], key)
                if key == "bendStart" and type(o[key]) is not type(value):
                    return "%s: bendStart changed kind" % e["jointName"]
    return None


def main():
    mode, path = sys.argv[1], sys.argv[2]
    with open(path, encoding="utf-8") as f:
        cases = json.load(f)
    check = check_apply if mode == "apply" else check_retarget
    for i, case in enumerate(cases):
        err = check(case)
        if err:
            print("case %d: %s" % (i, err))
            return 1
    print("ok %d" % len(cases))
    return 0


if __name__ == "__main__":
    sys.exit(main())
