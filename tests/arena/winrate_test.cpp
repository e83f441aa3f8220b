#include "arena/winrate.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <vector>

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

// One row of the golden table: a pair and the bits of its interval's ends.
struct GoldenRow {
  std::int64_t total, wins;
  std::uint64_t lower, upper;
};

// The golden table, written by an independent transcription of the same steps
// (winrate_golden.py beside this file), read to its end: its row count is checked against
// the count in its header.
std::vector<GoldenRow> ReadGoldenTable() {
  std::ifstream in(WINRATE_GOLDEN_PATH);
  EXPECT_TRUE(in) << "cannot read " << WINRATE_GOLDEN_PATH;
  std::string line;
  std::getline(in, line);  // the title
  std::getline(in, line);
  std::istringstream count(line);
  std::string hash;
  std::string word;
  std::size_t want = 0;
  EXPECT_TRUE(count >> hash >> word >> want && hash == "#" && word == "rows") << line;
  std::vector<GoldenRow> rows;
  for (GoldenRow row{}; in >> row.total >> row.wins;) {
    in >> std::hex >> row.lower >> row.upper >> std::dec;
    rows.push_back(row);
  }
  EXPECT_EQ(rows.size(), want) << "the table was not read to its end";
  return rows;
}

// Checks the ends found for each row; reports the first few that differ.
void ExpectGoldenEnds(const std::vector<GoldenRow>& rows, std::span<const double> lower,
                      std::span<const double> upper) {
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto gotLower = std::bit_cast<std::uint64_t>(lower[i]);
    const auto gotUpper = std::bit_cast<std::uint64_t>(upper[i]);
    if ((gotLower != rows[i].lower || gotUpper != rows[i].upper) && ++wrong <= 10) {
      ADD_FAILURE() << rows[i].wins << "/" << rows[i].total << std::hex << ": lower " << gotLower
                    << " want " << rows[i].lower << ", upper " << gotUpper << " want "
                    << rows[i].upper;
    }
  }
  EXPECT_EQ(wrong, 0U) << "rows whose ends differ, of " << rows.size();
}

// The interval's ends bit for bit over a broad sweep, against the golden table.
TEST(WinRate, EndsMatchTheGoldenTableBitForBit) {
  const std::vector<GoldenRow> rows = ReadGoldenTable();
  ASSERT_FALSE(rows.empty());
  std::vector<double> lower;
  std::vector<double> upper;
  for (const GoldenRow& row : rows) {
    const WinRateResult r = WinRate(row.wins, row.total);
    lower.push_back(r.Lower);
    upper.push_back(r.Upper);
  }
  ExpectGoldenEnds(rows, lower, upper);
}

// The same table through the batch, in one call (many blocks, and a last one cut short).
TEST(WinRates, MatchTheGoldenTableBitForBit) {
  const std::vector<GoldenRow> rows = ReadGoldenTable();
  ASSERT_FALSE(rows.empty());
  std::vector<std::int64_t> wins;
  std::vector<std::int64_t> totals;
  for (const GoldenRow& row : rows) {
    wins.push_back(row.wins);
    totals.push_back(row.total);
  }
  std::vector<double> rate(rows.size());
  std::vector<double> lower(rows.size());
  std::vector<double> upper(rows.size());
  ASSERT_EQ(WinRates(wins, totals, rate, lower, upper), rows.size());
  ExpectGoldenEnds(rows, lower, upper);
}

// Every element is WinRate's, bit for bit, for pairs from every part of the int64 range:
// neutral ones (negative, zero and contradictory counts, the extremes) mixed with counted
// ones in one array, so that the selects of one vector see both kinds.
TEST(WinRates, EveryElementIsWinRateBitForBit) {
  std::mt19937_64 gen(7);
  const std::vector<std::int64_t> special = {0,
                                             1,
                                             -1,
                                             2,
                                             10,
                                             19,
                                             INT64_MAX,
                                             INT64_MIN,
                                             INT64_MAX - 1,
                                             INT64_MIN + 1,
                                             std::int64_t{1} << 53,
                                             (std::int64_t{1} << 53) + 1};
  const auto draw = [&]() -> std::int64_t {
    switch (gen() % 4) {
      case 0:
        return special[gen() % special.size()];
      case 1:
        return static_cast<std::int64_t>(gen() % 64);
      case 2:
        return static_cast<std::int64_t>(gen() >> (gen() % 64));
      default:
        return static_cast<std::int64_t>(gen());
    }
  };
  constexpr std::size_t kCount = 20000;
  std::vector<std::int64_t> wins(kCount);
  std::vector<std::int64_t> totals(kCount);
  for (std::size_t i = 0; i < kCount; ++i) {
    totals[i] = draw();
    // Often a consistent pair: wins a fraction of the total.
    wins[i] = (gen() % 2 == 0 && totals[i] > 0)
                  ? static_cast<std::int64_t>(gen() % static_cast<std::uint64_t>(totals[i]))
                  : draw();
  }
  std::vector<double> rate(kCount);
  std::vector<double> lower(kCount);
  std::vector<double> upper(kCount);
  ASSERT_EQ(WinRates(wins, totals, rate, lower, upper), kCount);
  std::size_t wrong = 0;
  std::size_t neutral = 0;
  for (std::size_t i = 0; i < kCount; ++i) {
    const WinRateResult want = WinRate(wins[i], totals[i]);
    neutral += want.Total == 0 ? 1 : 0;
    const bool same =
        std::bit_cast<std::uint64_t>(rate[i]) == std::bit_cast<std::uint64_t>(want.Rate) &&
        std::bit_cast<std::uint64_t>(lower[i]) == std::bit_cast<std::uint64_t>(want.Lower) &&
        std::bit_cast<std::uint64_t>(upper[i]) == std::bit_cast<std::uint64_t>(want.Upper);
    if (!same && ++wrong <= 10) {
      ADD_FAILURE() << wins[i] << "/" << totals[i] << std::hexfloat << ": got " << rate[i] << " "
                    << lower[i] << " " << upper[i] << ", want " << want.Rate << " " << want.Lower
                    << " " << want.Upper;
    }
  }
  EXPECT_EQ(wrong, 0U);
  // Both kinds were drawn in quantity.
  EXPECT_GT(neutral, kCount / 10);
  EXPECT_LT(neutral, kCount - kCount / 10);
}

// The count is the shortest length: nothing past it is read or written.
TEST(WinRates, WritesTheShortestLengthOnly) {
  const std::vector<std::int64_t> wins = {1, 2, 3, 4};
  const std::vector<std::int64_t> totals = {2, 4, 6};
  std::vector<double> rate(5, -7.0);
  std::vector<double> lower(4, -7.0);
  std::vector<double> upper(3, -7.0);
  EXPECT_EQ(WinRates(wins, totals, rate, lower, upper), 3U);
  EXPECT_EQ(rate, (std::vector<double>{0.5, 0.5, 0.5, -7.0, -7.0}));
  EXPECT_EQ(lower[3], -7.0);
  EXPECT_EQ(lower[0], WinRate(1, 2).Lower);
  EXPECT_EQ(WinRates({}, totals, rate, lower, upper), 0U);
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
