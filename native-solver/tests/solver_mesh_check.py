"""Outside reference for the solver mesh tests (run with /usr/bin/python3).

Reads one file of whitespace-separated records and checks or computes, with numpy:
  skin: linear-blend skinning with group transforms and the root displacement, against the
        positions the library wrote;
  sweep: vertex positions linearly interpolated at a reported time, printed back for the
        C++ side to measure.
Prints "ok" and the interpolated points, or the first mismatch and exits 1."""
import sys

import numpy as np


def quat_matrix(q):
    x, y, z, w = q
    return np.array([
        [1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
        [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
        [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)],
    ])


def main(path):
    words = open(path).read().split()
    pos = 0

    def take(n, kind=float):
        nonlocal pos
        out = [kind(w) for w in words[pos:pos + n]]
        pos += n
        return out

    printed = []
    while pos < len(words):
        tag = words[pos]
        pos += 1
        if tag == "skin":
            nbones, root, nverts, ngroups = take(4, int)
            rest_root = np.array(take(3))
            bone_pos = np.array(take(3 * nbones)).reshape(nbones, 3)
            rots = [quat_matrix(q) for q in np.array(take(4 * nbones)).reshape(nbones, 4)]
            groups = []
            for _ in range(ngroups):
                first, count, bone = take(3, int)
                groups.append((first, count, bone, np.array(take(12)).reshape(3, 4)))
            d = bone_pos[root] - rest_root
            expected = np.zeros((nverts, 3))
            for first, count, gbone, m in groups:
                for v in range(first, first + count):
                    bones = take(4, int)
                    weights = take(4)
                    local = np.array(take(12)).reshape(4, 3)
                    p = np.zeros(3)
                    for b, w, l in zip(bones, weights, local):
                        if w <= 0:
                            continue
                        p += w * (l + d if b == -1 else rots[b] @ l + bone_pos[b])
                    if gbone != -2:
                        t = m[:, :3] @ p + m[:, 3]
                        p = t + d if gbone == -1 else rots[gbone] @ t + bone_pos[gbone]
                    expected[v] = p
            got = np.array(take(3 * nverts)).reshape(nverts, 3)
            scale = max(1.0, float(np.abs(expected).max()))
            err = np.abs(got - expected).max() / scale
            if not err <= 1e-12:
                v = int(np.abs(got - expected).max(axis=1).argmax())
                print(f"skin mismatch {err} at vertex {v}: {got[v]} vs {expected[v]}")
                return 1
            # mesh_skin_vertices: a list of indices and their positions.
            (n,) = take(1, int)
            idx = take(n, int)
            listed = np.array(take(3 * n)).reshape(n, 3)
            err = np.abs(listed - expected[idx]).max() / scale if n else 0.0
            if not err <= 1e-12:
                print(f"skin_vertices mismatch {err}")
                return 1
        elif tag == "sweep":
            (g,) = take(1)
            start = np.array(take(18)).reshape(6, 3)
            end = np.array(take(18)).reshape(6, 3)
            at = start + g * (end - start)
            printed.append(" ".join(repr(float(x)) for x in at.reshape(-1)))
        else:
            print(f"unknown record {tag}")
            return 1
    print("ok")
    for line in printed:
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
