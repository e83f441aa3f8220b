/*
 * Checks selectDiverse(pool, n, rng). It sorts the pool in place by RatingMu, strongest first,
 * with NaN ratings last and ties kept in pool order. It then takes n picks spread over that order,
 * computing positions with a double formula. When the pool is smaller than n it instead repeats
 * whole random permutations, and it shuffles the picks with rng. The generator is untouched for an
 * empty pool, and equal seeds give equal selections. A last test checks that printing a BotRecord
 * hides its secret field.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "arena/arena.hpp"
#include "arena/arena_test.hpp"
#include "format/format.hpp"

namespace arena {
namespace {

// How often each BotID occurs in `picked`.
std::map<std::string, int> Occurrences(const std::vector<BotRecord>& picked) {
  std::map<std::string, int> counts;
  for (const BotRecord& bot : picked) {
    ++counts[bot.BotID];
  }
  return counts;
}

// True when RatingMu never rises along the pool, that is, strongest first.
bool SortedStrongestFirst(const std::vector<BotRecord>& pool) {
  return std::is_sorted(pool.begin(), pool.end(), [](const BotRecord& a, const BotRecord& b) {
    return a.RatingMu > b.RatingMu;
  });
}

TEST(SelectDiverse, EmptyPoolLeavesTheGeneratorAlone) {
  prng::Generator rng(42);
  std::vector<BotRecord> pool;
  // An empty pool returns nothing for n of 0, 5 and −1; the next draw matching a fresh seed-42
  // generator shows no value was consumed.
  for (const std::int64_t n : {0, 5, -1}) {
    EXPECT_TRUE(selectDiverse(pool, n, rng).empty());
  }
  prng::Generator fresh(42);
  EXPECT_EQ(rng.Next(), fresh.Next());
}

TEST(SelectDiverse, NoneForZeroOrNegativeN) {
  prng::Generator rng(42);
  for (const std::int64_t n :
       {std::int64_t{0}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::min()}) {
    std::vector<BotRecord> pool = makeBots(4);
    EXPECT_TRUE(selectDiverse(pool, n, rng).empty()) << n;
    // Even with nothing to pick, the pool is left sorted.
    EXPECT_TRUE(SortedStrongestFirst(pool));
  }
}

TEST(SelectDiverse, SpreadsPicksOverTheRatingOrder) {
  prng::Generator rng(42);
  std::vector<BotRecord> pool = makeBots(20);
  const auto picked = selectDiverse(pool, 10, rng);
  ASSERT_EQ(picked.size(), 10U);
  std::map<std::string, int> want;
  for (int i = 1; i < 20; i += 2) {
    want[format::Format("b_%04d", i)] = 1;  // positions 0, 2, ..., 18: the odd bots
  }
  EXPECT_EQ(Occurrences(picked), want);
  EXPECT_TRUE(SortedStrongestFirst(pool));
  // b_0019 leads the sorted pool, so the even sorted positions hold the odd-numbered bots.
  EXPECT_EQ(pool.front().BotID, "b_0019");
}

TEST(SelectDiverse, PoolOfExactlyNUsesTheDoubleFormula) {
  for (std::int64_t m = 1; m <= 21; ++m) {
    prng::Generator rng(42);
    std::vector<BotRecord> pool = makeBots(m);
    const auto counts = Occurrences(selectDiverse(pool, m, rng));
    // From 1 to 21 bots, a pool of exactly n picks every bot once.
    EXPECT_EQ(counts.size(), static_cast<std::size_t>(m)) << m;
  }
  // With 22 bots, (15 / 22) * 22 falls just below 15: sorted position 14 (bot 7) is picked
  // twice and position 15 (bot 6) never.
  prng::Generator rng(42);
  std::vector<BotRecord> pool = makeBots(22);
  const auto picked = selectDiverse(pool, 22, rng);
  ASSERT_EQ(picked.size(), 22U);
  const auto counts = Occurrences(picked);
  EXPECT_EQ(counts.at("b_0007"), 2);
  EXPECT_EQ(counts.count("b_0006"), 0U);
  EXPECT_EQ(counts.size(), 21U);
}

TEST(SelectDiverse, SmallPoolRepeatsInRounds) {
  prng::Generator rng(42);
  std::vector<BotRecord> pool = makeBots(3);
  const auto picked = selectDiverse(pool, 10, rng);
  ASSERT_EQ(picked.size(), 10U);
  std::vector<int> counts;
  for (const auto& [id, count] : Occurrences(picked)) {
    counts.push_back(count);
  }
  std::sort(counts.begin(), counts.end());
  // Three bots and ten picks: permutation rounds of 3 + 3 + 3 plus one more pick give the counts
  // 3, 3 and 4.
  EXPECT_EQ(counts, (std::vector<int>{3, 3, 4}));
}

// The small-pool branch draws exactly as whole rng.Permutation(m) rounds followed by the
// shuffle: the same seed gives the same selection as that reference.
TEST(SelectDiverse, SmallPoolDrawsPermutationRoundsThenShuffles) {
  std::vector<BotRecord> pool = makeBots(4);
  prng::Generator rng(42);
  const auto picked = selectDiverse(pool, 10, rng);  // pool is sorted now

  prng::Generator reference(42);
  std::vector<std::string> want;
  // Rounds of 4 give 4 + 4 + 2 kept indices, the third permutation drawn whole but cut after two,
  // so the generator stays in step with selectDiverse's own draws.
  while (want.size() < 10) {
    for (const std::int64_t p : reference.Permutation(4)) {
      if (want.size() < 10) {
        want.push_back(pool[static_cast<std::size_t>(p)].BotID);
      }
    }
  }
  // The shuffle comes after all rounds on the same generator, matching selectDiverse's order of
  // draws.
  reference.Shuffle(std::span(want));
  std::vector<std::string> got;
  for (const BotRecord& bot : picked) {
    got.push_back(bot.BotID);
  }
  EXPECT_EQ(got, want);
}

TEST(SelectDiverse, SameSeedSameSelectionAndTheOrderIsShuffled) {
  std::vector<BotRecord> a = makeBots(50);
  std::vector<BotRecord> b = makeBots(50);
  prng::Generator ra(7);
  prng::Generator rb(7);
  const auto pa = selectDiverse(a, 25, ra);
  const auto pb = selectDiverse(b, 25, rb);
  std::vector<std::string> ia, ib;
  for (std::size_t i = 0; i < pa.size(); ++i) {
    ia.push_back(pa[i].BotID);
    ib.push_back(pb[i].BotID);
  }
  EXPECT_EQ(ia, ib);
  // The picks, in pick order, are strongest first; the shuffle must have changed that.
  EXPECT_FALSE(SortedStrongestFirst(pa));
}

TEST(SelectDiverse, NaNRatingsSortLastAndTiesKeepPoolOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<BotRecord> pool{{"a", "", "", "", nan}, {"b", "", "", "", 5},   {"c", "", "", "", 7},
                              {"d", "", "", "", 5},   {"e", "", "", "", nan}, {"f", "", "", "", 9}};
  prng::Generator rng(42);
  const auto picked = selectDiverse(pool, 6, rng);
  EXPECT_EQ(picked.size(), 6U);
  std::string order;
  for (const BotRecord& bot : pool) {
    order += bot.BotID;
  }
  // f (9), c (7), then b and d tied at 5 in pool order, then the NaN-rated a and e in pool order.
  EXPECT_EQ(order, "fcbdae");
}

TEST(BotRecord, PrinterRedactsTheSecret) {
  const BotRecord bot{"b_0001", "bot-1", "ws://host:1", "hunter2", 1050};
  std::ostringstream out;
  out << bot;
  // The fourth field's value must be absent from the printed form, with [redacted] in its place
  // and the BotID still shown.
  EXPECT_EQ(out.str().find("hunter2"), std::string::npos);
  EXPECT_NE(out.str().find("[redacted]"), std::string::npos);
  EXPECT_NE(out.str().find("b_0001"), std::string::npos);
}

}  // namespace
}  // namespace arena
