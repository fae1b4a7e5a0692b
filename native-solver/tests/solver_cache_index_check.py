"""Checks the point cache's index on the table the test program wrote.

Each line: a spec's 560 bytes as hex, then our canonical index
of that spec and the hash table slot holding it. numpy hashes every spec with 64-bit FNV-1a over its
70 little-endian words, folds the hash to 14 bits and probes linearly past slots of other content,
and must find the same canonical index and slot. Prints every mismatch and exits 1 when there is
one."""
import sys

import numpy as np

MASK = (1 << 64) - 1


def fnv1a(words):
    h = 0xCBF29CE484222325
    for w in words:
        h ^= int(w)
        h = (h * 0x100000001B3) & MASK
    return h


def main():
    table = {}
    bad = 0
    count = 0
    with open(sys.argv[1]) as f:
        for s, line in enumerate(f):
            raw, canonical, slot = line.split()
            words = np.frombuffer(bytes.fromhex(raw), dtype="<u8")
            assert len(words) == 70
            h = fnv1a(words)
            i = (h ^ (h >> 32)) & 0x3FFF
            while i in table and table[i][1] != raw:
                i = (i + 1) & 0x3FFF
            if i not in table:
                table[i] = (s, raw)
            want = table[i][0]
            if want != int(canonical) or i != int(slot):
                print(f"spec {s}: canonical {canonical} slot {slot}, numpy {want} {i}")
                bad += 1
            count += 1
    print(f"checked {count} specs, {len(table)} distinct, {bad} mismatches")
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
