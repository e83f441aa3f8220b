// Evidence per elite: the rules that weigh it at each boundary, re-evaluation's exact merge,
// the byte versions that carry it, and that a grid without evidence is today's bit for bit.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "grid_builders.hpp"
#include "mapelites/grid.hpp"
#include "prng/generator.hpp"

namespace mapelites {
namespace {

using testing::kNaN;

// A double in [0, 1) from the generator's top 53 bits.
double Unit(prng::Generator& rng) { return static_cast<double>(rng.Next() >> 11U) * 0x1p-53; }

Grid Ruled(Rule rule, double confidence = 0.95) {
  BoxedResult made = New(4, RuleOptions{rule, confidence});
  EXPECT_TRUE(made.grid.has_value()) << made.error;
  return std::move(*made.grid);
}

// Offers (id, mean, count, variance) to niche [1,1,1,1] of a grid of 4 bins.
OfferResult OfferAt(Grid& grid, std::int64_t id, double mean, std::int64_t count, double variance) {
  auto [offer, error] = grid.TryPlace(id, mean, Evidence{count, variance}, 0.3, 0.3, 0.3, 0.3);
  EXPECT_EQ(error, "");
  return offer;
}

// Each row: an incumbent, a challenger, and what the rule does with it (and for
// kNeedsEvaluations how many more evaluations it wants).
struct RuleCase {
  const char* what;
  Rule rule;
  double mean0;
  std::int64_t count0;
  double var0;
  double mean1;
  std::int64_t count1;
  double var1;
  PlaceStatus want;
  std::int64_t needed;
};

TEST(GridEvidence, EachRuleAtItsBoundaries) {
  const std::vector<RuleCase> cases = {
      // "adaptive": a better mean must have as many evaluations as the elite.
      {"adaptive: fewer evaluations", Rule::kAdaptive, 0.7, 100, kNaN, 1.0, 3, kNaN,
       PlaceStatus::kNeedsEvaluations, 97},
      {"adaptive: equal counts, better mean", Rule::kAdaptive, 0.7, 5, kNaN, 0.8, 5, kNaN,
       PlaceStatus::kImproved, 0},
      {"adaptive: equal counts, equal means", Rule::kAdaptive, 0.7, 5, kNaN, 0.7, 5, kNaN,
       PlaceStatus::kNotPlaced, 0},
      {"adaptive: more evaluations, worse mean", Rule::kAdaptive, 0.7, 5, kNaN, 0.6, 50, kNaN,
       PlaceStatus::kNotPlaced, 0},
      {"adaptive: count 1 against count 1", Rule::kAdaptive, 0.5, 1, kNaN, 0.6, 1, kNaN,
       PlaceStatus::kImproved, 0},
      {"adaptive: one short", Rule::kAdaptive, 0.5, 2, kNaN, 0.6, 1, kNaN,
       PlaceStatus::kNeedsEvaluations, 1},
      // "confidence": the lower bounds decide, not the means.
      {"confidence: 3 of 3 against 70 of 100 (Wilson)", Rule::kConfidence, 0.7, 100, kNaN, 1.0, 3,
       kNaN, PlaceStatus::kNotPlaced, 0},
      {"confidence: a worse mean on far more games", Rule::kConfidence, 0.9, 2, kNaN, 0.8, 1000,
       kNaN, PlaceStatus::kImproved, 0},
      {"confidence: equal evidence is a tie", Rule::kConfidence, 0.6, 10, kNaN, 0.6, 10, kNaN,
       PlaceStatus::kNotPlaced, 0},
      {"confidence: a variance gives the normal bound", Rule::kConfidence, 0.6, 10, 0.25, 0.6, 10,
       0.01, PlaceStatus::kImproved, 0},
      {"confidence: no variance outside [0, 1] has no bound", Rule::kConfidence, 5.0, 10, 1.0, 50.0,
       10, kNaN, PlaceStatus::kNotPlaced, 0},
      {"confidence: any bound beats none", Rule::kConfidence, 50.0, 10, kNaN, 5.0, 2, 1.0,
       PlaceStatus::kImproved, 0},
      {"confidence: zero variance is the mean", Rule::kConfidence, 0.5, 4, 0.0, 0.50000001, 2, 0.0,
       PlaceStatus::kImproved, 0},
      // "fitness": the counts are carried and ignored.
      {"fitness: fewer evaluations still win", Rule::kFitness, 0.7, 100, kNaN, 0.71, 1, kNaN,
       PlaceStatus::kImproved, 0},
      {"fitness: a tie keeps the elite", Rule::kFitness, 0.7, 1, kNaN, 0.7, 100, kNaN,
       PlaceStatus::kNotPlaced, 0},
  };
  for (const RuleCase& c : cases) {
    Grid grid = Ruled(c.rule);
    EXPECT_EQ(OfferAt(grid, 1, c.mean0, c.count0, c.var0).Status, PlaceStatus::kNewNiche);
    const Cell before = grid.Get(1, 1, 1, 1);
    const OfferResult offer = OfferAt(grid, 2, c.mean1, c.count1, c.var1);
    EXPECT_EQ(offer.Status, c.want) << c.what;
    EXPECT_EQ(offer.Met, before) << c.what;
    const Cell after = grid.Get(1, 1, 1, 1);
    EXPECT_EQ(after.ProgramID, c.want == PlaceStatus::kImproved ? 2 : 1) << c.what;
    EXPECT_EQ(after.Count, c.want == PlaceStatus::kImproved ? c.count1 : c.count0) << c.what;

    // The batch call says the same, with the evaluations it wants.
    Grid batch = Ruled(c.rule);
    const std::vector<std::int64_t> ids{1, 2};
    const std::vector<double> fitness{c.mean0, c.mean1};
    const std::vector<double> rows(8, 0.3);
    const std::vector<std::int64_t> counts{c.count0, c.count1};
    const std::vector<double> variances{c.var0, c.var1};
    std::vector<std::int8_t> status(2);
    std::vector<double> value(2);
    std::vector<std::int64_t> needed(2, -1);
    const BatchOutcome r =
        batch.AddInto(ids, fitness, rows, counts, variances, status, value, needed);
    ASSERT_EQ(r.End, BatchEnd::kDone) << c.what << ": " << r.Error;
    EXPECT_EQ(status[1], static_cast<std::int8_t>(c.want)) << c.what;
    EXPECT_EQ(needed[1], c.needed) << c.what;
    EXPECT_EQ(value[1], c.mean1 - c.mean0) << c.what;
    EXPECT_TRUE(batch == grid) << c.what;
  }
}

TEST(GridEvidence, BoundsAreTheDocumentedOnes) {
  const double z = ZOfConfidence(0.95);
  EXPECT_NEAR(z, 1.959963984540054, 1e-15);
  EXPECT_NEAR(ZOfConfidence(0.5), 0.6744897501960817, 1e-15);
  // Wilson on 7 of 10, with z: the arena's interval at z = 1.96 is 0.3968; at 1.95996, a hair
  // above.
  EXPECT_NEAR(LowerBound(0.7, 10, kNaN, 1.96), 0.396774, 1e-6);
  EXPECT_NEAR(LowerBound(0.6, 16, 0.04, z), 0.6 - z * 0.05, 1e-15);
  EXPECT_EQ(LowerBound(2.0, 16, kNaN, z), -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(LowerBound(kNaN, 16, 0.1, z)));
}

TEST(GridEvidence, RefusedEvidenceAndOptionsNameTheirArgument) {
  EXPECT_NE(CheckEvidence({0, kNaN}, 3).find("count: row 3 is 0"), std::string::npos);
  EXPECT_NE(CheckEvidence({2, -1.0}, 1).find("variance: row 1 is -1"), std::string::npos);
  EXPECT_NE(CheckEvidence({2, std::numeric_limits<double>::infinity()}, 0).find("variance"),
            std::string::npos);
  EXPECT_NE(CheckEvidence({1, 0.0}, 0).find("for a count of 1"), std::string::npos);
  EXPECT_EQ(CheckEvidence({1, kNaN}, 0), "");
  EXPECT_NE(New(4, {Rule::kConfidence, 1.0}).error.find("confidence: 1"), std::string::npos);
  EXPECT_NE(New(4, {static_cast<Rule>(7), 0.5}).error.find("rule: 7"), std::string::npos);

  // A refused batch changes nothing.
  Grid grid = Ruled(Rule::kAdaptive);
  const Grid before = grid;
  const std::vector<std::int64_t> ids{1, 2};
  const std::vector<double> fitness{0.5, 0.6};
  const std::vector<double> rows(8, 0.3);
  const std::vector<std::int64_t> counts{3, 0};
  std::vector<std::int8_t> status(2);
  std::vector<double> value(2);
  std::vector<std::int64_t> needed(2);
  const BatchOutcome r = grid.AddInto(ids, fitness, rows, counts, {}, status, value, needed);
  EXPECT_EQ(r.End, BatchEnd::kRefused);
  EXPECT_NE(r.Error.find("count: row 1 is 0"), std::string::npos) << r.Error;
  EXPECT_TRUE(grid == before);
}

// A stream's statuses, values and grid (bytes included) as today's AddInto gives them.
TEST(GridEvidence, FitnessRuleWithUnitCountsIsTodaysGridBitForBit) {
  prng::Generator rng(20260);
  const std::size_t n = 5000;
  std::vector<std::int64_t> ids(n);
  std::vector<double> fitness(n);
  std::vector<double> rows(4 * n);
  for (std::size_t i = 0; i < n; ++i) {
    ids[i] = static_cast<std::int64_t>(i);
    fitness[i] = std::floor(Unit(rng) * 64) / 64;  // ties too
    for (std::size_t d = 0; d < 4; ++d) {
      rows[4 * i + d] = Unit(rng) * 1.2 - 0.1;  // outside niches too
    }
  }
  Grid today = New(5);
  std::vector<std::int8_t> status0(n);
  std::vector<double> value0(n);
  ASSERT_EQ(today.AddInto(ids, fitness, rows, status0, value0).End, BatchEnd::kDone);

  Grid ruled = *New(5, RuleOptions{}).grid;
  const std::vector<std::int64_t> ones(n, 1);
  std::vector<std::int8_t> status1(n);
  std::vector<double> value1(n);
  std::vector<std::int64_t> needed(n, -1);
  ASSERT_EQ(ruled.AddInto(ids, fitness, rows, ones, {}, status1, value1, needed).End,
            BatchEnd::kDone);
  EXPECT_EQ(status0, status1);
  for (std::size_t i = 0; i < n; ++i) {
    ASSERT_EQ(std::bit_cast<std::uint64_t>(value0[i]), std::bit_cast<std::uint64_t>(value1[i]));
    ASSERT_EQ(needed[i], 0);
  }
  EXPECT_TRUE(today == ruled);
  const std::string bytes = Serialize(ruled);
  EXPECT_EQ(bytes, Serialize(today));
  EXPECT_EQ(bytes.substr(8, 4), std::string("\1\0\0\0", 4));  // version 1: no evidence written
}

// Samples of one program's evaluations, summarised in chunks and merged in order.
struct Chunk {
  std::int64_t count;
  double mean;
  double variance;
};

Chunk Summary(const std::vector<double>& xs, std::size_t from, std::size_t to) {
  const auto n = static_cast<double>(to - from);
  double mean = 0;
  for (std::size_t i = from; i < to; ++i) {
    mean += xs[i];
  }
  mean /= n;
  double m2 = 0;
  for (std::size_t i = from; i < to; ++i) {
    m2 += (xs[i] - mean) * (xs[i] - mean);
  }
  return {static_cast<std::int64_t>(to - from), mean, to - from == 1 ? kNaN : m2 / (n - 1)};
}

TEST(GridEvidence, ReevaluateMergesExactlyWhateverTheSplit) {
  prng::Generator rng(7);
  std::vector<double> xs(240);
  for (double& x : xs) {
    x = Unit(rng) * 3 - 1;
  }
  const Chunk all = Summary(xs, 0, xs.size());
  std::vector<std::string> seen;
  for (const std::vector<std::size_t>& cuts : std::vector<std::vector<std::size_t>>{
           {1, 2, 3, 240}, {120, 240}, {7, 100, 101, 239, 240}, {5, 10, 15, 20, 240}}) {
    const Chunk first = Summary(xs, 0, cuts[0]);
    Grid grid = Ruled(Rule::kAdaptive);
    ASSERT_EQ(OfferAt(grid, 9, first.mean, first.count, first.variance).Status,
              PlaceStatus::kNewNiche);
    // The rest as rows of one call, and again one call a row: the same doubles.
    std::vector<std::int64_t> ids;
    std::vector<double> means;
    std::vector<std::int64_t> counts;
    std::vector<double> variances;
    for (std::size_t k = 1; k < cuts.size(); ++k) {
      const Chunk c = Summary(xs, cuts[k - 1], cuts[k]);
      ids.push_back(9);
      means.push_back(c.mean);
      counts.push_back(c.count);
      variances.push_back(c.variance);
    }
    Grid split = grid;
    const ReevaluateResult r = grid.Reevaluate(ids, means, counts, variances);
    ASSERT_EQ(r.Error, "");
    for (std::size_t k = 0; k < ids.size(); ++k) {
      const ReevaluateResult one =
          split.Reevaluate({&ids[k], 1}, {&means[k], 1}, {&counts[k], 1}, {&variances[k], 1});
      ASSERT_EQ(one.Found, std::vector<std::uint8_t>{1});
    }
    EXPECT_TRUE(grid == split);
    const Cell cell = grid.Get(1, 1, 1, 1);
    EXPECT_EQ(cell.Count, 240);
    EXPECT_EQ(r.Count.back(), 240);
    EXPECT_EQ(r.Fitness.back(), cell.Fitness);
    EXPECT_NEAR(cell.Fitness, all.mean, 1e-12 * std::abs(all.mean));
    EXPECT_NEAR(cell.Variance, all.variance, 1e-12 * all.variance);
  }
}

TEST(GridEvidence, ReevaluateOfAStrangerChangesNothingAndRefusalsUndo) {
  Grid grid = Ruled(Rule::kFitness);
  ASSERT_EQ(OfferAt(grid, 4, 0.5, 1, kNaN).Status, PlaceStatus::kNewNiche);
  const Grid before = grid;
  const std::vector<std::int64_t> ids{5, 4};
  const std::vector<double> means{0.9, 0.7};
  ReevaluateResult r = grid.Reevaluate(ids, means, {}, {});
  ASSERT_EQ(r.Error, "");
  EXPECT_EQ(r.Found, (std::vector<std::uint8_t>{0, 1}));
  EXPECT_TRUE(std::isnan(r.Fitness[0]));
  EXPECT_EQ(r.Count, (std::vector<std::int64_t>{0, 2}));
  EXPECT_EQ(r.Fitness[1], 0.6);
  const Cell cell = grid.Get(1, 1, 1, 1);
  EXPECT_EQ(cell.Count, 2);
  EXPECT_NEAR(cell.Variance, 0.02, 1e-15);

  // A row that would pass INT64_MAX is refused with the earlier rows undone; so is a stop.
  grid = before;
  const std::vector<std::int64_t> big{1, std::numeric_limits<std::int64_t>::max() - 1};
  r = grid.Reevaluate({ids.data() + 1, 1}, {means.data(), 1}, {big.data() + 1, 1}, {});
  EXPECT_EQ(r.Error, "");
  r = grid.Reevaluate(std::vector<std::int64_t>{4, 4}, means, big, {});
  EXPECT_NE(r.Error.find("past 2^63 - 1"), std::string::npos) << r.Error;
  EXPECT_EQ(grid.Get(1, 1, 1, 1).Count, std::numeric_limits<std::int64_t>::max());
  Grid stopped = before;
  ReevaluateResult s;
  EXPECT_EQ(stopped.ReevaluateWith(
                ids, means, {}, {}, [] { return true; }, s),
            BatchEnd::kStopped);
  EXPECT_TRUE(stopped == before);
  const std::vector<double> inf{std::numeric_limits<double>::infinity(), 0.5};
  EXPECT_NE(stopped.Reevaluate(ids, inf, {}, {}).Error.find("fitness: row 0 is inf"),
            std::string::npos);
}

// The grid placed anew, elite by elite with its evidence, into an empty grid of the same rule:
// a grid with no history, whose answers the one with a history must give.
Grid Rebuilt(const Grid& grid) {
  Grid fresh = Ruled(grid.Rules().Rule, grid.Rules().Confidence);
  for (const auto& [key, cell] : SortedElites(grid)) {
    const auto mid = [](std::int64_t bin) { return (static_cast<double>(bin) + 0.5) / 4; };
    auto [offer, error] =
        fresh.TryPlace(cell.ProgramID, cell.Fitness, Evidence{cell.Count, cell.Variance},
                       mid(key[0]), mid(key[1]), mid(key[2]), mid(key[3]));
    EXPECT_EQ(error, "");
    EXPECT_EQ(offer.Status, PlaceStatus::kNewNiche);
  }
  return fresh;
}

// Re-evaluates programs 0..69 (ids past 60 are no elite's) in `grid` and in its rebuilt twin:
// the same rows found, the same doubles and counts, the same grids after.
void ExpectReevaluateAsRebuilt(Grid& grid, const char* after) {
  SCOPED_TRACE(after);
  Grid fresh = Rebuilt(grid);
  std::vector<std::int64_t> ids(70);
  std::vector<double> means(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ids[i] = static_cast<std::int64_t>(i);
    means[i] = static_cast<double>(i % 7) / 8;
  }
  const std::vector<std::int64_t> counts(ids.size(), 3);
  const ReevaluateResult got = grid.Reevaluate(ids, means, counts, {});
  const ReevaluateResult want = fresh.Reevaluate(ids, means, counts, {});
  ASSERT_EQ(got.Error, "");
  EXPECT_EQ(got.Found, want.Found);
  EXPECT_EQ(got.Count, want.Count);
  ASSERT_EQ(got.Fitness.size(), want.Fitness.size());
  for (std::size_t i = 0; i < got.Fitness.size(); ++i) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got.Fitness[i]),
              std::bit_cast<std::uint64_t>(want.Fitness[i]))
        << "row " << i;
  }
  EXPECT_TRUE(grid == fresh);
}

// Re-evaluation finds a program's niches through a lookup that every change of an elite must
// keep in step: after each kind of change (each time with the lookup freshly used before it),
// its answers are those of a grid that never saw the history.
TEST(GridEvidence, ReevaluateFindsTheElitesAfterEveryKindOfChange) {
  Grid grid = Ruled(Rule::kFitness);
  // Programs 0..39 in niches [k%4, k/4%4, k/16, 0]; program 5 also holds a second niche.
  const auto at = [](std::int64_t k) {
    return std::array<double, 4>{static_cast<double>(k % 4) / 4 + 0.1,
                                 static_cast<double>(k / 4 % 4) / 4 + 0.1,
                                 static_cast<double>(k / 16) / 4 + 0.1, 0.1};
  };
  for (std::int64_t k = 0; k < 40; ++k) {
    const auto b = at(k);
    ASSERT_TRUE(grid.TryPlace(k, 0.25, b[0], b[1], b[2], b[3]).second);
  }
  ASSERT_TRUE(grid.TryPlace(5, 0.25, 0.1, 0.1, 0.1, 0.9).second);
  ExpectReevaluateAsRebuilt(grid, "placing");

  const auto b3 = at(3);
  ASSERT_TRUE(grid.TryPlace(41, 0.1, 0.1, 0.1, 0.1, 0.6).second);  // a new niche
  ExpectReevaluateAsRebuilt(grid, "a new niche");
  ASSERT_EQ(grid.Offer(42, 5.0, b3[0], b3[1], b3[2], b3[3]).Status, PlaceStatus::kImproved);
  ExpectReevaluateAsRebuilt(grid, "a replacement of program 3 by 42");

  Grid other = Ruled(Rule::kFitness);
  const auto b7 = at(7);
  ASSERT_TRUE(other.TryPlace(43, 9.0, b7[0], b7[1], b7[2], b7[3]).second);
  ASSERT_EQ(grid.Merge(other), MergeStatus::kMerged);
  ExpectReevaluateAsRebuilt(grid, "a merge replacing program 7");
  ASSERT_TRUE(other.TryPlace(44, 0.5, 0.9, 0.9, 0.9, 0.9).second);
  ASSERT_EQ(grid.Merge(other), MergeStatus::kMerged);
  ExpectReevaluateAsRebuilt(grid, "a merge adding program 44");

  // An undo after the lookup was built on the offers it takes back (a lookup that changes
  // nothing: program 99 is no elite's).
  Journal journal = grid.Mark();
  const auto b9 = at(9);
  ASSERT_EQ(grid.Offer(45, 9.0, b9[0], b9[1], b9[2], b9[3], journal).Status,
            PlaceStatus::kImproved);
  ASSERT_EQ(grid.Offer(46, 0.5, 0.6, 0.9, 0.9, 0.9, journal).Status, PlaceStatus::kNewNiche);
  const std::int64_t stranger = 99;
  const double mean = 0.5;
  ASSERT_EQ(grid.Reevaluate({&stranger, 1}, {&mean, 1}, {}, {}).Found,
            std::vector<std::uint8_t>{0});
  grid.Undo(journal);
  ExpectReevaluateAsRebuilt(grid, "an undo");

  // A batch that replaces and fills niches for kStopChunk candidates, then is stopped.
  const std::size_t n = kStopChunk + 10;
  std::vector<std::int64_t> ids(n);
  std::vector<double> fitness(n);
  std::vector<double> rows(4 * n);
  prng::Generator rng(3);
  for (std::size_t i = 0; i < n; ++i) {
    ids[i] = 100 + static_cast<std::int64_t>(i);
    fitness[i] = 1 + Unit(rng);
    for (std::size_t d = 0; d < 4; ++d) {
      rows[4 * i + d] = Unit(rng);
    }
  }
  std::vector<std::int8_t> status(n);
  std::vector<double> value(n);
  int asked = 0;
  ASSERT_EQ(grid.AddInto(ids, fitness, rows, status, value, [&asked] { return ++asked > 1; }).End,
            BatchEnd::kStopped);
  ExpectReevaluateAsRebuilt(grid, "a stopped batch");

  ParseResult parsed = Parse(Serialize(grid));
  ASSERT_TRUE(parsed.grid.has_value()) << parsed.error;
  ExpectReevaluateAsRebuilt(*parsed.grid, "parsing");
  Grid copy = *parsed.grid;
  ExpectReevaluateAsRebuilt(copy, "a copy");
  ASSERT_EQ(grid.AddInto(ids, fitness, rows, status, value).End, BatchEnd::kDone);
  ExpectReevaluateAsRebuilt(grid, "a batch that ran");
}

TEST(GridEvidence, BytesCarryEvidenceAndTheRuleOnlyWhenThereIsSome) {
  Grid grid = Ruled(Rule::kConfidence, 0.9);
  ASSERT_EQ(OfferAt(grid, 4, 0.5, 12, 0.25).Status, PlaceStatus::kNewNiche);
  const std::string bytes = Serialize(grid);
  ASSERT_EQ(bytes.size(), 28 + 16 + 64);
  EXPECT_EQ(bytes.substr(8, 4), std::string("\3\0\0\0", 4));
  EXPECT_EQ(bytes.substr(28, 8), std::string("\2\0\0\0\0\0\0\0", 8));  // rule 2, zeros
  const ParseResult back = Parse(bytes);
  ASSERT_TRUE(back.grid.has_value()) << back.error;
  EXPECT_TRUE(*back.grid == grid);
  EXPECT_EQ(back.grid->Rules(), (RuleOptions{Rule::kConfidence, 0.9}));
  EXPECT_EQ(back.grid->Get(1, 1, 1, 1).Count, 12);
  EXPECT_EQ(Serialize(*back.grid), bytes);

  // Each way of breaking the evidence form, with the error it gets.
  const auto patched = [&bytes](std::size_t at, std::uint64_t v, int width) {
    std::string b = bytes;
    for (int i = 0; i < width; ++i) {
      b[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
    }
    return b;
  };
  const std::size_t cell = 44;
  struct Row {
    const char* what;
    std::string bytes;
    const char* error;
  };
  const std::vector<Row> rows = {
      {"an unknown rule", patched(28, 3, 4), "unknown rule 3"},
      {"reserved bytes set", patched(32, 1, 4), "the 4 bytes after the rule are not zero"},
      {"confidence 1", patched(36, std::bit_cast<std::uint64_t>(1.0), 8), "rule: confidence: 1"},
      {"count 0", patched(cell + 48, 0, 8), "cell 0: count: row 0 is 0"},
      {"a negative variance", patched(cell + 56, std::bit_cast<std::uint64_t>(-1.0), 8),
       "cell 0: variance: row 0 is -1"},
      {"a variance for one evaluation", patched(cell + 48, 1, 8), "for a count of 1"},
      {"a NaN of other bits", patched(cell + 56, 0x7ff8000000000001ULL, 8), "NaN of other bits"},
      {"the header cut short", bytes.substr(0, 40), "the header of version 3 takes 44"},
      {"a cell cut short", bytes.substr(0, bytes.size() - 1), "needs 64 bytes a cell"},
  };
  for (const Row& row : rows) {
    const ParseResult r = Parse(row.bytes);
    EXPECT_FALSE(r.grid.has_value()) << row.what;
    EXPECT_NE(r.error.find(row.error), std::string::npos) << row.what << ": " << r.error;
  }
  // Version 3 of a grid that version 1 writes is not the canonical form: refused.
  Grid plain = New(4);
  plain.TryPlace(4, 0.5, 0.3, 0.3, 0.3, 0.3);
  std::string forged = Serialize(plain).substr(0, 28) + std::string(16, '\0');
  forged[8] = 3;
  const double conf = 0.95;
  for (int i = 0; i < 8; ++i) {
    forged[36 + static_cast<std::size_t>(i)] =
        static_cast<char>((std::bit_cast<std::uint64_t>(conf) >> (8 * i)) & 0xff);
  }
  forged += Serialize(plain).substr(28) + std::string("\1\0\0\0\0\0\0\0", 8);
  const std::uint64_t nan = std::bit_cast<std::uint64_t>(kNaN);
  for (int i = 0; i < 8; ++i) {
    forged += static_cast<char>((nan >> (8 * i)) & 0xff);
  }
  const ParseResult r = Parse(forged);
  EXPECT_FALSE(r.grid.has_value());
  EXPECT_NE(r.error.find("holds no evidence and the default rule"), std::string::npos) << r.error;
}

TEST(GridEvidence, MergeKeepsItsLawWithEvidenceAndRefusesOtherRules) {
  // The same program in two grids with other evidence: the merge keeps one of the two cells
  // by the total order (mean, then program, then the larger count), whatever the order.
  for (const Rule rule : {Rule::kFitness, Rule::kAdaptive, Rule::kConfidence}) {
    Grid a = Ruled(rule);
    Grid b = Ruled(rule);
    Grid c = Ruled(rule);
    ASSERT_EQ(OfferAt(a, 4, 0.5, 3, 0.1).Status, PlaceStatus::kNewNiche);
    ASSERT_EQ(OfferAt(b, 4, 0.5, 9, 0.2).Status, PlaceStatus::kNewNiche);
    ASSERT_EQ(OfferAt(c, 4, 0.5, 9, 0.05).Status, PlaceStatus::kNewNiche);
    Grid ab = a;
    ASSERT_EQ(ab.Merge(b), MergeStatus::kMerged);
    Grid ba = b;
    ASSERT_EQ(ba.Merge(a), MergeStatus::kMerged);
    EXPECT_TRUE(ab == ba);
    EXPECT_EQ(ab.Get(1, 1, 1, 1).Count, 9);
    Grid abc = ab;
    ASSERT_EQ(abc.Merge(c), MergeStatus::kMerged);
    Grid bc = b;
    ASSERT_EQ(bc.Merge(c), MergeStatus::kMerged);
    Grid a_bc = a;
    ASSERT_EQ(a_bc.Merge(bc), MergeStatus::kMerged);
    EXPECT_TRUE(abc == a_bc);
    EXPECT_EQ(abc.Get(1, 1, 1, 1).Variance, 0.05);  // the lower variance bits among equals
    Grid again = abc;
    ASSERT_EQ(again.Merge(abc), MergeStatus::kMerged);
    EXPECT_TRUE(again == abc);
  }
  Grid fitness = Ruled(Rule::kFitness);
  const Grid before = fitness;
  EXPECT_EQ(fitness.Merge(Ruled(Rule::kAdaptive)), MergeStatus::kRuleMismatch);
  EXPECT_EQ(fitness.Merge(Ruled(Rule::kConfidence, 0.9)), MergeStatus::kRuleMismatch);
  Grid confident = Ruled(Rule::kConfidence, 0.9);
  EXPECT_EQ(confident.Merge(Ruled(Rule::kConfidence, 0.8)), MergeStatus::kRuleMismatch);
  EXPECT_TRUE(fitness == before);
}

}  // namespace
}  // namespace mapelites
