#!/usr/bin/env python3
"""Checks a finished take file on its own: gzip member, magic, header, records and index.

Usage: ptk_check.py FILE.ptk  -> prints "ok <frames>" or exits non-zero with the failure.
"""
import gzip
import json
import math
import struct
import sys


def fail(msg):
    print(msg)
    sys.exit(1)


def main():
    raw = open(sys.argv[1], "rb").read()
    if raw[:10] != bytes([0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 0xFF]):
        fail("gzip header bytes differ: %s" % raw[:10].hex())
    data = gzip.decompress(raw)
    if data[:4] != b"PTK\x01":
        fail("bad magic")
    (hlen,) = struct.unpack(">I", data[4:8])
    area = data[8 : 8 + hlen]
    text = area.split(b"\0", 1)[0]
    if any(b != 0 for b in area[len(text) :]):
        fail("header padding is not NUL")
    header = json.loads(text.decode("utf-8"))
    keys = list(header.keys())
    want = ["version", "fps", "tracks", "totalFrames", "durationMs", "performerId"]
    if keys[:6] != want or keys[-2:] != ["frameIndexOffset", "dataEndOffset"]:
        fail("key order %s" % keys)
    tracks = header["tracks"]
    per_bit = [
        7 * len(tracks.get("boneNames", [])),
        len(tracks.get("blendshapeNames", [])),
        7 * len(tracks.get("fingerBoneNames", [])),
        7 * len(tracks.get("propNames", [])),
    ]
    total = header["totalFrames"]
    idx_off = header["frameIndexOffset"]
    if header["dataEndOffset"] != idx_off:
        fail("dataEndOffset != frameIndexOffset")
    if len(data) != idx_off + 4 * total:
        fail("stream length %d, expected %d" % (len(data), idx_off + 4 * total))
    index = struct.unpack(">%dI" % total, data[idx_off:])
    at = 8 + hlen
    times = []
    for i in range(total):
        if index[i] != at:
            fail("index[%d] = %d, record at %d" % (i, index[i], at))
        t, flags = struct.unpack(">dB", data[at : at + 9])
        if flags >= 16 or not math.isfinite(t):
            fail("bad record %d" % i)
        n = sum(c for b, c in enumerate(per_bit) if flags & (1 << b))
        at += 9 + 4 * n
        times.append(t)
    if at != idx_off:
        fail("records end at %d, index at %d" % (at, idx_off))
    dur = times[-1] - times[0] if len(times) >= 2 else 0.0
    if header["durationMs"] != dur:
        fail("durationMs %r, expected %r" % (header["durationMs"], dur))
    print("ok %d" % total)


main()
