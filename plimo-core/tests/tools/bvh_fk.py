#!/usr/bin/env python3
"""An independent BVH reader: joint world positions of chosen frames.

Usage: bvh_fk.py FILE.bvh FRAME...  -> prints one JSON object
  {"frames": N, "frame_time": T, "joints": [names in file order],
   "positions": {"<frame>": {"<joint>": [x, y, z], ...}, ...}}

Channels are applied in the order the file lists them: a joint's local transform is the
translation of its offset (plus its position channels) followed by the rotations in channel
order, R = R1 * R2 * R3 for column vectors, angles in degrees.
"""
import json
import math
import sys


def rot(axis, deg):
    a = math.radians(deg)
    c, s = math.cos(a), math.sin(a)
    if axis == "X":
        return [[1, 0, 0], [0, c, -s], [0, s, c]]
    if axis == "Y":
        return [[c, 0, s], [0, 1, 0], [-s, 0, c]]
    return [[c, -s, 0], [s, c, 0], [0, 0, 1]]


def mul(a, b):
    return [[sum(a[i][k] * b[k][j] for k in range(3)) for j in range(3)] for i in range(3)]


def apply(m, v):
    return [sum(m[i][k] * v[k] for k in range(3)) for i in range(3)]


def parse(text):
    tokens = text.split()
    pos = 0
    joints = []  # (name, parent index, offset, channels)
    stack = []
    if tokens[pos] != "HIERARCHY":
        raise SystemExit("no HIERARCHY")
    pos += 1
    while tokens[pos] != "MOTION":
        t = tokens[pos]
        if t in ("ROOT", "JOINT"):
            name = tokens[pos + 1]
            pos += 2
            parent = stack[-1] if stack else -1
            joints.append([name, parent, None, []])
            stack.append(len(joints) - 1)
        elif t == "End":
            # End Site { OFFSET x y z }
            if tokens[pos + 1] != "Site" or tokens[pos + 2] != "{" or tokens[pos + 3] != "OFFSET":
                raise SystemExit("bad End Site")
            for v in tokens[pos + 4 : pos + 7]:
                float(v)
            if tokens[pos + 7] != "}":
                raise SystemExit("bad End Site close")
            pos += 8
        elif t == "{":
            pos += 1
        elif t == "}":
            stack.pop()
            pos += 1
        elif t == "OFFSET":
            joints[stack[-1]][2] = [float(v) for v in tokens[pos + 1 : pos + 4]]
            pos += 4
        elif t == "CHANNELS":
            n = int(tokens[pos + 1])
            joints[stack[-1]][3] = tokens[pos + 2 : pos + 2 + n]
            pos += 2 + n
        else:
            raise SystemExit("unexpected token %r" % t)
    if stack:
        raise SystemExit("unbalanced braces")
    pos += 1
    if tokens[pos] != "Frames:":
        raise SystemExit("no Frames:")
    frames = int(tokens[pos + 1])
    if tokens[pos + 2] != "Frame" or tokens[pos + 3] != "Time:":
        raise SystemExit("no Frame Time:")
    frame_time = float(tokens[pos + 4])
    pos += 5
    width = sum(len(j[3]) for j in joints)
    values = [float(v) for v in tokens[pos:]]
    for v in values:
        if not math.isfinite(v):
            raise SystemExit("value not finite")
    if len(values) != frames * width:
        raise SystemExit("motion has %d values, expected %d" % (len(values), frames * width))
    lines = text.split("MOTION", 1)[1].strip().split("\n")[2:]
    if len(lines) != frames:
        raise SystemExit("motion has %d lines, expected %d" % (len(lines), frames))
    return joints, frames, frame_time, width, values


def world_positions(joints, row):
    out = {}
    world = []  # (rotation, translation) per joint
    at = 0
    for name, parent, offset, channels in joints:
        t = list(offset)
        r = [[1, 0, 0], [0, 1, 0], [0, 0, 1]]
        for ch in channels:
            v = row[at]
            at += 1
            if ch.endswith("position"):
                t["XYZ".index(ch[0])] += v
            else:
                r = mul(r, rot(ch[0], v))
        if parent < 0:
            wr, wt = r, t
        else:
            pr, pt = world[parent]
            wr = mul(pr, r)
            wt = [a + b for a, b in zip(pt, apply(pr, t))]
        world.append((wr, wt))
        out[name] = wt
    return out


def main():
    text = open(sys.argv[1], encoding="utf-8").read()
    joints, frames, frame_time, width, values = parse(text)
    result = {"frames": frames, "frame_time": frame_time, "joints": [j[0] for j in joints], "positions": {}}
    for f in sys.argv[2:]:
        i = int(f)
        result["positions"][f] = world_positions(joints, values[i * width : (i + 1) * width])
    print(json.dumps(result))


main()
