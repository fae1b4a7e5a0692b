"""Fine-step oracle for the Goldilocks weights, on the table the test wrote.

A weight w = S(x) follows a smoothstep parameter x that moves toward its goal at 1/T per second,
slowed wherever the weight itself would change faster than the rate limit; the oracle integrates
that in steps of one microsecond (midpoint rule) and compares the weights within 1e-6.

Lines:
  adv a b dt T rate ours_x ours_reached
  step variant time mode valid distance ours_weight      (one relation, one arm, in order)
  settings variant near far hysteresis acquire release rate deadband max_gap max_sample_gap
Prints every mismatch and exits 1 when there is one; prints "ok <adv> <steps>" otherwise."""
import math
import sys

import numpy as np

H = 1e-6
TOL = 1e-6


def S(x):
    x = np.clip(x, 0.0, 1.0)
    return x * x * (3 - 2 * x)


def S_inv(y):
    if y <= 0:
        return 0.0
    if y >= 1:
        return 1.0
    return 0.5 - math.sin(math.asin(1 - 2 * y) / 3)


def speed(x, T, rate):
    """Parameter speed: 1/T, or slower where the weight's speed 6x(1-x)/T would pass rate."""
    sp = 6 * x * (1 - x)
    base = 1.0 / T
    if np.ndim(x):
        limited = (rate > 0) & (sp * base > rate)
        return np.where(limited, rate / np.maximum(sp, 1e-300), base)
    return rate / sp if rate > 0 and sp * base > rate else base


def integrate_batch(x, g, dt, T, rate):
    x = x.astype(float).copy()
    sign = np.sign(g - x)
    remaining = dt.astype(float).copy()
    while True:
        live = (remaining > 0) & (x != g)
        if not live.any():
            return x
        step = np.minimum(H, remaining)
        k1 = speed(x, T, rate)
        xm = x + sign * k1 * step / 2
        k2 = speed(xm, T, rate)
        xn = x + sign * k2 * step
        xn = np.where(sign > 0, np.minimum(xn, g), np.maximum(xn, g))
        x = np.where(live, xn, x)
        remaining = remaining - step


def integrate(x, g, dt, T, rate):
    sign = 1.0 if g > x else -1.0
    remaining = dt
    while remaining > 0 and x != g:
        step = min(H, remaining)
        k1 = speed(x, T, rate)
        k2 = speed(x + sign * k1 * step / 2, T, rate)
        x = x + sign * k2 * step
        x = min(x, g) if sign > 0 else max(x, g)
        remaining -= step
    return x


def check_adv(rows):
    a, b, dt, T, rate, ours, reached = (np.array([r[i] for r in rows]) for i in range(7))
    x = integrate_batch(a, b, dt, T, rate)
    errors = []
    for i in range(len(rows)):
        if abs(S(x[i]) - S(ours[i])) > TOL:
            errors.append(f"adv {rows[i][:5]}: oracle weight {S(x[i])}, ours {S(ours[i])}")
        elif (x[i] == b[i]) != bool(reached[i]) and abs(S(x[i]) - S(b[i])) > TOL:
            errors.append(f"adv {rows[i][:5]}: reached {bool(reached[i])} but oracle stops at {x[i]}")
    return errors


class Engine:
    def __init__(self, near, far, hyst, acquire, release, rate, deadband, max_gap, max_sample_gap):
        self.near, self.far, self.hyst = near, far, hyst
        self.acquire, self.release, self.rate, self.deadband = acquire, release, rate, deadband
        self.max_gap, self.max_sample_gap = max_gap, max_sample_gap
        self.time = None
        self.active = False
        self.w = 0.0
        self.dir = 0

    def step(self, time, mode, valid, d):
        reset = self.time is None or time < self.time
        dt = 0.0 if self.time is None else time - self.time
        if self.time is not None and (dt > self.max_gap or (mode == 3 and dt > self.max_sample_gap)):
            reset = True
        if self.time is not None and dt == 0:
            self.time = time
            return self.w  # the same moment again: held
        if valid:
            if self.active and not reset:
                self.active = d <= self.far + self.hyst
            else:
                self.active = d < self.far
        else:
            self.active = False
        target = 0.0
        if self.active:
            target = 1 - float(S((d - self.near) / (self.far - self.near)))
        self.time = time
        if reset:
            self.w, self.dir = min(max(target, 0.0), 1.0), 0
            return self.w
        pw = self.w
        c = min(pw, target) if mode == 3 else target
        if self.dir != 0 and self.dir * (c - pw) < 0 and self.deadband > abs(c - pw):
            return self.w
        T = self.acquire if c > pw else self.release
        g = S_inv(c)
        x = integrate(S_inv(pw), g, dt, T, self.rate)
        w = c if x == g else float(S(x))
        w = min(max(w, 0.0), 1.0)
        if w > pw:
            self.dir = 1
        elif w < pw:
            self.dir = -1
        self.w = w
        return w


def main(path):
    adv, errors, steps = [], [], 0
    engines = {}
    with open(path) as f:
        lines = [line.split() for line in f if line.strip()]
    for words in lines:
        if words[0] == "adv":
            adv.append([float(x) for x in words[1:]])
    errors += check_adv(adv) if adv else []
    for words in lines:
        if words[0] == "settings":
            engines[words[1]] = Engine(*[float(x) for x in words[2:]])
        elif words[0] == "step":
            steps += 1
            e = engines[words[1]]
            time, mode, valid, d, ours = float(words[2]), int(words[3]), int(words[4]), float(words[5]), float(words[6])
            w = e.step(time, mode, valid, d)
            if abs(w - ours) > TOL:
                errors.append(f"step {words[1]} t={time}: oracle weight {w}, ours {ours}")
    for e in errors:
        print(e)
    if errors:
        return 1
    print(f"ok {len(adv)} {steps}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
