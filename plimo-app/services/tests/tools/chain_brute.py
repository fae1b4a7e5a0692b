#!/usr/bin/env python3
"""Brute-force oracle of the bone mapping's chain assignment.

Reads a JSON array of cases {"bones": [[id, parent or null]], "candidates": [bone id],
"picks": {role: [[candidate index or null, probability]]}} from argv[1] and writes, per case,
{role: [bone id or null, confidence]} to argv[2]. Every chain's options are enumerated whole
(no pruning): the best valid path is the one with the highest score, the first in option order
among equal scores.
"""
import itertools
import json
import math
import sys

CHAINS = [
    ["Hips", "Spine", "Chest", "Spine2", "Spine3", "Neck", "Head"],
    ["Shoulder.L", "UpperArm.L", "LowerArm.L", "Hand.L"],
    ["Shoulder.R", "UpperArm.R", "LowerArm.R", "Hand.R"],
    ["UpperLeg.L", "LowerLeg.L", "Foot.L", "Toe.L"],
    ["UpperLeg.R", "LowerLeg.R", "Foot.R", "Toe.R"],
]


def solve(case):
    ids = {}
    for bid, parent in case["bones"]:
        ids[bid] = parent

    def parent_of(b):
        p = ids.get(b)
        return p if p is not None and p in ids else None

    def steps_up(b, target, limit):
        at = b
        for n in range(1, limit + 1):
            at = parent_of(at)
            if at is None:
                return False
            if at == target:
                return True
        return False

    cands = case["candidates"]
    picks = case["picks"]
    out = {}
    used = set()
    for chain in CHAINS:
        roles = [r for r in chain if r in picks]
        if not roles:
            continue
        anchor = None
        if chain[0].startswith("Shoulder"):
            anchor = out.get("Chest", (None,))[0]
        elif chain[0].startswith("UpperLeg"):
            anchor = out.get("Hips", (None,))[0]
        options = []
        for r in roles:
            bones = [(cands[c], p) for c, p in picks[r] if c is not None]
            bones = sorted(bones, key=lambda o: -o[1])[:6]
            nones = [p for c, p in picks[r] if c is None]
            f = 1.0 if r in ("Spine2", "Spine3") else 0.01
            bones.append((None, (nones[0] if nones else 0.0) * f))
            options.append(bones)
        best, best_path = -math.inf, None
        for path in itertools.product(*options):
            prev, gap, ok = None, 1, True
            seen = set()
            for d, (b, p) in enumerate(path):
                if b is None:
                    gap += 1
                    continue
                if b in used or b in seen:
                    ok = False
                elif prev is not None:
                    ok = steps_up(b, prev, 2 * gap)
                elif d == 0 and anchor is not None and b != anchor:
                    ok = steps_up(b, anchor, 64)
                if not ok:
                    break
                seen.add(b)
                prev, gap = b, 1
            if not ok:
                continue
            score = sum(math.log(p + 0.0001) for _, p in path)
            if score > best:
                best, best_path = score, path
        for i, r in enumerate(roles):
            b = best_path[i][0] if best_path is not None else None
            if b is not None:
                conf = next(p for c, p in picks[r] if c is not None and cands[c] == b)
                used.add(b)
            else:
                conf = next((p for c, p in picks[r] if c is None), 0.0)
            out[r] = (b, conf)
    return {r: [b, c] for r, (b, c) in out.items()}


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        cases = json.load(f)
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        json.dump([solve(c) for c in cases], f)


if __name__ == "__main__":
    main()
