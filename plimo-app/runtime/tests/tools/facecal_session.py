#!/usr/bin/python3
"""Reads a face calibration session folder back with numpy and checks it against what was planted.

Usage: facecal_session.py <session folder> <planted.json>
planted.json: {"lag": seconds, "gains": [52], "amp": [52]} of the generator below (the same as
the test's). Prints JSON: record counts and widths, meta.json's keys in order and values, file
modes, whether the text ends without a newline, and per channel the largest difference of the
webcam columns from the planted motion and the correlation of the phone columns with it.
"""
import json
import os
import stat
import sys

import numpy as np


def motion(i, t, amp):
    w1 = 0.7 + 0.13 * i
    w2 = 2.1 + 0.07 * (i % 11)
    v = 0.5 + 0.3 * np.sin(w1 * t + 0.4 * i) + 0.2 * np.sin(w2 * t + 1.3)
    return v.astype(np.float32) * np.float32(amp)


def main():
    folder, planted_path = sys.argv[1], sys.argv[2]
    with open(planted_path) as f:
        planted = json.load(f)
    out = {}
    cam_bytes = open(os.path.join(folder, "cam.f32"), "rb").read()
    phone_bytes = open(os.path.join(folder, "phone.f32"), "rb").read()
    out["cam_bytes"] = len(cam_bytes)
    out["phone_bytes"] = len(phone_bytes)
    cam = np.frombuffer(cam_bytes, dtype="<f4").reshape(-1, 543)
    phone = np.frombuffer(phone_bytes, dtype="<f4").reshape(-1, 53)
    out["cam_records"] = len(cam)
    out["phone_records"] = len(phone)
    out["cam_t_increasing"] = bool(np.all(np.diff(cam[:, 0]) > 0))
    out["phone_t_increasing"] = bool(np.all(np.diff(phone[:, 0]) > 0))
    # The first of the 490 features of each record: finite everywhere.
    out["features_finite"] = bool(np.all(np.isfinite(cam[:, 53:])))
    # The webcam columns are the planted motion at the record's own time (the generator's time
    # base is the recording's, up to the start offset, which the test passes).
    offset = planted["cam_offset"]
    cam_err = []
    phone_corr = []
    for i in range(52):
        want = motion(i, cam[:, 0].astype(np.float64) + offset, planted["amp"][i])
        cam_err.append(float(np.max(np.abs(cam[:, 1 + i] - want))))
        want_p = np.float32(planted["gains"][i]) * motion(i, phone[:, 0].astype(np.float64) + offset - planted["lag"],
                                                       planted["amp"][i])
        phone_corr.append(float(np.corrcoef(phone[:, 1 + i], want_p)[0, 1]))
    out["cam_max_err"] = max(cam_err)
    out["phone_min_corr"] = min(phone_corr)
    text = open(os.path.join(folder, "meta.json"), "rb").read().decode("utf-8")
    out["meta_trailing_newline"] = text.endswith("\n")
    out["meta_indent_two"] = "\n  \"format\": 1," in text
    meta = json.loads(text, object_pairs_hook=lambda pairs: {"__keys": [k for k, _ in pairs], **dict(pairs)})
    out["meta_keys"] = meta["__keys"]
    out["meta"] = {k: v for k, v in meta.items() if k != "__keys"}
    out["lag_is_float"] = "lag_ms" in meta and (meta["lag_ms"] is None or "." in text.split("\"lag_ms\": ")[1].split(",")[0])
    out["modes"] = {n: oct(stat.S_IMODE(os.stat(os.path.join(folder, n)).st_mode)) for n in ("cam.f32", "phone.f32", "meta.json")}
    print(json.dumps(out))


if __name__ == "__main__":
    main()
