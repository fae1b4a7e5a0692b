#!/usr/bin/env python3
"""The motion a skeleton FBX of a take must play, worked out from the take file on its own, and
compared with what Blender made of the file.

Usage: fbx_take_fk.py TAKE.ptk BLENDER.json EXPECT.json  -> prints one JSON object
  EXPECT: {"fps": rate or null, "keys": N, "parents": {bone: parent or null}}
  output: {"fps": Blender's rate, "want_fps": ..., "max_pos_m": ..., "max_rot": ..., "problems": [...]}

The take's body frames are read from the file (gzip, big-endian records). At a fixed rate key i
lies at t0 + i * 1000 / fps and takes the body frames around it: positions blended linearly,
rotations by scipy's Slerp; otherwise each frame is a key and holds the latest body frame.
Recorded values are metres in a left-handed frame: the FBX frame has z mirrored (rotation x and y
negated) and centimetres. World transforms come from forward kinematics over the given parents;
Blender's world is Z-up in metres, and its bones may carry a fixed rotation of their own, so
rotations are compared relative to the first key.
"""
import gzip
import json
import math
import struct
import sys

import numpy as np
from scipy.spatial.transform import Rotation, Slerp


def read_take(path):
    data = gzip.decompress(open(path, "rb").read())
    (hlen,) = struct.unpack(">I", data[4:8])
    header = json.loads(data[8 : 8 + hlen].split(b"\0", 1)[0].decode("utf-8"))
    tracks = header["tracks"]
    counts = [7 * len(tracks.get("boneNames", [])), len(tracks.get("blendshapeNames", [])),
              7 * len(tracks.get("fingerBoneNames", [])), 7 * len(tracks.get("propNames", []))]
    end = header["frameIndexOffset"]
    at = 8 + hlen
    frames = []  # (time, body values or None)
    while at < end:
        t, flags = struct.unpack(">dB", data[at : at + 9])
        at += 9
        body = None
        for bit, n in enumerate(counts):
            if flags & (1 << bit):
                vals = struct.unpack(">%df" % n, data[at : at + 4 * n])
                if bit == 0:
                    body = vals
                at += 4 * n
        frames.append((t, body))
    return header, frames


def local(body, index):
    v = body[7 * index : 7 * index + 7]
    pos = np.array([100.0 * v[0], 100.0 * v[1], -100.0 * v[2]])
    rot = Rotation.from_quat([-v[3], -v[4], v[5], v[6]])
    return pos, rot


def main():
    header, frames = read_take(sys.argv[1])
    got = json.load(open(sys.argv[2]))
    want = json.load(open(sys.argv[3]))
    names = header["tracks"]["boneNames"]
    parents = want["parents"]
    fps = want["fps"]
    keys = want["keys"]
    body = [(t, b) for t, b in frames if b is not None]
    times = [t for t, _ in body]
    t0 = frames[0][0]
    key_times = [t0 + i * 1000.0 / fps for i in range(keys)] if fps else [t for t, _ in frames][:keys]

    def sample(name, t):
        index = names.index(name)
        later = [i for i, bt in enumerate(times) if bt > t]
        c = later[0] if later else len(times)
        if c == 0:
            return local(body[0][1], index)
        pa, ra = local(body[c - 1][1], index)
        if fps and c < len(times) and times[c - 1] < times[c]:
            f = (t - times[c - 1]) / (times[c] - times[c - 1])
            if f > 0:
                pb, rb = local(body[c][1], index)
                rots = Rotation.concatenate([ra, rb])
                return pa * (1 - f) + pb * f, Slerp([0.0, 1.0], rots)([f])[0]
        return pa, ra

    axes = np.array([[1.0, 0, 0], [0, 0, -1.0], [0, 1.0, 0]])  # Y-up to Blender's Z-up
    problems = []
    max_pos = 0.0
    max_rot = 0.0
    first = {}
    if set(got["bones"].keys()) != set(parents.keys()):
        problems.append("bones %s" % sorted(got["bones"].keys()))
    for name, parent in parents.items():
        if got["bones"].get(name, "missing") != parent:
            problems.append("parent of %s is %s" % (name, got["bones"].get(name)))
    if len(got["frames"]) != keys:
        problems.append("frames %d" % len(got["frames"]))
    for k, t in enumerate(key_times):
        world = {}

        def fk(name):
            if name in world:
                return world[name]
            p, r = sample(name, t)
            parent = parents[name]
            if parent is not None:
                pp, pr = fk(parent)
                p, r = pp + pr.apply(p), pr * r
            world[name] = (p, r)
            return world[name]

        for name in parents:
            p, r = fk(name)
            g = got["frames"][k].get(name) if k < len(got["frames"]) else None
            if g is None:
                continue
            want_p = axes @ p / 100.0
            max_pos = max(max_pos, float(np.max(np.abs(np.array(g[:3]) - want_p))))
            gr = np.array(g[3:]).reshape(3, 3)
            wr = axes @ r.as_matrix() @ axes.T
            if k == 0:
                first[name] = (gr, wr)
            g0, w0 = first[name]
            max_rot = max(max_rot, float(np.max(np.abs(gr @ g0.T - wr @ w0.T))))
    want_fps = fps if fps else (header["fps"] if header["fps"] > 0 and math.isfinite(header["fps"]) else 60.0)
    print(json.dumps({"fps": got["fps"], "want_fps": want_fps, "max_pos_m": max_pos, "max_rot": max_rot,
                      "actions": got["actions"], "problems": problems}))


main()
