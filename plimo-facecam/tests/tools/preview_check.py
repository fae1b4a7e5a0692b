#!/usr/bin/python3
"""Pillow's reading of a preview JPEG against the picture it should show.

Usage: preview_check.py picture.jpg expected.rgb width height
Prints JSON: the decoded size, PSNR against the expected rgb24 bytes, whether the file is baseline,
its chroma sampling (0: 4:4:4) and whether its quantisation tables are the standard ones scaled
for quality 70.
"""
import json
import sys

import numpy as np
from PIL import Image, JpegImagePlugin

# The standard tables (ITU T.81 Annex K) in natural order.
LUMA = [
    16, 11, 10, 16, 24, 40, 51, 61, 12, 12, 14, 19, 26, 58, 60, 55, 14, 13, 16, 24, 40, 57, 69, 56,
    14, 17, 22, 29, 51, 87, 80, 62, 18, 22, 37, 56, 68, 109, 103, 77, 24, 35, 55, 64, 81, 104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99,
]
CHROMA = [
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99, 99, 99,
    47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
]


def scaled(table, quality):
    s = 5000 // quality if quality < 50 else 200 - 2 * quality
    return sorted(min(255, max(1, (q * s + 50) // 100)) for q in table)


def main():
    path, raw, w, h = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    im = Image.open(path)
    im.load()
    got = np.asarray(im.convert("RGB"), dtype=np.float64)
    want = np.fromfile(raw, dtype=np.uint8).reshape(h, w, 3).astype(np.float64)
    out = {"width": im.size[0], "height": im.size[1], "mode": im.mode}
    if got.shape == want.shape:
        mse = float(np.mean((got - want) ** 2))
        out["psnr"] = 99.0 if mse == 0 else float(10 * np.log10(255.0**2 / mse))
    out["progressive"] = bool(im.info.get("progressive") or im.info.get("progression"))
    out["sampling"] = JpegImagePlugin.get_sampling(im)
    q = im.quantization
    # Tables compared as sets of values: Pillow gives them in zigzag or natural order by version.
    out["quality70"] = (
        len(q) == 2 and sorted(q[0]) == scaled(LUMA, 70) and sorted(q[1]) == scaled(CHROMA, 70)
    )
    print(json.dumps(out))


if __name__ == "__main__":
    main()
