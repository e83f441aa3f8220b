#!/usr/bin/env python3
"""Writes winrate_golden.txt, the exact ends of the 95% Wilson interval that WinRate must give.

An independent transcription of the interval's steps in Python's IEEE doubles (the same
order and grouping of operations; float() of an int and math.sqrt are correctly rounded,
as the C++ conversions and std::sqrt are). Each row is `total wins lower upper`, the ends
as the 16 hex digits of their bits. The rows: every wins for every total up to 100; for
each total up to 4096, 0 wins, all won and one drawn wins; and totals near the powers of
two, the powers of ten and the top of the int64 range, where float(total) rounds.

    python3 tests/arena/winrate_golden.py > tests/arena/winrate_golden.txt
"""
import math
import random
import struct
import sys

Z = 1.96
Z2 = 3.8416  # the double nearest 3.8416, not Z * Z
assert struct.pack(">d", Z2).hex() == "400ebb98c7e28241"


def interval(wins, total):
    n = float(total)
    p = float(wins) / n
    d = Z2 / n + 1
    center = (Z2 / (n + n) + p) / d
    margin = Z * math.sqrt(Z2 / (n * (4 * n)) + ((1 - p) * p) / n) / d
    low = center - margin
    high = center + margin
    return (low if low > 0.0 else 0.0), (high if high < 1.0 else 1.0)


def bits(x):
    return struct.pack(">d", x).hex()


def rows():
    rng = random.Random(20261216)
    for total in range(1, 101):
        for wins in range(total + 1):
            yield wins, total
    for total in range(101, 4097):
        for wins in sorted({0, rng.randrange(1, total), total}):
            yield wins, total
    big = set()
    for k in range(12, 64):
        for t in (2**k - 1, 2**k, 2**k + 1):
            big.add(t)
    for k in range(4, 19):
        big.add(10**k)
    big.update({2**53 + 3, 2**62 + 2**61, 2**63 - 2, 2**63 - 1})
    for total in sorted(t for t in big if t < 2**63):
        for wins in sorted({0, 1, total // 3, total // 2, rng.randrange(0, total), total - 1,
                            total}):
            yield wins, total


def main():
    table = list(rows())
    out = sys.stdout
    out.write("# WinRate golden table, written by winrate_golden.py: total wins lower upper\n")
    out.write("# rows %d\n" % len(table))
    for wins, total in table:
        low, high = interval(wins, total)
        out.write("%d %d %s %s\n" % (total, wins, bits(low), bits(high)))


if __name__ == "__main__":
    main()
