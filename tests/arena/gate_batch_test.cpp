// The batched gate against a loop of Evaluate, and the gate's treatment of a win-rate list
// that holds a NaN, in both.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "arena/arena_test.hpp"
#include "arena/gate.hpp"
#include "prng/generator.hpp"

namespace arena {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::uint64_t Bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// The arrays of a batch, owned here; View() lends them to EvaluateMany.
struct Arrays {
  std::vector<std::int64_t> wins, losses, draws;
  std::vector<double> rates;
  std::size_t opponents = 0;
  std::vector<std::int64_t> ids;
  std::vector<double> fitness;
  std::vector<double> behaviours;
  std::size_t dims = 0;

  [[nodiscard]] CandidateBatch View() const {
    return {wins, losses, draws, rates, opponents, ids, fitness, behaviours, dims};
  }
};

// `n` candidates of `opponents` rates and `dims` descriptors: counts from small to
// contradictory, rates with NaNs (first, later or none), infinities and values outside
// [0, 1], fitness with ties and signed zeros (no NaN, which a batch refuses), descriptors that
// share a few niches and reach the edges.
Arrays RandomArrays(std::uint64_t seed, std::size_t n, std::size_t opponents, std::size_t dims) {
  prng::Generator rng(seed);
  Arrays a;
  a.opponents = opponents;
  a.dims = dims;
  const auto count = [&rng]() -> std::int64_t {
    const std::uint64_t pick = rng.Below(20);
    if (pick == 0) {
      return -1;
    }
    if (pick == 1) {
      return std::numeric_limits<std::int64_t>::max();
    }
    return static_cast<std::int64_t>(rng.Below(12));
  };
  for (std::size_t i = 0; i < n; ++i) {
    a.wins.push_back(count());
    a.losses.push_back(count());
    a.draws.push_back(count());
    for (std::size_t k = 0; k < opponents; ++k) {
      const std::uint64_t pick = rng.Below(30);
      // -0.0 beside 0.0: the Nash value is the first of equal least entries, bits included.
      a.rates.push_back(pick == 0   ? kNaN
                        : pick == 1 ? -kInf
                        : pick == 2 ? 1.25
                        : pick == 3 ? -0.0
                                    : static_cast<double>(rng.Below(11)) / 10);
    }
    a.ids.push_back(static_cast<std::int64_t>(rng.Below(100)));
    const std::uint64_t f = rng.Below(12);
    a.fitness.push_back(f == 0 ? -0.0 : static_cast<double>(f) / 8);
    for (std::size_t d = 0; d < dims; ++d) {
      const std::uint64_t pick = rng.Below(25);
      a.behaviours.push_back(pick == 0   ? kNaN
                             : pick == 1 ? -0.3
                                         : static_cast<double>(rng.Below(3)) / 2.5);
    }
  }
  return a;
}

TEST(GateBatch, SameAsEvaluateInOrder) {
  struct Shape {
    std::size_t n, opponents, dims;
  };
  for (const Shape s :
       {Shape{400, 5, 4}, Shape{300, 1, 2}, Shape{200, 0, 0}, Shape{300, 3, 6}, Shape{0, 4, 4}}) {
    std::set<int> kinds;  // the failed-criteria bits seen, 8 for a promotion that beat an elite
    for (const GateConfig cfg : {GateConfig{0.5, 0.4}, GateConfig{0.2, 0}, GateConfig{kNaN, 0.1}}) {
      const Arrays a = RandomArrays(s.n + s.dims, s.n, s.opponents, s.dims);
      mapelites::Grid batchGrid = mapelites::New(3);
      mapelites::Grid loopGrid = mapelites::New(3);
      Gate batchGate = NewGate(cfg, batchGrid);
      Gate loopGate = NewGate(cfg, loopGrid);
      const GateBatch got = batchGate.EvaluateMany(a.View());
      ASSERT_TRUE(got.Error.empty()) << got.Error;
      ASSERT_EQ(got.Size(), s.n);
      std::size_t promoted = 0;
      for (std::size_t i = 0; i < s.n; ++i) {
        Result series;
        series.Wins = a.wins[i];
        series.Losses = a.losses[i];
        series.Draws = a.draws[i];
        series.WinRateVec.assign(
            a.rates.begin() + static_cast<std::ptrdiff_t>(i * s.opponents),
            a.rates.begin() + static_cast<std::ptrdiff_t>((i + 1) * s.opponents));
        const std::span<const double> behaviour(a.behaviours.data() + i * s.dims, s.dims);
        const GateResult want = loopGate.Evaluate(series, a.ids[i], a.fitness[i], behaviour);
        ASSERT_EQ(got.Reason(i), want.Reason) << i;
        EXPECT_EQ(got.Promoted[i], want.Promoted ? 1 : 0) << i;
        EXPECT_EQ(got.Placed[i], want.MapElitesPlaced ? 1 : 0) << i;
        EXPECT_EQ(got.Improved[i], want.MapElitesImproved ? 1 : 0) << i;
        EXPECT_EQ(got.Placement[i], want.Placement) << i;
        EXPECT_EQ(Bits(got.NashValue[i]), Bits(want.Nash.NashValue)) << i;
        EXPECT_EQ(Bits(got.Rate[i]), Bits(want.WinRate.Rate)) << i;
        EXPECT_EQ(Bits(got.Lower[i]), Bits(want.WinRate.Lower)) << i;
        EXPECT_EQ(Bits(got.Upper[i]), Bits(want.WinRate.Upper)) << i;
        promoted += want.Promoted ? 1 : 0;
        kinds.insert(got.Failed[i] + (want.Promoted && want.MapElitesImproved ? 8 : 0));
      }
      EXPECT_TRUE(batchGrid == loopGrid);
      if (s.n > 0 && s.opponents > 0 && cfg.NashThreshold == 0.2) {
        EXPECT_GT(promoted, 0U) << "fixture: some candidates should be promoted";
      }
    }
    if (s.n >= 300 && s.opponents > 0) {
      // Every kind of verdict met: each criterion failing alone and together, and both kinds
      // of promotion.
      for (const int kind : {0, 8, 1, 2, 4, 7}) {
        EXPECT_EQ(kinds.count(kind), 1U) << "fixture: no verdict of kind " << kind;
      }
    }
  }
}

// The criteria a batch records for the worked cases of the gate, with the reasons they are
// written into: the failed bits are what the text is rendered from.
TEST(GateBatch, FailedCriteriaOfKnownCases) {
  const std::vector<double> ten = {0.8, 0.7, 0.9, 0.6, 0.8, 0.7, 0.8, 0.9, 0.7, 0.8};
  struct Case {
    GateConfig cfg;
    double elite;  // the incumbent's fitness in [5,5,5,5], NaN for none
    std::int64_t wins, losses;
    std::vector<double> rates;
    double fitness;
    std::uint8_t failed;
    const char* reason;
  };
  // One case a row, its reason below it.
  // clang-format off
  const std::vector<Case> cases = {
      {{0.5, 0.4}, kNaN, 8, 2, ten, 0.8, 0,
       "promoted: Nash=0.600 ≥ 0.500, WR=0.800 (95% CI 0.490–0.943), fills new niche [5,5,5,5]"},
      {{0.5, 0.4}, 0.4, 8, 2, ten, 0.8, 0,
       "promoted: Nash=0.600 ≥ 0.500, WR=0.800 (95% CI 0.490–0.943), beats niche [5,5,5,5] "
       "champion (0.400→0.800)"},
      {{0.6, 0}, kNaN, 7, 3, {0.9, 0.2, 0.9, 0.9, 0.9}, 0.7, kNashFailed,
       "rejected: Nash=0.200 < 0.600"},
      {{0.5, 0.4}, 0.99, 7, 3, ten, 0.7, kWinRateFailed | kNicheFailed,
       "rejected: WR CI lower=0.397 < 0.400; niche [5,5,5,5] occupied by fitter bot "
       "(fitness=0.990)"},
      {{0.5, 0.4}, 0.8, 8, 2, ten, 0.8, kNicheFailed,  // a tie fails the niche criterion
       "rejected: niche [5,5,5,5] occupied by fitter bot (fitness=0.800)"},
      {{0.5, 0.4}, kNaN, 0, 0, {}, 0.8, kWinRateFailed, "rejected: WR CI lower=0.000 < 0.400"},
      {{0.9, 0.9}, 0.9, 1, 9, {0.1}, 0.2, kNashFailed | kWinRateFailed | kNicheFailed,
       "rejected: Nash=0.100 < 0.900; WR CI lower=0.018 < 0.900; niche [5,5,5,5] occupied by "
       "fitter bot (fitness=0.900)"},
  };
  // clang-format on
  for (const Case& c : cases) {
    mapelites::Grid grid = mapelites::New(10);
    if (!std::isnan(c.elite)) {
      (void)grid.TryPlace(99, c.elite, 0.5, 0.5, 0.5, 0.5);
    }
    Gate gate = NewGate(c.cfg, grid);
    const std::vector<std::int64_t> wins{c.wins}, losses{c.losses}, draws{0}, ids{1};
    const std::vector<double> fitness{c.fitness};
    const GateBatch b = gate.EvaluateMany(
        {wins, losses, draws, c.rates, c.rates.size(), ids, fitness, kHalfHalf, kHalfHalf.size()});
    ASSERT_EQ(b.Size(), 1U) << b.Error;
    EXPECT_EQ(b.Failed[0], c.failed) << c.reason;
    EXPECT_EQ(b.Promoted[0], c.failed == 0 ? 1 : 0) << c.reason;
    EXPECT_EQ(b.Reason(0), c.reason);
    EXPECT_EQ(RenderReason(b.Facts(0)), c.reason);
  }
}

TEST(GateBatch, MismatchedArgumentIsNamedAndNothingChanges) {
  const Arrays good = RandomArrays(9, 4, 3, 2);
  struct Case {
    const char* argument;
    void (*spoil)(Arrays&);
  };
  const std::vector<Case> cases = {
      {"losses: 3 entries", [](Arrays& a) { a.losses.pop_back(); }},
      {"draws: 5 entries", [](Arrays& a) { a.draws.push_back(1); }},
      {"win_rates: 11 values, want 4 rows of 3", [](Arrays& a) { a.rates.pop_back(); }},
      {"win_rates: 12 values, want 4 rows of 0", [](Arrays& a) { a.opponents = 0; }},
      {"program_ids: 0 entries", [](Arrays& a) { a.ids.clear(); }},
      {"fitness: 3 entries", [](Arrays& a) { a.fitness.pop_back(); }},
      {"behaviors: 8 values, want 4 rows of 3", [](Arrays& a) { a.dims = 3; }},
      {"behaviors: 9 values", [](Arrays& a) { a.behaviours.push_back(0.5); }},
      {"losses: 4 entries for the 3 candidates", [](Arrays& a) { a.wins.pop_back(); }},
  };
  for (const Case& c : cases) {
    Arrays a = good;
    c.spoil(a);
    mapelites::Grid grid = mapelites::New(10);
    (void)grid.TryPlace(1, 0.5, 0.1, 0.1, 0.1, 0.1);
    const mapelites::Grid before = grid;
    Gate gate = NewGate(GateConfig{0.5, 0.4}, grid);
    const GateBatch r = gate.EvaluateMany(a.View());
    EXPECT_EQ(r.Error.rfind(c.argument, 0), 0U) << r.Error;
    EXPECT_TRUE(r.Size() == 0 && r.Promoted.empty() && r.Placement.empty());
    EXPECT_TRUE(grid == before) << c.argument;
  }
}

// A NaN anywhere in the list makes the Nash criterion fail, with the NaN result: the verdict
// does not depend on where the corruption sits. ComputeNash itself is unchanged.
TEST(GateMend, NaNAnywhereInTheListFailsTheNashCriterion) {
  const std::vector<std::vector<double>> lists = {
      {kNaN}, {0.9, kNaN}, {kNaN, 0.9}, {0.9, 0.8, kNaN, 0.7}, {0.9, -kNaN}};
  for (const std::vector<double>& rates : lists) {
    mapelites::Grid grid = mapelites::New(10);
    Gate gate = NewGate(GateConfig{0.5, 0.4}, grid);
    const Result series = makeSeries(8, 2, rates);
    const GateResult r = gate.Evaluate(series, 1, 0.8, kHalfHalf);
    EXPECT_FALSE(r.Promoted);
    EXPECT_EQ(r.Reason.rfind("rejected: Nash=NaN < 0.500 (corrupt win-rate list: entry ", 0), 0U)
        << r.Reason;
    EXPECT_TRUE(std::isnan(r.Nash.NashValue));
    EXPECT_EQ(r.Nash.OpponentMix, std::vector<double>(rates.size(), 0.0));
    EXPECT_EQ(r.Nash.WinRatePerOpponent.data(), series.WinRateVec.data());
    EXPECT_EQ(r.Nash.WinRatePerOpponent.size(), rates.size());
    EXPECT_TRUE(r.MapElitesPlaced);  // the niche is still offered the candidate

    // The batch gives the same.
    mapelites::Grid batchGrid = mapelites::New(10);
    Gate batchGate = NewGate(GateConfig{0.5, 0.4}, batchGrid);
    const std::vector<std::int64_t> wins{8}, losses{2}, draws{0}, ids{1};
    const std::vector<double> fitness{0.8};
    const GateBatch b = batchGate.EvaluateMany(
        {wins, losses, draws, rates, rates.size(), ids, fitness, kHalfHalf, kHalfHalf.size()});
    ASSERT_EQ(b.Size(), 1U) << b.Error;
    EXPECT_EQ(b.Reason(0), r.Reason);
    EXPECT_TRUE(std::isnan(b.NashValue[0]));
    EXPECT_EQ(b.Promoted[0], 0);
  }
  // ComputeNash keeps its documented answer: a NaN after entry 0 is never the minimum.
  const std::vector<double> later = {0.9, kNaN};
  EXPECT_EQ(ComputeNash(later).NashValue, 0.9);
  // The reason names the first corrupt entry, wherever the others are.
  mapelites::Grid grid = mapelites::New(10);
  Gate gate = NewGate(GateConfig{0.5, 0}, grid);
  for (const auto& [rates, entry] :
       {std::pair{std::vector<double>{0.9, 0.8, kNaN, 2.0}, "entry 2 is NaN)"},
        std::pair{std::vector<double>{0.9, 1.0000000000000002, kNaN}, "entry 1 is 1.000, outside"},
        std::pair{std::vector<double>{-kInf, 0.5}, "entry 0 is -Inf, outside [0, 1])"}}) {
    const Result series = makeSeries(8, 2, rates);
    const std::string reason = gate.Evaluate(series, 1, 0.8, kHalfHalf).Reason;
    EXPECT_NE(reason.find(entry), std::string::npos) << reason;
  }
}

// The batch refuses corrupt evidence before it evaluates anything: a NaN fitness, and on a
// boxed grid a behaviour row the grid refuses (the row padded with 0.5 as Evaluate pads it).
TEST(GateMend, BatchRefusesCorruptEvidenceAndChangesNothing) {
  const mapelites::Box refuse{
      {10, 10, 10, 10}, {0, 0, 0, 0}, {1, 1, 1, 1}, mapelites::Outside::kRefuse};
  const mapelites::Box halfBox{
      {10, 10, 10, 10}, {0, 0, 0, 0}, {1, 1, 0.25, 1}, mapelites::Outside::kRefuse};
  struct Case {
    const char* name;
    std::optional<mapelites::Box> box;
    std::vector<double> fitness;
    std::vector<double> behaviours;  // three rows of two
    const char* error;               // "" when the batch runs
  };
  const std::vector<Case> cases = {
      {"NaN fitness",
       std::nullopt,
       {0.5, kNaN, 0.5},
       {0.5, 0.5, 0.1, 0.1, 0.2, 0.2},
       "fitness: row 1 is NaN, which is refused"},
      {"NaN fitness, boxed",
       refuse,
       {0.5, 0.5, -kNaN},
       {0.5, 0.5, 0.1, 0.1, 0.2, 0.2},
       "fitness: row 2 is NaN"},
      {"outside behaviour",
       refuse,
       {0.5, 0.5, 0.5},
       {0.5, 0.5, 0.1, 0.1, 0.2, 1.2},
       "behaviors: row 2, dimension 1 (economy): 1.2 lies outside the range [0, 1]"},
      {"the padding outside the box",
       halfBox,
       {0.5, 0.5, 0.5},
       {0.5, 0.5, 0.1, 0.1, 0.2, 0.2},
       "behaviors: row 0, dimension 2 (exploration): 0.5 lies outside the range [0, 0.25]"},
      {"NaN behaviour, unboxed",
       std::nullopt,
       {0.5, 0.5, 0.5},
       {0.5, kNaN, 0.1, 0.1, 0.2, 0.2},
       ""},
  };
  for (const Case& c : cases) {
    mapelites::Grid grid = mapelites::New(10);
    if (c.box) {
      mapelites::BoxedResult made = mapelites::NewBoxed(*c.box);
      ASSERT_TRUE(made.grid.has_value()) << made.error;
      grid = *made.grid;
    }
    (void)grid.TryPlace(7, 0.1, 0.15, 0.15, 0.15, 0.15);
    const mapelites::Grid before = grid;
    Gate gate = NewGate(GateConfig{0.5, 0.4}, grid);
    const std::vector<std::int64_t> wins{8, 8, 8}, losses{2, 2, 2}, draws{0, 0, 0}, ids{1, 2, 3};
    const std::vector<double> rates(3, 0.9);
    const GateBatch b =
        gate.EvaluateMany({wins, losses, draws, rates, 1, ids, c.fitness, c.behaviours, 2});
    if (*c.error == '\0') {
      EXPECT_TRUE(b.Error.empty()) << c.name << ": " << b.Error;
      EXPECT_EQ(b.Size(), 3U) << c.name;
    } else {
      EXPECT_EQ(b.Error.rfind(c.error, 0), 0U) << c.name << ": " << b.Error;
      EXPECT_TRUE(b.Size() == 0 && b.Promoted.empty()) << c.name;
      EXPECT_TRUE(grid == before) << c.name;
    }
  }
}

// A batch stopped before its first, a middle or its last chunk is undone: the grid is as it
// was (an elite it replaced is back) and the result holds no verdict; one never stopped
// gives what the batch without a callback gives.
TEST(GateBatch, AStoppedBatchLeavesTheGridAsItWas) {
  const std::size_t n = 2 * mapelites::kStopChunk + 3;
  const Arrays a = RandomArrays(9, n, 2, 4);
  mapelites::Grid start = mapelites::New(3);
  (void)start.TryPlace(7, 0.4, 0.0, 0.0, 0.0, 0.0);
  for (const int at : {1, 2, 3}) {
    mapelites::Grid grid = start;
    Gate gate = NewGate(GateConfig{0.2, 0}, grid);
    int calls = 0;
    const GateBatch r = gate.EvaluateMany(a.View(), [&calls, at] { return ++calls >= at; });
    EXPECT_EQ(r.End, mapelites::BatchEnd::kStopped);
    EXPECT_EQ(r.Size(), 0U);
    EXPECT_EQ(calls, at);
    EXPECT_TRUE(grid == start) << "stopped at call " << at;
  }
  mapelites::Grid asked = start;
  mapelites::Grid plain = start;
  Gate askedGate = NewGate(GateConfig{0.2, 0}, asked);
  Gate plainGate = NewGate(GateConfig{0.2, 0}, plain);
  const GateBatch got = askedGate.EvaluateMany(a.View(), [] { return false; });
  const GateBatch want = plainGate.EvaluateMany(a.View());
  EXPECT_EQ(got.End, mapelites::BatchEnd::kDone);
  EXPECT_EQ(got.Size(), n);
  EXPECT_EQ(got.Placed, want.Placed);
  EXPECT_TRUE(asked == plain);
  EXPECT_FALSE(asked == start);
}

}  // namespace
}  // namespace arena

namespace arena {
namespace {

// The gate offers a series' games as its count: under the "adaptive" rule a better rate on
// fewer games than the elite's is not placed, and both calls say how many more games it
// needs, in the same words; under "fitness" the same candidate takes the niche.
TEST(GateBatch, AnAdaptiveGridAsksForMoreGamesInEveryCall) {
  for (const mapelites::Rule rule : {mapelites::Rule::kAdaptive, mapelites::Rule::kFitness}) {
    mapelites::BoxedResult made = mapelites::New(10, mapelites::RuleOptions{rule, 0.95});
    ASSERT_TRUE(made.grid.has_value());
    mapelites::Grid grid = *made.grid;
    Gate gate = NewGate(GateConfig{0.0, 0.0}, grid);
    Result incumbent;
    incumbent.Wins = 70;
    incumbent.Losses = 30;
    incumbent.WinRateVec = {0.7};
    const std::vector<double> behaviour{0.55, 0.55, 0.55};
    ASSERT_TRUE(gate.Evaluate(incumbent, 1, 0.7, behaviour).MapElitesPlaced);
    EXPECT_EQ(grid.Get(5, 5, 5, 5).Count, 100);
    mapelites::Grid before = grid;

    Result lucky;
    lucky.Wins = 3;
    lucky.WinRateVec = {1.0};
    const GateResult one = gate.Evaluate(lucky, 2, 1.0, behaviour);
    const std::vector<std::int64_t> wins{3}, losses{0}, draws{0}, ids{2};
    const std::vector<double> rates{1.0}, fitness{1.0};
    Gate batchGate = NewGate(GateConfig{0.0, 0.0}, before);
    const GateBatch b = batchGate.EvaluateMany(
        {wins, losses, draws, rates, 1, ids, fitness, behaviour, behaviour.size()});
    ASSERT_EQ(b.Size(), 1U) << b.Error;
    EXPECT_EQ(b.Reason(0), one.Reason);
    EXPECT_TRUE(before == grid);
    if (rule == mapelites::Rule::kAdaptive) {
      EXPECT_FALSE(one.Promoted);
      EXPECT_FALSE(one.MapElitesPlaced);
      EXPECT_EQ(b.Placed[0], 0);
      EXPECT_EQ(one.Reason, "rejected: niche [5,5,5,5] needs 97 more evaluations of the candidate");
      EXPECT_EQ(grid.Get(5, 5, 5, 5).ProgramID, 1);
    } else {
      EXPECT_TRUE(one.Promoted) << one.Reason;
      EXPECT_EQ(grid.Get(5, 5, 5, 5).Count, 3);
    }
  }
}

}  // namespace
}  // namespace arena
