#!/usr/bin/python3
"""numpy's answer for a face calibration recording: the lag search, the 30 Hz pairing, the
correlations, 95th percentiles, gains and errors, all in 32-bit floats with sums taken in order
(numpy's cumsum), plus a brute-force lag oracle in 64-bit (np.corrcoef at every candidate).

Usage: facecal_ref.py cam.bin phone.bin out.json
Each input holds records of one little-endian float64 time and 52 float32 values.
"""
import json
import sys
import time

import numpy as np

REC = np.dtype([("t", "<f8"), ("v", "<f4", (52,))])
F32 = np.float32
STEP = 1.0 / 30.0


def load(path):
    a = np.fromfile(path, dtype=REC)
    return a["t"].copy(), a["v"].copy()


def grid(start, end):
    if not (start <= end):
        return np.zeros(0)
    count = int((end - start) * 30) + 3
    steps = np.full(count + 1, STEP)
    steps[0] = start
    g = np.cumsum(steps)  # repeated addition, in order
    return g[g <= end]


def interp(t, v, g):
    j = np.searchsorted(t, g, side="left")  # samples with t < g
    ok = (j > 0) & (j < len(t))
    jj = np.clip(j, 1, max(len(t) - 1, 1))
    gap = t[jj] - t[jj - 1]
    ok &= gap <= 0.25
    f = ((g - t[jj - 1]) / np.maximum(gap, 1e-6)).astype(F32)
    a = v[jj - 1]
    b = v[jj]
    return ok, a + (b - a) * f[:, None]


def resample(tc, vc, tp, vp, lag):
    start = np.fmax(tc[0], tp[0] - lag)
    end = np.fmin(tc[-1], tp[-1] - lag)
    g = grid(start, end)
    okc, c = interp(tc, vc, g)
    okp, p = interp(tp, vp, g + lag)
    m = okc & okp
    return c[m], p[m]


def ssum(x):
    if len(x) == 0:
        return np.zeros(x.shape[1:], dtype=F32)
    return np.cumsum(x, axis=0, dtype=F32)[-1]


def corr(c, p):
    n = len(c)
    if n < 3:
        return np.zeros(52, dtype=F32)
    mc = ssum(c) / F32(n)
    mp = ssum(p) / F32(n)
    dc = c - mc
    dp = p - mp
    sc = ssum(dc * dc)
    sp = ssum(dp * dp)
    scp = ssum(dc * dp)
    flat = (sc <= F32(1e-9)) | (sp <= F32(1e-9))
    with np.errstate(all="ignore"):
        r = scp / np.sqrt(sc * sp)
    return np.where(flat, F32(0), r).astype(F32)


def p95(x):
    if len(x) == 0:
        return np.zeros(52, dtype=F32)
    s = np.sort(x, axis=0)
    i = int(np.floor(F32(len(x) - 1) * F32(0.95)))
    return s[i]


def num(x):
    x = float(x)
    return x if np.isfinite(x) else None


def analyse(tc, vc, tp, vp):
    out = {"scores": [], "brute": []}
    best, best_score = -0.5, np.finfo(F32).min
    lag = -0.5
    lags = []
    while lag <= 0.500000001:
        c, p = resample(tc, vc, tp, vp, lag)
        r = corr(c, p)
        score = np.cumsum(np.where(r > 0, r, F32(0)), dtype=F32)[-1]
        out["scores"].append(num(score))
        lags.append(lag)
        if score > best_score:
            best, best_score = lag, score
        lag += STEP
    out["lag"] = best
    c, p = resample(tc, vc, tp, vp, best)
    n = len(c)
    out["n"] = n
    if n < 450:
        out["error"] = "두 기기가 같이 잡힌 시간이 %d초뿐이에요. 15초 이상 필요해요" % (n // 30)
        return out, lags
    r = corr(c, p)
    pp = p95(p)
    cp = p95(c)
    dot = ssum(c * p)
    ss = ssum(c * c)
    used = (ss > F32(1e-6)) & (r >= F32(0.3)) & (cp >= F32(0.02)) & (pp >= F32(0.08))
    with np.errstate(all="ignore"):
        factor = np.minimum(F32(5.0), np.maximum(F32(0.2), dot / ss))
    gain = np.where(used, factor, F32(1.0)).astype(F32)
    before = ssum(np.abs(c - p)) / F32(n)
    after = ssum(np.abs(np.minimum(gain * c, F32(1.0)) - p)) / F32(n)
    out["gains"] = [num(x) for x in gain]
    out["channels"] = [
        {"gain": num(gain[i]), "used": bool(used[i]), "phone_p95": num(pp[i]), "cam_p95": num(cp[i]),
         "corr": num(r[i]), "mae_before": num(before[i]), "mae_after": num(after[i])}
        for i in range(52)
    ]
    if not used.any():
        out["error"] = "맞출 수 있을 만큼 같이 움직인 표정이 없었어요. 화면 안내대로 표정을 크게 지어 주세요"
        return out, lags
    k = F32(used.sum())
    out["mae_before"] = float(np.cumsum(before[used], dtype=F32)[-1] / k)
    out["mae_after"] = float(np.cumsum(after[used], dtype=F32)[-1] / k)
    out["lag_ms"] = float(F32(best * 1000))
    out["seconds"] = float(F32(n / 30))
    return out, lags


def brute_lag(tc, vc, tp, vp, lags):
    """The lag whose 64-bit correlations (np.corrcoef, channel by channel) sum highest."""
    best, best_score = lags[0], -np.inf
    for lag in lags:
        c, p = resample(tc, vc, tp, vp, lag)
        score = 0.0
        if len(c) >= 3:
            for i in range(52):
                a = c[:, i].astype(np.float64)
                b = p[:, i].astype(np.float64)
                if a.std() > 1e-6 and b.std() > 1e-6:
                    r = np.corrcoef(a, b)[0, 1]
                    if np.isfinite(r) and r > 0:
                        score += r
        if score > best_score + 1e-9:
            best, best_score = lag, score
    return best


def main():
    tc, vc = load(sys.argv[1])
    tp, vp = load(sys.argv[2])
    t0 = time.perf_counter()
    out, lags = analyse(tc, vc, tp, vp)
    out["analyse_s"] = time.perf_counter() - t0
    if "--no-brute" not in sys.argv:
        out["brute_lag"] = brute_lag(tc, vc, tp, vp, lags)
    with open(sys.argv[3], "w") as f:
        json.dump(out, f)


if __name__ == "__main__":
    main()
