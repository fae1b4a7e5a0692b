"""Replays the foot plant detector's stance logic on the table the test program wrote and compares.

First line: h_low h_high v_low v_high hold_time blend_time max_step floor. Every other line: time,
sole point (3), toe sole point (3), then our planted flag and hold accumulator after that frame.
numpy takes the lower of the two points, its height above the floor and vertical speed, lets the
hold accumulator grow by at most a quarter of hold_time per frame while the foot is low and still,
plants once it reaches hold_time and lets go above h_high or above v_high. Prints the plant and
release times and every mismatch; exits 1 when there is one."""
import math
import sys

import numpy as np


def main():
    with open(sys.argv[1]) as f:
        h_low, h_high, v_low, v_high, hold_time, blend_time, max_step, floor = map(float, f.readline().split())
        rows = [list(map(float, line.split())) for line in f if line.strip()]
    prev = None
    planted = False
    hold = 0.0
    bad = 0
    plant_at = release_at = None
    for r in rows:
        t, sole, toe, ours_planted, ours_hold = r[0], np.array(r[1:4]), np.array(r[4:7]), int(r[7]), r[8]
        use_toe = toe[1] < sole[1]
        low = toe if use_toe else sole
        height = low[1] - floor
        if prev is None or not (0 < t - prev[0] <= max_step):
            planted, hold = False, 0.0
        else:
            dt = t - prev[0]
            before = prev[2] if use_toe else prev[1]
            vs = abs(low[1] - before[1]) / dt
            if abs(height) > h_low or vs > v_low:
                hold = 0.0
            else:
                hold = min(hold + min(0.25 * hold_time, dt), hold_time)
            if planted:
                planted = abs(height) <= h_high and vs <= v_high
            else:
                planted = hold >= hold_time - 1e-12
        if planted and plant_at is None:
            plant_at = t
        if not planted and plant_at is not None and release_at is None:
            release_at = t
        if int(planted) != ours_planted or abs(hold - ours_hold) > 1e-12:
            print(f"t={t}: numpy planted {planted} hold {hold}, ours {ours_planted} {ours_hold}")
            bad += 1
        prev = (t, sole, toe)
    print(f"plant {plant_at!r} release {release_at!r}")
    print(f"checked {len(rows)} frames, {bad} mismatches")
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
