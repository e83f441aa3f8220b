#!/usr/bin/env python3
"""Prints the golden bounded draws of generator_test.cpp: an independent transcription of the
generator (xoshiro256** seeded through SplitMix64) and of its draw below a bound by
rejection, in Python's unbounded integers.

    python3 tests/support/generator_golden.py
"""
M = (1 << 64) - 1


def splitmix64(state):
    state = (state + 0x9E3779B97F4A7C15) & M
    z = state
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M
    return state, z ^ (z >> 31)


def rotl(x, k):
    return ((x << k) | (x >> (64 - k))) & M


class Generator:
    def __init__(self, seed):
        self.s = []
        for _ in range(4):
            seed, v = splitmix64(seed)
            self.s.append(v)

    def next(self):
        s0, s1, s2, s3 = self.s
        result = (rotl((s1 * 5) & M, 7) * 9) & M
        t = (s1 << 17) & M
        s2 ^= s0
        s3 ^= s1
        s1 ^= s2
        s0 ^= s3
        s2 ^= t
        s3 = rotl(s3, 45)
        self.s = [s0, s1, s2, s3]
        return result

    def below(self, bound):
        if bound == 0:
            return 0
        threshold = (2**64 - bound) % bound  # the lowest 2^64 mod bound values are rejected
        while True:
            r = self.next()
            if r >= threshold:
                return r % bound


BOUNDS = [3, 10, 1000003, 3 << 62, (1 << 63) + 1, M]

if __name__ == "__main__":
    g = Generator(42)
    print(" ".join("0x%016x" % g.next() for _ in range(4)))
    for bound in BOUNDS:
        g = Generator(42)
        print("%#x: %s" % (bound, ", ".join("%#x" % g.below(bound) for _ in range(6))))
