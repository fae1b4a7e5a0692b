#!/usr/bin/env python3
"""Checks Euler curves against scipy's Rotation.

Usage: euler_check.py FILE.json  -> prints one JSON object {"max_rot": ..., "max_step": ...}
  FILE: [{"order": 0..5, "quats": [[x, y, z, w], ...], "angles": [[x, y, z], ...]}, ...]
FBX order codes name the axes in the order they are applied (0 XYZ: Rz Ry Rx), which is scipy's
extrinsic sequence of the same letters. max_rot is the largest difference between the rotation
matrices of a quaternion and of its angles; max_step the largest change of one angle from a key
to the next.
"""
import json
import sys

import numpy as np
from scipy.spatial.transform import Rotation

SEQ = ["xyz", "xzy", "yzx", "yxz", "zxy", "zyx"]


def main():
    cases = json.load(open(sys.argv[1]))
    max_rot = 0.0
    max_step = 0.0
    for case in cases:
        seq = SEQ[case["order"]]
        angles = np.array(case["angles"], dtype=float)  # columns x, y, z
        ordered = np.stack([angles[:, "xyz".index(a)] for a in seq], axis=1)
        got = Rotation.from_euler(seq, ordered, degrees=True).as_matrix()
        want = Rotation.from_quat(case["quats"]).as_matrix()
        max_rot = max(max_rot, float(np.max(np.abs(got - want))))
        if len(angles) > 1:
            max_step = max(max_step, float(np.max(np.abs(np.diff(angles, axis=0)))))
    print(json.dumps({"max_rot": max_rot, "max_step": max_step, "cases": len(cases)}))


main()
