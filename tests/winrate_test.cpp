#include "arena/winrate.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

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

// The interval's ends bit for bit over a broad sweep, against a table that an independent
// transcription of the same steps wrote (winrate_golden.py beside this file).
TEST(WinRate, EndsMatchTheGoldenTableBitForBit) {
  std::ifstream in(WINRATE_GOLDEN_PATH);
  ASSERT_TRUE(in) << "cannot read " << WINRATE_GOLDEN_PATH;
  std::string line;
  std::getline(in, line);  // the title
  std::getline(in, line);
  std::istringstream count(line);
  std::string hash;
  std::string word;
  std::size_t want = 0;
  ASSERT_TRUE(count >> hash >> word >> want && hash == "#" && word == "rows") << line;
  std::size_t rows = 0;
  std::size_t wrong = 0;
  for (std::int64_t total = 0, wins = 0; in >> total >> wins;) {
    std::uint64_t lower = 0;
    std::uint64_t upper = 0;
    in >> std::hex >> lower >> upper >> std::dec;
    ++rows;
    const WinRateResult r = WinRate(wins, total);
    const auto gotLower = std::bit_cast<std::uint64_t>(r.Lower);
    const auto gotUpper = std::bit_cast<std::uint64_t>(r.Upper);
    if (gotLower != lower || gotUpper != upper) {
      if (++wrong <= 10) {  // the first few are enough to see the pattern
        ADD_FAILURE() << wins << "/" << total << std::hex << ": lower " << gotLower << " want "
                      << lower << ", upper " << gotUpper << " want " << upper;
      }
    }
  }
  EXPECT_EQ(rows, want) << "the table was not read to its end";
  EXPECT_EQ(wrong, 0U) << "rows whose ends differ, of " << rows;
}

// A record that contradicts itself (wins below 0 or above a positive total) or counts no
// games (total 0 or below) carries no evidence: the neutral summary, with no games counted.
TEST(WinRate, CountsThatCarryNoEvidenceGiveTheNeutralSummary) {
  struct Case {
    std::int64_t wins, total;
  };
  for (const Case c : {
           Case{-1, 10},
           Case{INT64_MIN, 10},
           Case{11, 10},
           Case{2, 1},
           Case{INT64_MAX, 1},
           Case{INT64_MIN, INT64_MAX},
           Case{3, -4},
           Case{-3, -4},
           Case{0, INT64_MIN},
       }) {
    SCOPED_TRACE(testing::Message() << c.wins << "/" << c.total);
    const WinRateResult r = WinRate(c.wins, c.total);
    EXPECT_EQ(r.Wins, 0);
    EXPECT_EQ(r.Total, 0);
    EXPECT_EQ(r.Rate, 0.5);
    EXPECT_EQ(r.Lower, 0.0);
    EXPECT_EQ(r.Upper, 1.0);
  }
  // The ends of the range itself are consistent and keep their counts.
  for (const Case c : {Case{0, 1}, Case{1, 1}, Case{0, INT64_MAX}, Case{INT64_MAX, INT64_MAX}}) {
    SCOPED_TRACE(testing::Message() << c.wins << "/" << c.total);
    const WinRateResult r = WinRate(c.wins, c.total);
    EXPECT_EQ(r.Wins, c.wins);
    EXPECT_EQ(r.Total, c.total);
    EXPECT_TRUE(0 <= r.Lower && r.Lower <= r.Upper && r.Upper <= 1);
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

// Negative counts, or a sum that leaves the int64 range, give the neutral summary; a sum
// that fits is exact, however large.
TEST(ComputeFromResult, InconsistentRecordsGiveTheNeutralSummary) {
  constexpr std::int64_t k62 = std::int64_t{1} << 62;
  struct Case {
    std::int64_t wins, losses, draws;
    [[nodiscard]] Result Record() const {
      Result r;
      r.Wins = wins;
      r.Losses = losses;
      r.Draws = draws;
      return r;
    }
  };
  for (const Case c : {
           Case{13, -3, 0},
           Case{3, -1, 5},  // the sum alone looks consistent
           Case{5, 0, -1},
           Case{3, 5, -1},  // only the draws are wrong, and the sum still exceeds the wins
           Case{-1, 4, 4},
           Case{INT64_MIN, 0, 0},
           Case{k62, k62, k62},
           Case{INT64_MAX, 1, 0},
           Case{0, INT64_MAX, 1},
           Case{INT64_MAX, INT64_MAX, INT64_MAX},
       }) {
    SCOPED_TRACE(testing::Message() << c.wins << " " << c.losses << " " << c.draws);
    const WinRateResult w = ComputeFromResult(c.Record());
    EXPECT_EQ(w.Wins, 0);
    EXPECT_EQ(w.Total, 0);
    EXPECT_EQ(w.Rate, 0.5);
    EXPECT_EQ(w.Lower, 0.0);
    EXPECT_EQ(w.Upper, 1.0);
  }
  for (const Case c : {Case{INT64_MAX - 2, 1, 1}, Case{k62, k62 - 1, 0}, Case{k62 - 1, 1, k62 - 1},
                       Case{0, 0, INT64_MAX}}) {
    SCOPED_TRACE(testing::Message() << c.wins << " " << c.losses << " " << c.draws);
    const WinRateResult w = ComputeFromResult(c.Record());
    const WinRateResult want = WinRate(c.wins, INT64_MAX);
    EXPECT_EQ(w.Wins, c.wins);
    EXPECT_EQ(w.Total, INT64_MAX);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(w.Lower), std::bit_cast<std::uint64_t>(want.Lower));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(w.Upper), std::bit_cast<std::uint64_t>(want.Upper));
  }
}

}  // namespace
}  // namespace arena
