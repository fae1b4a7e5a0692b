#!/usr/bin/env python3
"""The curve view's buckets of one take file, computed with numpy and scipy from the records as
ptk_check.py reads them: min and max of each channel per time bucket, quaternions kept
sign-continuous, Euler angles (scipy's intrinsic YXZ) unwrapped across turns, values that are
not finite left out.

Usage: curves_ref.py FILE.ptk MAX_POINTS CHANNEL...  -> prints {"frames", "bucket_ms", "series"}
as JSON, null for an empty bucket.
"""
import gzip
import json
import math
import struct
import sys

import numpy as np
from scipy.spatial.transform import Rotation


def read_take(path):
    data = gzip.decompress(open(path, "rb").read())
    assert data[:4] == b"PTK\x01", "bad magic"
    (hlen,) = struct.unpack(">I", data[4:8])
    header = json.loads(data[8 : 8 + hlen].split(b"\0", 1)[0].decode("utf-8"))
    tracks = header["tracks"]
    lists = [
        tracks.get("boneNames", []),
        tracks.get("blendshapeNames", []),
        tracks.get("fingerBoneNames", []),
        tracks.get("propNames", []),
    ]
    widths = [7 * len(lists[0]), len(lists[1]), 7 * len(lists[2]), 7 * len(lists[3])]
    at = 8 + hlen
    end = header["frameIndexOffset"]
    frames = []
    while at < end:
        t, flags = struct.unpack(">dB", data[at : at + 9])
        at += 9
        groups = [None] * 4
        for bit in range(4):
            if flags & (1 << bit):
                n = widths[bit]
                groups[bit] = np.frombuffer(data[at : at + 4 * n], dtype=">f4").astype(np.float64)
                at += 4 * n
        frames.append((t, groups))
    return lists, frames


def selector(text, lists):
    kind, _, rest = text.partition(":")
    sources = {"body": 0, "face": 1, "fingers": 2, "props": 3}
    if not _ or kind not in sources:
        return None
    src = sources[kind]
    if src == 1:
        return (src, lists[1].index(rest), "scalar", 0) if rest in lists[1] else None
    name, _, code = rest.rpartition(":")
    comps = {"px": ("pos", 0), "py": ("pos", 1), "pz": ("pos", 2), "qx": ("rot", 0), "qy": ("rot", 1),
             "qz": ("rot", 2), "qw": ("rot", 3), "ex": ("euler", 0), "ey": ("euler", 1), "ez": ("euler", 2)}
    if code not in comps or name not in lists[src]:
        return None
    return (src, lists[src].index(name)) + comps[code]


def main():
    path, max_points, texts = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
    lists, frames = read_take(path)
    n = len(frames)
    first = frames[0][0] if n else 0.0
    last = frames[-1][0] if n else 0.0
    buckets = 1 if max_points == 0 else min(max_points, max(n, 1), 4096)
    span = max(last - first, 0.001) / buckets
    times = np.array([f[0] for f in frames])
    index = np.clip(np.floor((times - first) / span), 0, buckets - 1).astype(int) if n else np.array([], int)
    series = []
    for text in texts:
        sel = selector(text, lists)
        if sel is None:
            continue
        src, i, kind, axis = sel
        values = np.full(n, np.nan)
        prev_q = None
        prev_angle = None
        for f, (_, groups) in enumerate(frames):
            g = groups[src]
            if g is None:
                continue
            if kind == "scalar":
                values[f] = g[i]
                continue
            e = g[7 * i : 7 * i + 7]
            if kind == "pos":
                values[f] = e[axis]
            elif kind == "rot":
                q = e[3:7].copy()
                if prev_q is not None and np.dot(q, prev_q) < 0:
                    q = -q
                if np.all(np.isfinite(q)):
                    prev_q = q
                values[f] = q[axis]
            else:
                q = e[3:7]
                if not np.all(np.isfinite(q)) or np.dot(q, q) < 1e-12:
                    continue
                y, x, z = Rotation.from_quat(q).as_euler("YXZ", degrees=True)
                a = [x, y, z][axis]
                if prev_angle is not None:
                    a += 360.0 * math.floor((prev_angle - a) / 360.0 + 0.5)
                prev_angle = a
                values[f] = a
        lo = [None] * buckets
        hi = [None] * buckets
        ok = np.isfinite(values)
        for b in range(buckets):
            v = values[ok & (index == b)]
            if v.size:
                lo[b] = float(np.float32(v.min()))
                hi[b] = float(np.float32(v.max()))
        series.append({"id": text, "min": lo, "max": hi})
    print(json.dumps({"frames": n, "bucket_ms": span, "series": series}))


main()
