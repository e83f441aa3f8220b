/*
 * Checks the two Nash solvers over a list of per-opponent win rates. In every row the value is the
 * minimum rate; ComputeNash spreads the opponent mix evenly over tied minima, while
 * FictitiousPlayNash puts all of it on the first. Both return a view of the caller's list, not a
 * copy. An empty list gives the neutral value 0.5 and an empty mix, whatever the iteration count.
 */
#include "arena/psro.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace arena {
namespace {

using ::testing::ElementsAre;

TEST(Nash, EmptyListFromBothOperations) {
  const std::vector<double> none;
  for (const NashResult& r :
       {ComputeNash(none), FictitiousPlayNash(none, 0), FictitiousPlayNash(none, 50)}) {
    EXPECT_EQ(r.NashValue, 0.5);
    EXPECT_TRUE(r.OpponentMix.empty());
    EXPECT_TRUE(r.WinRatePerOpponent.empty());
  }
}

TEST(Nash, KnownAnswers) {
  struct Case {
    std::vector<double> rates;
    double value;
    std::vector<double> exactMix, playMix;
  };
  const double third = 1.0 / 3.0;
  const std::vector<Case> cases{
      {{0.7}, 0.7, {1}, {1}},
      {{0.8, 0.3, 0.6}, 0.3, {0, 1, 0}, {0, 1, 0}},
      {{0.2, 0.8, 0.2}, 0.2, {0.5, 0, 0.5}, {1, 0, 0}},
      {{0.5, 0.5, 0.5}, 0.5, {third, third, third}, {1, 0, 0}},
  };
  for (const Case& c : cases) {
    const NashResult exact = ComputeNash(c.rates);
    EXPECT_EQ(exact.NashValue, c.value);
    EXPECT_EQ(exact.OpponentMix, c.exactMix);
    const NashResult play = FictitiousPlayNash(c.rates, 10000);
    EXPECT_EQ(play.NashValue, c.value);
    EXPECT_EQ(play.OpponentMix, c.playMix);
  }
}

TEST(Nash, ResultViewsTheCallersList) {
  const std::vector<double> rates{0.4, 0.9};
  // Because the result only views the list, rates must outlive any result that reads it.
  EXPECT_EQ(ComputeNash(rates).WinRatePerOpponent.data(), rates.data());
  EXPECT_EQ(ComputeNash(rates).WinRatePerOpponent.size(), 2U);
  EXPECT_EQ(FictitiousPlayNash(rates, 3).WinRatePerOpponent.data(), rates.data());
}

TEST(Nash, NaNEntries) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> nanFirst{nan, 0.3, 0.6};
  // With NaN as entry 0 the exact value is NaN and the mix all zero; a NaN later in the list is
  // passed over, and the minimum 0.3 at entry 2 is found.
  const NashResult a = ComputeNash(nanFirst);
  EXPECT_TRUE(std::isnan(a.NashValue));
  EXPECT_THAT(a.OpponentMix, ElementsAre(0, 0, 0));

  const std::vector<double> nanLater{0.6, nan, 0.3};
  const NashResult b = ComputeNash(nanLater);
  EXPECT_EQ(b.NashValue, 0.3);
  EXPECT_THAT(b.OpponentMix, ElementsAre(0, 0, 1));

  // Fictitious play: a NaN entry 0 answers every round; any NaN makes the value NaN.
  const NashResult c = FictitiousPlayNash(nanFirst, 10);
  EXPECT_THAT(c.OpponentMix, ElementsAre(1, 0, 0));
  EXPECT_TRUE(std::isnan(c.NashValue));
  const NashResult d = FictitiousPlayNash(nanLater, 10);
  EXPECT_THAT(d.OpponentMix, ElementsAre(0, 0, 1));
  EXPECT_TRUE(std::isnan(d.NashValue));
}

TEST(FictitiousPlay, InfiniteEntryOfWeightZeroGivesNaN) {
  const std::vector<double> rates{0.3, std::numeric_limits<double>::infinity()};
  // The infinite entry gets mix weight 0, and 0 × ∞ is NaN in IEEE arithmetic, so fictitious
  // play's value is NaN while ComputeNash still returns the minimum, 0.3.
  EXPECT_TRUE(std::isnan(FictitiousPlayNash(rates, 5).NashValue));
  EXPECT_EQ(ComputeNash(rates).NashValue, 0.3);
}

TEST(FictitiousPlay, NonPositiveIterationsMeanAThousandRounds) {
  const std::vector<double> rates{0.25, 0.75};
  for (const std::int64_t iterations : {0, -5}) {
    // Iteration counts of 0 and −5 both run as 1000 rounds, so the mix equals an explicit
    // 1000-round run.
    const NashResult r = FictitiousPlayNash(rates, iterations);
    EXPECT_EQ(r.OpponentMix, FictitiousPlayNash(rates, 1000).OpponentMix);
    EXPECT_EQ(r.NashValue, 0.25);
  }
}

}  // namespace
}  // namespace arena
