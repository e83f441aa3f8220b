// Every refusal at its exact limit, and the first value past it: the arrays of the grid's
// and the gate's batch calls one entry short and one too many, row widths whose product with
// the batch would wrap, the packed bin conversion at the edges of its range, the payoff
// table's players and the rebuild of a table from forged counts, and the heat map's tie rule.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "arena/gate.hpp"
#include "league/payoff_table.hpp"
#include "mapelites/grid.hpp"
#include "mapelites/heatmap.hpp"

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

std::uint64_t Bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// The bin rule with a library floor: floor(v * size), capped at size - 1, NaN in bin size,
// products at or below -2^63 in bin INT64_MIN.
std::int64_t ReferenceBin(double v, std::int64_t size) {
  const double t = std::floor(v * static_cast<double>(size));
  if (std::isnan(t)) {
    return size;
  }
  if (t <= -0x1p63) {
    return kMin;
  }
  return t < static_cast<double>(size - 1) ? static_cast<std::int64_t>(t) : size - 1;
}

// The four-at-once conversion works on 32-bit integers: sizes up to 2^31 - 1 and products
// above -2^31. On both sides of each edge, and exactly on it, the bins are the rule's.
TEST(PackedBins, TheRuleHoldsOnBothSidesOfTheirRange) {
  const std::int64_t two31 = std::int64_t{1} << 31;
  for (const std::int64_t size : {two31 - 2, two31 - 1, two31, two31 + 1, two31 * 2, kMax}) {
    const mapelites::Grid grid = mapelites::New(size);
    const auto s = static_cast<double>(size);
    std::vector<double> values{1.0,  std::nextafter(1.0, 0.0),  0.5,  0.0,
                               -0.0, std::nextafter(0.0, -1.0), -1.0, -2.0};
    // Products exactly on -2^31 and next to it (the packed form must refuse at -2^31).
    for (const double product : {-0x1p31, -0x1p31 + 1, -0x1p31 - 1, -0x1p31 + 0.5, -0x1p32}) {
      values.push_back(product / s);
    }
    // The cap: products on size - 1 and just below.
    values.push_back((s - 1) / s);
    values.push_back(std::nextafter((s - 1) / s, 0.0));
    for (const double v : values) {
      const std::int64_t want = ReferenceBin(v, size);
      // The value in each lane, with the others in the middle of the grid and out of it.
      for (const double other : {0.5, -3.0, 7.0}) {
        const auto key = grid.BehaviorToCell(v, other, other, v);
        EXPECT_EQ(key[0], want) << "size " << size << " v " << v;
        EXPECT_EQ(key[3], want) << "size " << size << " v " << v;
        EXPECT_EQ(key[1], ReferenceBin(other, size)) << "size " << size << " other " << other;
      }
    }
  }
}

// Add, AddInto and GetMany refuse arrays one entry short or one too many (behaviours: one
// value either way of four a candidate), name the argument, and change nothing.
TEST(GridBatchLimits, ArraysOneShortAndOneTooMany) {
  const std::vector<std::int64_t> ids{1, 2, 3};
  struct Row {
    std::size_t fitness, behaviours, status, value;
    const char* argument;  // the start of the error, or "" for a batch that runs
  };
  const std::vector<Row> rows{
      {3, 12, 3, 3, ""},
      {2, 12, 3, 3, "fitness: 2 values"},
      {4, 12, 3, 3, "fitness: 4 values"},
      {3, 11, 3, 3, "behaviors: 11 values"},
      {3, 13, 3, 3, "behaviors: 13 values"},
      {3, 15, 3, 3, "behaviors: 15 values"},
      {3, 16, 3, 3, "behaviors: 16 values"},
      {3, 12, 2, 3, "status: 2 entries"},
      {3, 12, 4, 3, "status: 4 entries"},
      {3, 12, 3, 2, "value: 2 entries"},
      {3, 12, 3, 4, "value: 4 entries"},
  };
  for (const Row& row : rows) {
    const std::vector<double> fitness(row.fitness, 0.5);
    const std::vector<double> behaviours(row.behaviours, 0.25);
    std::vector<std::int8_t> status(row.status, 9);
    std::vector<double> value(row.value, 9.0);
    mapelites::Grid grid = mapelites::New(4);
    (void)grid.TryPlace(7, 0.1, 0.9, 0.9, 0.9, 0.9);
    const mapelites::Grid before = grid;
    const mapelites::BatchOutcome outcome = grid.AddInto(ids, fitness, behaviours, status, value);
    const std::string& error = outcome.Error;
    EXPECT_EQ(outcome.End == mapelites::BatchEnd::kDone, error.empty());
    const std::string argument = row.argument;
    if (argument.empty()) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(grid.Count(), 2);
      continue;
    }
    EXPECT_EQ(error.rfind(argument, 0), 0U) << error;
    EXPECT_TRUE(grid == before) << argument;
    EXPECT_EQ(status, std::vector<std::int8_t>(row.status, 9)) << argument;
    EXPECT_EQ(value, std::vector<double>(row.value, 9.0)) << argument;
    if (row.status == 3 && row.value == 3) {  // Add has no output arrays of the caller's
      const mapelites::AddResult added = grid.Add(ids, fitness, behaviours);
      EXPECT_EQ(added.Error.rfind(argument, 0), 0U) << added.Error;
      EXPECT_TRUE(added.Status.empty() && added.Value.empty());
      EXPECT_TRUE(grid == before) << argument;
    }
  }
  const mapelites::Grid grid = mapelites::New(4);
  for (const std::size_t length : {std::size_t{0}, std::size_t{4}, std::size_t{8}}) {
    const mapelites::CellsResult got = grid.GetMany(std::vector<double>(length, 0.5));
    EXPECT_EQ(got.Error, "");
    EXPECT_EQ(got.Cells.size(), length / 4);
  }
  for (const std::size_t length : {std::size_t{3}, std::size_t{5}, std::size_t{7}}) {
    const mapelites::CellsResult got = grid.GetMany(std::vector<double>(length, 0.5));
    EXPECT_EQ(got.Error.rfind("behaviors: " + std::to_string(length) + " values", 0), 0U);
    EXPECT_TRUE(got.Cells.empty());
  }
}

// The heat map's value between equal fitness is the first niche's: -0 and +0 compare equal,
// so whichever of them was placed first shows, bit for bit.
TEST(HeatMapLimits, BetweenEqualFitnessTheFirstStays) {
  for (const bool negativeFirst : {true, false}) {
    const double first = negativeFirst ? -0.0 : 0.0;
    const double second = negativeFirst ? 0.0 : -0.0;
    mapelites::Grid grid = mapelites::New(2);
    // Two niches that fold onto the same (x, y) pair: they differ in z.
    (void)grid.TryPlace(1, first, 0.1, 0.1, 0.1, 0.1);
    (void)grid.TryPlace(2, second, 0.1, 0.1, 0.9, 0.1);
    const mapelites::HeatMap map = mapelites::HeatMapOf(grid, 0, 1);
    ASSERT_EQ(map.error, "");
    EXPECT_EQ(Bits(map.best[0]), Bits(first)) << negativeFirst;
  }
}

// A payoff table holds at most 2^24 players: one more is an error, whether asked at
// construction or by a rebuild, and a player count whose square wraps the size type is
// refused, not taken for an empty table.
TEST(TableLimits, PlayersPastTheLimit) {
  constexpr std::int64_t kLimit = league::kMaxPlayers;
  static_assert(kLimit == std::int64_t{1} << 24);
  EXPECT_THROW(league::PayoffTable(kLimit + 1), std::length_error);
  EXPECT_THROW({ const league::PayoffTable huge(kMax); }, std::length_error);
  for (const std::int64_t players : {kLimit + 1, std::int64_t{1} << 32, kMax}) {
    // (2^32)^2 wraps to 0 in 64 bits: the empty arrays would seem to fit.
    const auto [table, status] = league::PayoffTable::FromCounts(players, {});
    EXPECT_EQ(status.Code, league::TableError::LengthMismatch) << players;
    EXPECT_EQ(table.Size(), 0);
  }
}

// The checked construction refuses, with the empty table and a message naming the count, a
// negative count and one past the limit, and makes the table for the counts at its edges.
TEST(TableLimits, CreateRefusesCountsOutsideTheRange) {
  using league::TableError;
  struct Row {
    std::int64_t players;
    TableError code;
    const char* message;
  };
  const Row rows[] = {
      {-1, TableError::InvalidArgument, "n_players is negative (-1)"},
      {std::numeric_limits<std::int64_t>::min(), TableError::InvalidArgument,
       "n_players is negative (-9223372036854775808)"},
      {league::kMaxPlayers + 1, TableError::InvalidArgument,
       "n_players = 16777217 is above 2**24, the most a table holds"},
      {kMax, TableError::InvalidArgument,
       "n_players = 9223372036854775807 is above 2**24, the most a table holds"},
      {0, TableError::None, ""},
      {3, TableError::None, ""},
  };
  for (const Row& row : rows) {
    const auto [table, status] = league::PayoffTable::Create(row.players);
    EXPECT_EQ(status.Code, row.code) << row.players;
    EXPECT_EQ(status.Message, row.message) << row.players;
    EXPECT_EQ(table.Size(), row.code == TableError::None ? row.players : 0) << row.players;
  }
}

// The rebuild from counts a caller forged: each array one element short and one too many,
// counts that do not mirror (wins against losses, draws, the diagonal), and a pair's total
// exactly at the int64 limit (accepted) and one past it (refused). Every refusal gives the
// empty table.
TEST(TableLimits, ForgedCountsAreRefused) {
  using league::TableCounts;
  using league::TableError;
  league::PayoffTable t(3);
  ASSERT_EQ(t.Record(0, 1, 3, 2, 1).Code, TableError::None);
  ASSERT_EQ(t.Record(2, 1, 1, 4).Code, TableError::None);
  const TableCounts good = t.Counts();
  const auto k = [](std::size_t i, std::size_t j) { return i * 3 + j; };
  struct Row {
    const char* what;
    void (*forge)(TableCounts&);
    TableError code;
  };
  const std::vector<Row> rows{
      {"wins one short", [](TableCounts& c) { c.Wins.pop_back(); }, TableError::LengthMismatch},
      {"wins one too many", [](TableCounts& c) { c.Wins.push_back(0); },
       TableError::LengthMismatch},
      {"losses one short", [](TableCounts& c) { c.Losses.pop_back(); }, TableError::LengthMismatch},
      {"losses one too many", [](TableCounts& c) { c.Losses.push_back(0); },
       TableError::LengthMismatch},
      {"draws one short", [](TableCounts& c) { c.Draws.pop_back(); }, TableError::LengthMismatch},
      {"draws one too many", [](TableCounts& c) { c.Draws.push_back(0); },
       TableError::LengthMismatch},
      {"a loss without its win", [](TableCounts& c) { c.Losses[1] += 1; }, TableError::NotMirrored},
      {"draws of a pair that differ", [](TableCounts& c) { c.Draws[1] += 1; },
       TableError::NotMirrored},
      {"wins against itself, mirrored",
       [](TableCounts& c) {
         c.Wins[4] = 2;
         c.Losses[4] = 2;
       },
       TableError::NotMirrored},
      {"draws against itself", [](TableCounts& c) { c.Draws[8] = 1; }, TableError::NotMirrored},
      {"negative, mirrored",
       [](TableCounts& c) {
         c.Wins[2] = -1;
         c.Losses[6] = -1;
       },
       TableError::NegativeCount},
      {"a pair's games one past int64",
       [](TableCounts& c) {
         c.Wins[1] = kMax;
         c.Losses[3] = kMax;
         c.Losses[1] = 1;
         c.Wins[3] = 1;
         c.Draws[1] = c.Draws[3] = 0;
       },
       TableError::Overflow},
  };
  for (const Row& row : rows) {
    TableCounts forged = good;
    row.forge(forged);
    const auto [table, status] = league::PayoffTable::FromCounts(3, forged);
    EXPECT_EQ(status.Code, row.code) << row.what << ": " << status.Message;
    EXPECT_FALSE(status.Message.empty()) << row.what;
    EXPECT_EQ(table.Size(), 0) << row.what;
  }
  // A pair whose games reach int64's maximum exactly is a table.
  TableCounts full = good;
  full.Wins[k(0, 1)] = kMax - 2;
  full.Losses[k(1, 0)] = kMax - 2;
  full.Losses[k(0, 1)] = 1;
  full.Wins[k(1, 0)] = 1;
  full.Draws[k(0, 1)] = full.Draws[k(1, 0)] = 1;
  const auto [table, status] = league::PayoffTable::FromCounts(3, full);
  ASSERT_EQ(status.Code, TableError::None) << status.Message;
  const TableCounts back = table.Counts();
  EXPECT_EQ(back.Wins, full.Wins);
  EXPECT_EQ(back.Losses, full.Losses);
  EXPECT_EQ(back.Draws, full.Draws);
}

// RecordMany refuses five arrays unless all have the same length: each one short and one
// too many, with the table unchanged.
TEST(TableLimits, RecordManyArraysOneShortAndOneTooMany) {
  const std::vector<std::int64_t> i{0, 1}, j{1, 2}, w{1, 1}, l{0, 2}, d{1, 0};
  for (std::size_t which = 0; which < 5; ++which) {
    for (const int change : {-1, +1}) {
      std::vector<std::vector<std::int64_t>> arrays{i, j, w, l, d};
      if (change < 0) {
        arrays[which].pop_back();
      } else {
        arrays[which].push_back(0);
      }
      league::PayoffTable t(3);
      ASSERT_EQ(t.Record(0, 2, 4, 4).Code, league::TableError::None);
      const league::TableCounts before = t.Counts();
      const league::TableStatus s =
          t.RecordMany(arrays[0], arrays[1], arrays[2], arrays[3], arrays[4]);
      EXPECT_EQ(s.Code, league::TableError::LengthMismatch) << which << " " << change;
      const league::TableCounts after = t.Counts();
      EXPECT_EQ(after.Wins, before.Wins);
      EXPECT_EQ(after.Losses, before.Losses);
      EXPECT_EQ(after.Draws, before.Draws);
    }
  }
}

// The gate's batch refuses each array one entry (or one value of a row) short and one too
// many, and row widths whose product with the number of candidates wraps the size type (a
// product that wrapped to 0 would pass empty arrays); it evaluates nothing then.
TEST(GateBatchLimits, ArraysAndRowWidthsAtTheirLimits) {
  const std::vector<std::int64_t> wins{3, 1}, losses{1, 1}, draws{0, 2}, ids{5, 6};
  const std::vector<double> rates{0.6, 0.7, 0.8, 0.5, 0.4, 0.9}, fitness{0.5, 0.7};
  const std::vector<double> behaviours{0.1, 0.2, 0.3, 0.4};
  struct Arrays {
    std::vector<std::int64_t> wins, losses, draws;
    std::vector<double> rates;
    std::size_t opponents;
    std::vector<std::int64_t> ids;
    std::vector<double> fitness, behaviours;
    std::size_t dims;
  };
  const Arrays good{wins, losses, draws, rates, 3, ids, fitness, behaviours, 2};
  struct Row {
    const char* argument;
    void (*spoil)(Arrays&);
  };
  constexpr std::size_t kHalf = (std::numeric_limits<std::size_t>::max() / 2) + 1;  // 2^63
  const std::vector<Row> rows{
      {"losses", [](Arrays& a) { a.losses.pop_back(); }},
      {"losses", [](Arrays& a) { a.losses.push_back(0); }},
      {"draws", [](Arrays& a) { a.draws.pop_back(); }},
      {"draws", [](Arrays& a) { a.draws.push_back(0); }},
      {"win_rates", [](Arrays& a) { a.rates.pop_back(); }},
      {"win_rates", [](Arrays& a) { a.rates.push_back(0.5); }},
      {"program_ids", [](Arrays& a) { a.ids.pop_back(); }},
      {"program_ids", [](Arrays& a) { a.ids.push_back(0); }},
      {"fitness", [](Arrays& a) { a.fitness.pop_back(); }},
      {"fitness", [](Arrays& a) { a.fitness.push_back(0); }},
      {"behaviors", [](Arrays& a) { a.behaviours.pop_back(); }},
      {"behaviors", [](Arrays& a) { a.behaviours.push_back(0); }},
      // Two candidates of 2^63 values a row: 2^64 values, 0 after wrapping.
      {"win_rates",
       [](Arrays& a) {
         a.rates.clear();
         a.opponents = kHalf;
       }},
      {"behaviors",
       [](Arrays& a) {
         a.behaviours.clear();
         a.dims = kHalf;
       }},
      {"win_rates", [](Arrays& a) { a.opponents = 0; }},
      {"behaviors", [](Arrays& a) { a.dims = 0; }},
  };
  for (const Row& row : rows) {
    Arrays a = good;
    row.spoil(a);
    mapelites::Grid grid = mapelites::New(4);
    (void)grid.TryPlace(1, 0.9, 0.1, 0.2, 0.5, 0.5);
    const mapelites::Grid before = grid;
    arena::Gate gate = arena::NewGate(arena::GateConfig{0.5, 0.1}, grid);
    const arena::GateBatch r = gate.EvaluateMany(arena::CandidateBatch{
        a.wins, a.losses, a.draws, a.rates, a.opponents, a.ids, a.fitness, a.behaviours, a.dims});
    EXPECT_EQ(r.Error.rfind(std::string(row.argument) + ": ", 0), 0U) << r.Error;
    EXPECT_TRUE(r.Promoted.empty() && r.Placement.empty() && r.NashValue.empty());
    EXPECT_TRUE(grid == before) << row.argument;
  }
  // The good batch runs, and so does an empty one with any widths.
  mapelites::Grid grid = mapelites::New(4);
  arena::Gate gate = arena::NewGate(arena::GateConfig{0.5, 0.1}, grid);
  EXPECT_EQ(gate.EvaluateMany(arena::CandidateBatch{good.wins, good.losses, good.draws, good.rates,
                                                    3, good.ids, good.fitness, good.behaviours, 2})
                .Error,
            "");
  EXPECT_EQ(
      gate.EvaluateMany(arena::CandidateBatch{{}, {}, {}, {}, kHalf, {}, {}, {}, kHalf}).Error, "");
}

// A cell equals another exactly when every field does: the ProgramID, whether it is
// occupied (an empty niche's zero cell is not program 0's elite of fitness 0), and the
// fitness by its bits (a NaN equals the same NaN, -0 is not +0). A placement likewise by
// each of its four coordinates.
TEST(ValueEquality, EveryFieldCounts) {
  using mapelites::Cell;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Cell base{7, 0.5, true};
  EXPECT_TRUE(base == (Cell{7, 0.5, true}));
  EXPECT_TRUE((Cell{7, nan, true}) == (Cell{7, nan, true}));
  for (const Cell& other :
       {Cell{8, 0.5, true}, Cell{7, 0.25, true}, Cell{7, 0.5, false}, Cell{7, -nan, true}}) {
    EXPECT_FALSE(base == other) << other.ProgramID << " " << other.Fitness << " " << other.Occupied;
  }
  EXPECT_FALSE((Cell{0, 0.0, true}) == Cell{});
  EXPECT_FALSE((Cell{0, -0.0, false}) == Cell{});
  EXPECT_FALSE((Cell{7, nan, true}) == (Cell{7, -nan, true}));
  // An empty niche reads as the zero cell, and a program 0 of fitness 0 is not it.
  mapelites::Grid grid = mapelites::New(2);
  EXPECT_TRUE(grid.Get(0, 0, 0, 0) == Cell{});
  (void)grid.TryPlace(0, 0.0, 0.1, 0.1, 0.1, 0.1);
  EXPECT_FALSE(grid.Get(0, 0, 0, 0) == Cell{});

  using mapelites::Placement;
  const Placement p{1, 2, 3, 4};
  EXPECT_TRUE(p == (Placement{1, 2, 3, 4}));
  for (const Placement& q : {Placement{0, 2, 3, 4}, Placement{1, 0, 3, 4}, Placement{1, 2, 0, 4},
                             Placement{1, 2, 3, 0}}) {
    EXPECT_FALSE(p == q);
  }
}

}  // namespace
