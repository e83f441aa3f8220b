#include "prng/generator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <numeric>
#include <span>
#include <string>
#include <vector>

namespace prng {
namespace {

// Pinned: a change here changes every seeded selection, on every platform.
TEST(Generator, FirstOutputsForSeed42) {
  Generator g(42);
  EXPECT_EQ(g.Next(), 0x15780b2e0c2ec716ULL);
  EXPECT_EQ(g.Next(), 0x6104d9866d113a7eULL);
  EXPECT_EQ(g.Next(), 0xae17533239e499a1ULL);
  EXPECT_EQ(g.Next(), 0xecb8ad4703b360a1ULL);
  Generator h(42);
  EXPECT_EQ(h.Permutation(10), (std::vector<std::int64_t>{7, 3, 8, 9, 5, 6, 4, 1, 0, 2}));
}

TEST(Generator, DifferentSeedsDiffer) {
  Generator a(1);
  Generator b(2);
  EXPECT_NE(a.Next(), b.Next());
}

TEST(Generator, BelowStaysInRange) {
  Generator g(3);
  EXPECT_EQ(g.Below(0), 0U);
  EXPECT_EQ(g.Below(1), 0U);
  for (int i = 0; i < 1000; ++i) {
    EXPECT_LT(g.Below(7), 7U);
  }
  const std::uint64_t big = (std::uint64_t{1} << 63) + 1;  // the worst case for rejection
  for (int i = 0; i < 100; ++i) {
    EXPECT_LT(g.Below(big), big);
  }
}

// Draws below bounds that are not powers of two, from seed 42, as generator_golden.py (an
// independent transcription) computes them. The first draws for 3 * 2^62 and 2^63 + 1 fall
// in the rejected range, so these pin the rejection step as well as the reduction.
TEST(Generator, BelowGivesTheGoldenDraws) {
  struct Case {
    std::uint64_t bound;
    std::array<std::uint64_t, 6> draws;
  };
  const std::vector<Case> cases{
      {3, {0x0, 0x0, 0x2, 0x2, 0x1, 0x0}},
      {10, {0x2, 0x2, 0x9, 0x3, 0x6, 0x4}},
      {1000003, {0x2e042, 0x5d67a, 0x2a496, 0x4cbf2, 0xa70b, 0xcdcd}},
      {0xc000000000000000,
       {0x6104d9866d113a7e, 0xae17533239e499a1, 0x2cb8ad4703b360a1, 0x3de6dc7fe2ec5e64,
        0x050da53101795238, 0xb82154855a65ddb2}},
      {0x8000000000000001,
       {0x2e17533239e499a0, 0x6cb8ad4703b360a0, 0x7de6dc7fe2ec5e63, 0x450da53101795237,
        0x382154855a65ddb1, 0x599a2743ebe60086}},
      {0xffffffffffffffff,
       {0x15780b2e0c2ec716, 0x6104d9866d113a7e, 0xae17533239e499a1, 0xecb8ad4703b360a1,
        0xfde6dc7fe2ec5e64, 0xc50da53101795238}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "bound " << c.bound);
    Generator g(42);
    std::array<std::uint64_t, 6> got{};
    for (std::uint64_t& v : got) {
      v = g.Below(c.bound);
    }
    EXPECT_EQ(got, c.draws);
  }
}

// Below 3 * 2^62 every third of the range is equally likely. Without the rejection step
// (plain r % bound) the lowest third would take half the draws: 2^62 of the 2^64 values of r
// land on each of the upper two thirds, twice as many on the lowest.
TEST(Generator, BelowIsUniformOverALargeBound) {
  constexpr std::uint64_t kThird = std::uint64_t{1} << 62;
  constexpr int kDraws = 6000;  // one count's standard deviation is about 37
  Generator g(7);
  std::array<int, 3> thirds{};
  for (int i = 0; i < kDraws; ++i) {
    const std::uint64_t v = g.Below(3 * kThird);
    ASSERT_LT(v, 3 * kThird);
    ++thirds.at(static_cast<std::size_t>(v / kThird));
  }
  for (const int count : thirds) {
    EXPECT_NEAR(count, kDraws / 3.0, 150);  // four standard deviations
  }
}

TEST(Generator, PermutationIsAPermutation) {
  Generator g(5);
  EXPECT_TRUE(g.Permutation(0).empty());
  EXPECT_TRUE(g.Permutation(-3).empty());
  std::vector<std::int64_t> p = g.Permutation(1000);
  std::sort(p.begin(), p.end());
  std::vector<std::int64_t> want(1000);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(p, want);
}

// All 6 orders of 3 items are equally likely: 60000 draws, each order within 5% of 10000
// (the standard deviation of one count is about 91).
TEST(Generator, PermutationsAndShufflesAreUniform) {
  Generator g(11);
  std::map<std::vector<std::int64_t>, int> perms;
  std::map<std::array<int, 3>, int> shuffles;
  for (int i = 0; i < 60000; ++i) {
    ++perms[g.Permutation(3)];
    std::array<int, 3> items{0, 1, 2};
    g.Shuffle(std::span(items));
    ++shuffles[items];
  }
  ASSERT_EQ(perms.size(), 6U);
  ASSERT_EQ(shuffles.size(), 6U);
  for (const auto& [order, count] : perms) {
    EXPECT_NEAR(count, 10000, 500);
  }
  for (const auto& [order, count] : shuffles) {
    EXPECT_NEAR(count, 10000, 500);
  }
}

// The shuffle of a span makes the same draws and the same swaps as the shuffle by swap
// calls, for every length, and leaves the generator where that one does; seed 42 over 0..9
// is pinned, so that a change of the draws shows.
TEST(Generator, SpanShuffleMakesTheSameDrawsAsSwaps) {
  for (std::size_t n = 0; n <= 40; ++n) {
    std::vector<std::string> bySpan(n);
    for (std::size_t i = 0; i < n; ++i) {
      bySpan[i] = std::to_string(i);
    }
    std::vector<std::string> bySwaps = bySpan;
    Generator a(7 + n);
    Generator b(7 + n);
    a.Shuffle(std::span(bySpan));
    b.Shuffle(static_cast<std::int64_t>(n), [&bySwaps](std::int64_t i, std::int64_t j) {
      std::swap(bySwaps[static_cast<std::size_t>(i)], bySwaps[static_cast<std::size_t>(j)]);
    });
    EXPECT_EQ(bySpan, bySwaps) << n;
    EXPECT_EQ(a.Next(), b.Next()) << n;
  }
  std::array<int, 10> items{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  Generator g(42);
  g.Shuffle(std::span(items));
  EXPECT_EQ(items, (std::array<int, 10>{7, 3, 8, 9, 5, 6, 4, 1, 0, 2}));
}

TEST(Generator, ShuffleOfNothingDrawsNothing) {
  Generator g(9);
  Generator untouched(9);
  int swaps = 0;
  g.Shuffle(1, [&swaps](std::int64_t, std::int64_t) { ++swaps; });
  g.Shuffle(0, [&swaps](std::int64_t, std::int64_t) { ++swaps; });
  g.Shuffle(-4, [&swaps](std::int64_t, std::int64_t) { ++swaps; });
  EXPECT_EQ(swaps, 0);
  EXPECT_EQ(g.Next(), untouched.Next());
}

}  // namespace
}  // namespace prng
