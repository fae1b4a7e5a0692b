"""Checks the leg stage's two-bone solve on the table the test program wrote.

Each line: thigh length a, shin length b, hip (3), target (3), solved knee (3), solved foot (3).
By the law of cosines the knee's inner angle is acos((a^2 + b^2 - d^2) / (2ab)) for the hip-target
distance d; numpy checks it against the angle between the solved bones, both bone lengths, and that
the foot lands on the target. Prints every mismatch and exits 1 when there is one."""
import math
import sys

import numpy as np


def main():
    bad = 0
    count = 0
    with open(sys.argv[1]) as f:
        for line in f:
            v = [float(x) for x in line.split()]
            a, b = v[0], v[1]
            hip, target, knee, foot = (np.array(v[i:i + 3]) for i in (2, 5, 8, 11))
            d = np.linalg.norm(target - hip)
            want = math.acos(max(-1.0, min(1.0, (a * a + b * b - d * d) / (2 * a * b))))
            u, w = hip - knee, foot - knee
            got = math.acos(max(-1.0, min(1.0, np.dot(u, w) / (np.linalg.norm(u) * np.linalg.norm(w)))))
            if abs(got - want) > 1e-7:
                print(f"knee angle {got} != {want}")
                bad += 1
            if abs(np.linalg.norm(u) - a) > 1e-9 or abs(np.linalg.norm(w) - b) > 1e-9:
                print(f"bones {np.linalg.norm(u)} {np.linalg.norm(w)} != {a} {b}")
                bad += 1
            if np.linalg.norm(foot - target) > 1e-9:
                print(f"foot {foot} misses {target}")
                bad += 1
            count += 1
    print(f"checked {count} legs, {bad} mismatches")
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
