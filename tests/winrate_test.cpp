#include "arena/winrate.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <sstream>

namespace arena {
namespace {

TEST(WinRate, ZeroTotalIsNeutralWhateverTheWins) {
  for (const std::int64_t wins : {0, 3, -4}) {
    const WinRateResult r = WinRate(wins, 0);
    EXPECT_EQ(r.Wins, 0) << wins;
    EXPECT_EQ(r.Total, 0);
    EXPECT_EQ(r.Rate, 0.5);
    EXPECT_EQ(r.Lower, 0.0);
    EXPECT_EQ(r.Upper, 1.0);
  }
}

// Exact doubles that depend on the order and grouping of the operations.
TEST(WinRate, ExactEnds) {
  struct Case {
    std::int64_t wins, total;
    double lower, upper;
  };
  const double below1 = std::nextafter(1.0, 0.0);  // 1 - 2^-53
  for (const Case c : {
           Case{0, 10, 0.0, NAN},
           Case{10, 10, NAN, 1.0},
           Case{0, 15, 0.0, NAN},     // center - margin is -2^-56: clamped
           Case{19, 19, NAN, 1.0},    // center + margin is 1 + 2^-52: clamped
           Case{0, 1, 0x1p-54, NAN},  // the ends need not enclose the rate
           Case{6, 6, NAN, below1},
       }) {
    const WinRateResult r = WinRate(c.wins, c.total);
    std::ostringstream where;
    where << c.wins << "/" << c.total << std::hexfloat << ": lower " << r.Lower << ", upper "
          << r.Upper;
    if (!std::isnan(c.lower)) {
      EXPECT_EQ(r.Lower, c.lower) << where.str();
    }
    if (!std::isnan(c.upper)) {
      EXPECT_EQ(r.Upper, c.upper) << where.str();
    }
  }
}

TEST(WinRate, ReferenceIntervals) {
  struct Case {
    std::int64_t wins;
    double rate, lower, upper;
  };
  for (const Case c : {Case{0, 0.0, 0.0, 0.28}, Case{5, 0.5, 0.24, 0.76}, Case{7, 0.7, 0.40, 0.89},
                       Case{8, 0.8, 0.49, 0.94}, Case{10, 1.0, 0.72, 1.0}}) {
    const WinRateResult r = WinRate(c.wins, 10);
    EXPECT_EQ(r.Wins, c.wins);
    EXPECT_EQ(r.Total, 10);
    EXPECT_EQ(r.Rate, c.rate);
    EXPECT_NEAR(r.Lower, c.lower, 0.005) << c.wins;
    EXPECT_NEAR(r.Upper, c.upper, 0.005) << c.wins;
  }
  // The gate's bound of 0.4 turns on this: 7 of 10 falls just short of it.
  EXPECT_LT(WinRate(7, 10).Lower, 0.4);
  EXPECT_NEAR(WinRate(7, 10).Lower, 0.397, 0.0005);
  EXPECT_NEAR(WinRate(8, 10).Lower, 0.490, 0.0005);
  EXPECT_NEAR(WinRate(8, 10).Upper, 0.943, 0.0005);
}

TEST(WinRate, EndsEncloseTheRateAtTen) {
  for (std::int64_t wins = 0; wins <= 10; ++wins) {
    const WinRateResult r = WinRate(wins, 10);
    EXPECT_LE(0.0, r.Lower) << wins;
    EXPECT_LE(r.Lower, r.Rate) << wins;
    EXPECT_LE(r.Rate, r.Upper) << wins;
    EXPECT_LE(r.Upper, 1.0) << wins;
  }
}

// Counts outside 0 <= wins <= total: a negative total counts no games, and wins are held
// within 0..total; the summary is then that of the held counts, never NaN.
TEST(WinRate, CountsOutOfRangeAreHeldWithinThem) {
  struct Case {
    std::int64_t wins, total;
    std::int64_t heldWins, heldTotal;
  };
  for (const Case c : {
           Case{-1, 10, 0, 10},
           Case{INT64_MIN, 10, 0, 10},
           Case{11, 10, 10, 10},
           Case{INT64_MAX, 1, 1, 1},
           Case{3, -4, 0, 0},
           Case{-3, -4, 0, 0},
           Case{0, INT64_MIN, 0, 0},
           Case{INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX},
           Case{INT64_MIN, INT64_MAX, 0, INT64_MAX},
       }) {
    const WinRateResult r = WinRate(c.wins, c.total);
    const WinRateResult held = WinRate(c.heldWins, c.heldTotal);
    EXPECT_EQ(r.Wins, held.Wins) << c.wins << "/" << c.total;
    EXPECT_EQ(r.Total, held.Total) << c.wins << "/" << c.total;
    EXPECT_EQ(r.Rate, held.Rate) << c.wins << "/" << c.total;
    EXPECT_EQ(r.Lower, held.Lower) << c.wins << "/" << c.total;
    EXPECT_EQ(r.Upper, held.Upper) << c.wins << "/" << c.total;
    EXPECT_TRUE(0 <= r.Lower && r.Lower <= r.Upper && r.Upper <= 1) << c.wins << "/" << c.total;
    EXPECT_TRUE(0 <= r.Rate && r.Rate <= 1) << c.wins << "/" << c.total;
  }
}

TEST(ComputeFromResult, ExcludesErrors) {
  Result r;
  r.Wins = 7;
  r.Losses = 2;
  r.Draws = 1;
  r.Errors = 5;
  const WinRateResult w = ComputeFromResult(r);
  EXPECT_EQ(w.Total, 10);
  EXPECT_EQ(w.Rate, 0.7);
  EXPECT_EQ(w.Lower, WinRate(7, 10).Lower);

  Result onlyErrors;
  onlyErrors.Errors = 3;
  EXPECT_EQ(ComputeFromResult(onlyErrors).Total, 0);
  EXPECT_EQ(ComputeFromResult(onlyErrors).Rate, 0.5);
}

TEST(ComputeFromResult, TotalBeyondInt64IsHeldAtTheEnd) {
  Result r;
  r.Wins = INT64_MAX;
  r.Losses = INT64_MAX;
  r.Draws = 1;
  EXPECT_EQ(ComputeFromResult(r).Total, INT64_MAX);
  r.Wins = INT64_MIN;
  r.Losses = -1;
  r.Draws = 0;
  EXPECT_EQ(ComputeFromResult(r).Total, 0);  // held at INT64_MIN, then neutral as negative
  // An in-range sum is exact even when a partial sum is not.
  r.Wins = INT64_MAX;
  r.Losses = 1;
  r.Draws = -1;
  EXPECT_EQ(ComputeFromResult(r).Total, INT64_MAX);
}

}  // namespace
}  // namespace arena
