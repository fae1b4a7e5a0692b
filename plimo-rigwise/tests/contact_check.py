#!/usr/bin/python3
"""A numpy copy of the contact blend step and the partner proximity, run on recorded inputs.

blend FILE: {"steps": [{"input": {...}, "partner": id or null, "record": {...} or null,
"out": {...}, "state": {...}}]}: the state is carried from step to step here; every output
and state must match ours within 1e-9 (relative to the size of the value).
proximity FILE: [{"hand_joints": [69], "others": [{"pos": [69], "det": [23]}], "out": [2]}].
"""
import json
import math
import sys

import numpy as np

L, R = 10, 14


def num(v):
    return math.nan if v is None else float(v)


def vec(v):
    return np.array([num(x) for x in v], dtype=float)


def fall(x, a, b):
    if math.isnan(x):
        return 0.0
    t = min(max((x - a) / (b - a), 0.0), 1.0)
    return 1.0 - (3.0 - 2.0 * t) * t * t


def joint(j, i):
    return j[i * 3:i * 3 + 3]


def finite_record(q):
    return all(np.all(np.isfinite(q[k])) for k in ("clamped_left", "clamped_right", "solved_left",
                                                 "solved_right", "drift", "total", "joints")) \
        and math.isfinite(q["time"]) and math.isfinite(q["body_scale"])


def step(s, p, partner, q):
    if q is not None and not finite_record(q):
        q = None
    hips = joint(p["joints"], 0)
    dt = 0.0
    if s["has_time"]:
        d = p["time"] - s["previous_time"]
        dt = min(d, 0.05) if d > 0 else 0.0
        if dt > 0 and s["has_previous"]:
            sample = np.hypot(hips[0] - s["previous_hips"][0], hips[2] - s["previous_hips"][2]) * p["body_scale"] / dt
            s["speed"] = s["speed"] + (sample - s["speed"]) * min(dt / 0.1, 1.0)
    s["previous_time"], s["previous_hips"] = p["time"], hips.copy()
    s["has_time"] = s["has_previous"] = True
    s["partner"] = partner if q is not None else None
    v = p["body_scale"] - q["body_scale"] if q is not None else 0.0
    own = [joint(p["joints"], L), joint(p["joints"], R)]
    theirs = [joint(q["joints"], L), joint(q["joints"], R)] if q is not None else None

    d = -s["drift"]
    rate = dt
    w = 0.0
    if q is not None:
        pairs = [(h, k, np.linalg.norm(own[h] - theirs[k])) for h in range(2) for k in range(2)]
        best = None
        for h, k, dist in pairs:
            if not math.isnan(dist) and (best is None or dist < best[2]):
                best = (h, k, dist)
        w = fall(best[2] if best else math.inf, 40, 120)
        if w > 0:
            m = (own[best[0]] + theirs[best[1]]) / 2
            d = np.array([q["drift"][0] - v * m[0] - s["drift"][0], q["drift"][1] - s["drift"][1],
                          q["drift"][2] - v * m[2] - s["drift"][2]])
            rate = 4 * w * dt
    dl = np.linalg.norm(d)
    if dl > 1e-6:
        limit = s["speed"] * (0.3 if abs(v) > 0.3 else 0.15) * dt
        stp = min(rate, 1.0) * dl
        if limit < stp:
            stp = limit
        s["drift"] = s["drift"] + d * stp / dl

    e_sum, sum_w, max_w = np.zeros(3), 0.0, 0.0
    if q is not None:
        solved = [p["solved_left"], p["solved_right"]]
        their_solved = [q["solved_left"], q["solved_right"]]
        for h in range(2):
            for k in range(2):
                c = fall(np.linalg.norm(own[h] - theirs[k]), 20, 60)
                if c > 0:
                    e = (solved[h] + s["drift"] + s["lean"]) - (their_solved[k] + q["total"]) - (own[h] - theirs[k])
                    e[1] = 0.0
                    e_sum += c * c * e
                    sum_w += c
                    max_w = max(max_w, c)
    lean = s["lean"] * (1 - min((1 - max_w) * 6 * dt, 1.0))
    if sum_w > 0:
        lean = lean - e_sum * 0.5 * min(12 * dt, 1.0) / sum_w
    if np.linalg.norm(lean) > 12:
        lean = lean * 12 / np.linalg.norm(lean)
    if sum_w == 0 and np.linalg.norm(lean) < 0.05:
        lean = np.zeros(3)
    s["lean"] = lean
    total = s["drift"] + s["lean"]

    max_c = 0.0
    a = min(10 * dt, 1.0)
    for h, name in ((0, "left"), (1, "right")):
        corr, total_c = np.zeros(3), 0.0
        if q is not None:
            for k, qname in ((0, "left"), (1, "right")):
                c = fall(np.linalg.norm(own[h] - theirs[k]), 20, 60)
                if c > 0:
                    clamped = p["clamped_" + name]
                    corr = corr + c * c * (clamped - p["raw_" + name]) - 0.5 * c * c * (
                        (total + clamped) - (q["clamped_" + qname] + q["total"]) - (own[h] - theirs[k]))
                    total_c += c
                    max_c = max(max_c, c)
        if total_c > 0:
            corr = corr / total_c
            if np.linalg.norm(corr) > 40:
                corr = corr * 40 / np.linalg.norm(corr)
        hand = s[name + "_hand"]
        hand = hand + (corr - hand) * a
        if np.linalg.norm(hand) < 0.05 and not corr.any():
            hand = np.zeros(3)
        s[name + "_hand"] = hand
    s["weight"] = max([x for x in (w, max_w, max_c) if not math.isnan(x)] + [0.0])
    return {"left_hand": s["left_hand"], "right_hand": s["right_hand"], "left_foot": -s["lean"],
            "right_foot": -s["lean"], "total": total}


def close(a, b):
    a, b = np.asarray(a, dtype=float), np.asarray(b, dtype=float)
    return np.allclose(a, b, rtol=1e-9, atol=1e-9)


def record_of(raw):
    q = {k: vec(raw[k]) for k in ("clamped_left", "clamped_right", "solved_left", "solved_right", "drift",
                                   "total", "joints")}
    q["time"], q["body_scale"] = num(raw["time"]), num(raw["body_scale"])
    return q


def check_blend(data):
    s = {"has_previous": False, "previous_hips": np.zeros(3), "has_time": False, "previous_time": 0.0,
         "partner": None, "drift": np.zeros(3), "speed": 0.0, "lean": np.zeros(3),
         "left_hand": np.zeros(3), "right_hand": np.zeros(3), "weight": 0.0}
    for i, st in enumerate(data["steps"]):
        raw = st["input"]
        p = {k: vec(raw[k]) for k in ("raw_left", "raw_right", "clamped_left", "clamped_right", "solved_left",
                                       "solved_right", "joints")}
        p["time"], p["body_scale"] = num(raw["time"]), num(raw["body_scale"])
        q = record_of(st["record"]) if st["record"] is not None else None
        out = step(s, p, st["partner"], q)
        for k, v in out.items():
            if not close(v, st["out"][k]):
                return "step %d: %s %s vs %s" % (i, k, list(v), st["out"][k])
        mine = st["state"]
        for k in ("drift", "lean", "left_hand", "right_hand"):
            if not close(s[k], mine[k]):
                return "step %d: state %s %s vs %s" % (i, k, list(s[k]), mine[k])
        for k in ("speed", "weight"):
            if not close(s[k], mine[k]):
                return "step %d: state %s %s vs %s" % (i, k, s[k], mine[k])
        if s["partner"] != mine["partner"]:
            return "step %d: partner %s vs %s" % (i, s["partner"], mine["partner"])
    return None


def seg_dist(p, a, b):
    ab = b - a
    l2 = ab @ ab
    t = 0.0 if l2 == 0 else min(max(((p - a) @ ab) / l2, 0.0), 1.0)
    return np.linalg.norm(a + t * ab - p)


def check_proximity(cases):
    for i, c in enumerate(cases):
        hands = vec(c["hand_joints"])
        want = []
        for hj in (L, R):
            h = joint(hands, hj)
            best = math.nan
            for o in c["others"]:
                if any(x != 1 for x in o["det"]):
                    continue
                pos = vec(o["pos"])
                ds = [np.linalg.norm(joint(pos, j) - h) for j in (0, 3, 6, 10, 14, 16, 20)]
                ds += [seg_dist(h, joint(pos, a), joint(pos, b)) for a, b in ((8, 9), (9, 10), (12, 13), (13, 14))]
                ds = [d for d in ds if not math.isnan(d)]
                if ds:
                    best = min(ds) if math.isnan(best) else min(best, min(ds))
            want.append(best / 10)
        got = [num(x) for x in c["out"]]
        for a, b in zip(want, got):
            if math.isnan(a) != math.isnan(b) or (not math.isnan(a) and not close(a, b)):
                return "case %d: %s vs %s" % (i, want, got)
    return None


def main():
    mode, path = sys.argv[1], sys.argv[2]
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    err = check_blend(data) if mode == "blend" else check_proximity(data)
    if err:
        print(err)
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
