#!/usr/bin/python3
"""numpy reference of the size fit's search on synthetic error rows.

    size_fit_check.py CASES.json

Each case gives the normalisation n, the current scale c, the frame counts and the parameters of
the synthetic rows a replay at scale x yields; the file also holds what the program computed
(the result object as the API writes it, or its error). This script searches again from the
rules (numpy.median, numpy.percentile with linear interpolation), compares every key and prints
"ok", or the differences.
"""
import json
import math
import sys

import numpy as np

LIMBS = ["armL", "armR", "legL", "legR"]
TIE = 1e-12


def rows_at(case, x):
    """The synthetic rows of one replay (must match the test's generator)."""
    if case["emptyAbove"] is not None and x > case["emptyAbove"]:
        return np.zeros((0, 4))
    rows = []
    for j in range(case["rows"]):
        row = []
        for l in range(4):
            a, s0, b, d = case["limbs"][l]
            row.append(a * (x - s0) * (x - s0) + b + d * ((j * 7 + l * 3) % 13) / 13.0)
        rows.append(row)
    return np.array(rows, dtype=float)


def stats(rows):
    if len(rows) == 0:
        return None, None, [None] * 4, 0
    means = rows.mean(axis=1)
    per = [float(np.median(rows[:, l])) for l in range(4)]
    return float(np.median(means)), float(np.percentile(means, 95, method="linear")), per, len(rows)


def search(case):
    n, c = case["n"], case["c"]
    lo, hi = max(0.8 * n, 0.25), min(1.4 * n, 3.0)
    width = hi - lo
    if not width >= 0.02:
        return {"error": "range"}
    steps = math.floor(width / n / 0.05 + 0.5)
    count = min(max(steps + 1, 3), 25)
    grid = [lo + i * width / (count - 1) for i in range(count)]
    records = []  # dicts
    evaluated = []  # (scale, key)

    def record(x, kind):
        med, p95, per, k = stats(rows_at(case, x))
        return {"physical": x, "cmUnits": x / n, "gate": x > n, "kind": kind, "median": med, "p95": p95,
                "perLimb": dict(zip(LIMBS, per)), "frames": k}

    def ev(x, kind):
        if any(abs(s - x) <= TIE for s, _ in evaluated):
            return
        r = record(x, kind)
        records.append(r)
        key = r["median"] if r["median"] is not None and math.isfinite(r["median"]) else math.inf
        evaluated.append((x, key))

    for g in grid:
        ev(g, "grid")
    if lo - TIE <= c <= hi + TIE:
        ev(c, "current")
    for it in range(10):
        evaluated.sort(key=lambda e: e[0])
        keys = np.array([k for _, k in evaluated])
        b = int(np.argmin(keys))  # first of equal minima: the smaller scale
        if b == 0 or b == len(evaluated) - 1 or not math.isfinite(keys[b]):
            break
        (a, fa), (bs, fb), (cs, fc) = evaluated[b - 1], evaluated[b], evaluated[b + 1]
        if bs - a <= 0.005 + TIE and cs - bs <= 0.005 + TIE:
            break
        v = None
        if it <= 2 and math.isfinite(fa) and math.isfinite(fc):
            # Vertex of the parabola through the three points, from numpy's fit.
            d = (bs - a) * (fb - fc) - (bs - cs) * (fb - fa)
            if math.isfinite(d) and abs(d) >= 1e-300:
                coef = np.polyfit([a - bs, 0.0, cs - bs], [fa, fb, fc], 2)
                p = bs - coef[1] / (2 * coef[0]) if coef[0] != 0 else None
                if p is not None and a + 0.0025 < p < cs - 0.0025 and abs(p - bs) >= 0.0025:
                    v = p
        if v is None:
            v = bs + 0.005 if (bs - a) < (cs - bs) else bs - 0.005
        ev(v, "refine")
    evaluated.sort(key=lambda e: e[0])

    def at(x):
        for r in records:
            if abs(r["physical"] - x) <= TIE:
                return r
        return None

    if at(c) is None:
        records.append(record(c, "current"))
    keys = [k for _, k in evaluated]
    scales = [s for s, _ in evaluated]
    if not any(math.isfinite(k) for k in keys):
        return {"error": "nofinite"}
    best = int(np.argmin(keys))
    t = 1.05 * keys[best]
    low = scales[0]
    for i in range(best - 1, -1, -1):
        if keys[i] > t or not math.isfinite(keys[i]):
            if not math.isfinite(keys[i]) or not keys[i] > keys[i + 1]:
                low = scales[i + 1]
            else:
                low = float(np.interp(t, [keys[i + 1], keys[i]], [scales[i + 1], scales[i]]))
            break
    high = scales[-1]
    for i in range(best + 1, len(keys)):
        if keys[i] > t or not math.isfinite(keys[i]):
            if not math.isfinite(keys[i]) or not keys[i] > keys[i - 1]:
                high = scales[i - 1]
            else:
                high = float(np.interp(t, [keys[i - 1], keys[i]], [scales[i - 1], scales[i]]))
            break
    curve = [at(s) for s in scales]
    per = {}
    spreads = {}
    for limb in LIMBS:
        vals = [r["perLimb"][limb] for r in curve]
        valid = [k for k, v in enumerate(vals) if v is not None and math.isfinite(v)]
        fit = {"cmUnits": None, "minDeg": None, "spreadDeg": None, "flat": False, "edge": False}
        if valid:
            a = min(valid, key=lambda k: (vals[k], k))
            fit["edge"] = a in (valid[0], valid[-1])
            fit["minDeg"] = vals[a]
            s_best = curve[a]["physical"]
            if not fit["edge"] and vals[a - 1] is not None and vals[a + 1] is not None and \
                    vals[a] <= min(vals[a - 1], vals[a + 1]):
                xs = [curve[k]["physical"] for k in (a - 1, a, a + 1)]
                coef = np.polyfit([x - xs[1] for x in xs], [vals[a - 1], vals[a], vals[a + 1]], 2)
                if coef[0] != 0:
                    s_best = min(max(xs[1] - coef[1] / (2 * coef[0]), xs[0]), xs[2])
            fit["cmUnits"] = s_best / n
            present = [v for v in vals if v is not None]
            fit["spreadDeg"] = max(present) - min(present)
        spreads[limb] = fit["spreadDeg"]
        per[limb] = fit
    largest = max([s for s in spreads.values() if s is not None], default=0.0)
    for limb in LIMBS:
        s = per[limb]["spreadDeg"]
        per[limb]["flat"] = s is not None and s <= max(0.2 * largest, 1.5)
    best_rec = at(scales[best])
    cur = at(c)
    edge = best in (0, len(keys) - 1)
    notes = ["offline"]
    if per["legL"]["flat"] and per["legR"]["flat"]:
        notes.append("legs")
    arms = [best_rec["perLimb"][k] for k in ("armL", "armR") if best_rec["perLimb"][k] is not None]
    if arms and np.mean(arms) >= 5:
        notes.append("arms %.0f" % np.mean(arms))
    if edge:
        notes.append("edge %s %.2f" % ("low" if best == 0 else "high", best_rec["cmUnits"]))
    if cur["median"] is not None and best_rec["median"] is not None:
        gap = cur["median"] - best_rec["median"]
        if abs(scales[best] - c) <= 0.01 * c or gap < 0.2:
            notes.append("small %.1f" % max(gap, 0))
    return {"normalisation": n, "best": best_rec, "current": cur, "bandCm": [low / n, high / n], "edge": edge,
            "rangeCm": [lo / n, hi / n], "perLimb": per, "curve": curve, "notes": notes}


def note_code(text):
    """The program's note texts reduced to the codes above."""
    if text.startswith("오프라인"):
        return "offline"
    if text.startswith("다리는"):
        return "legs"
    if text.startswith("추천 크기에서도 팔"):
        return "arms " + text.split("약 ")[1].split("°")[0]
    if text.startswith("가장 낮은"):
        side = "low" if "아래쪽" in text else "high"
        return "edge %s %s" % (side, text.split("(")[1].split("×")[0])
    if text.startswith("현재 크기와"):
        return "small " + text.split("중앙값 ")[1].split("°")[0]
    return "?" + text


def close(a, b):
    if a is None or b is None:
        return a is None and b is None
    if isinstance(a, bool) or isinstance(b, bool) or isinstance(a, str):
        return a == b
    return abs(a - b) <= 1e-9 * max(1.0, abs(a), abs(b))


def compare(path, want, got, problems):
    if isinstance(want, dict):
        for k, v in want.items():
            if not isinstance(got, dict) or k not in got:
                problems.append("%s.%s missing" % (path, k))
            else:
                compare(path + "." + k, v, got[k], problems)
    elif isinstance(want, list):
        if not isinstance(got, list) or len(got) != len(want):
            problems.append("%s: length %s, want %d" % (path, len(got) if isinstance(got, list) else "-",
                                                        len(want)))
            return
        for i, (w, g) in enumerate(zip(want, got)):
            compare("%s[%d]" % (path, i), w, g, problems)
    elif not close(want, got):
        problems.append("%s: %r, want %r" % (path, got, want))


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        cases = json.load(f)
    problems = []
    for case in cases:
        want = search(case)
        got = case["got"]
        name = case["name"]
        if "error" in want:
            if got.get("error") != want["error"]:
                problems.append("%s: error %r, want %r" % (name, got.get("error"), want["error"]))
            continue
        if "error" in got:
            problems.append("%s: failed with %r" % (name, got["error"]))
            continue
        got = dict(got)
        got["notes"] = [note_code(t) for t in got["notes"]]
        compare(name, want, got, problems)
    if problems:
        print("\n".join(problems[:40]))
    else:
        print("ok")


main()
