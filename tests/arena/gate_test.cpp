/*
 * Checks the gate's verdict on a candidate against three criteria: the Nash value of its
 * per-opponent win rates against a threshold, the lower end of its 95% win-rate interval against a
 * bound, and an offer of the candidate to its MAP-Elites niche. NewGate binds a config to a grid,
 * and Evaluate writes any placement into that grid, so later evaluations on the same grid see
 * earlier ones. Promotion needs all three criteria, but the niche offer is made whatever the other
 * two say. A rejection reason lists every failed criterion, joined by "; ", in the order Nash, win
 * rate, niche.
 */
#include "arena/gate.hpp"

#include "arena/arena_test.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace arena {
namespace {

// Used as a rate, a fitness and a config value; every comparison with NaN is false, and each such
// input is expected to fail its criterion or be refused, never to pass.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The lower end of the interval of 8 wins in 10, exactly (about 0.4902).
constexpr double kLowerOf8In10 = 0x1.f5ebad2a4dd0cp-2;
// Three of these sum to 3 × 2^62, past INT64_MAX = 2^63 − 1, so a games total of wins, losses and
// draws built from them cannot be represented.
constexpr std::int64_t k62 = std::int64_t{1} << 62;

// A grid of ten bins whose centre cell [5,5,5,5] holds program 99 with `fitness`.
mapelites::Grid GridWithIncumbent(double fitness) {
  mapelites::Grid grid = mapelites::New(10);
  // With ten bins a value of 0.5 lands in bin 5, so the incumbent sits in the same cell that
  // kHalfHalf maps every candidate to.
  grid.TryPlace(99, fitness, 0.5, 0.5, 0.5, 0.5);
  return grid;
}

// Equality passes the Nash and win-rate criteria but not the niche, where fitness must be strictly
// greater; the rows pin these edges, NaN and out-of-range inputs, and records that contradict
// themselves.
TEST(Gate, ReasonsOfTheVerdicts) {
  struct Case {
    const char* name;
    double incumbent = -1;  // < 0: none
    GateConfig cfg = {};
    std::int64_t wins = 0, losses = 0, draws = 0;
    std::vector<double> rates = {};
    // The grid cell must hold this id afterwards exactly when placed is true.
    std::int64_t id = 1;
    double fitness = 0;
    // improved means the candidate displaced an existing elite; filling an empty niche sets placed
    // alone.
    bool promoted = false, placed = false, improved = false;
    std::string reason = {};
  };
  // Reason strings are compared whole, including the three-decimal formatting and the ≥ and –
  // characters.
  const std::vector<Case> cases{
      {.name = "all criteria met",
       .cfg = {0.5, 0.4},
       .wins = 8,
       .losses = 2,
       .rates = kTenRates,
       .fitness = 0.8,
       .promoted = true,
       .placed = true,
       .reason = "promoted: Nash=0.600 ≥ 0.500, WR=0.800 (95% CI 0.490–0.943), fills new niche "
                 "[5,5,5,5]"},
      {.name = "Nash too low",
       .cfg = {0.6, 0},
       .wins = 7,
       .losses = 3,
       .rates = {0.9, 0.2, 0.9, 0.9, 0.9},
       .id = 2,
       .fitness = 0.7,
       .placed = true,
       .reason = "rejected: Nash=0.200 < 0.600"},
      {.name = "fitter incumbent",
       .incumbent = 0.99,
       .cfg = {0.5, 0.4},
       .wins = 7,
       .losses = 3,
       .rates = kTenRates,
       .fitness = 0.7,
       .reason = "rejected: WR CI lower=0.397 < 0.400; niche [5,5,5,5] occupied by fitter bot "
                 "(fitness=0.990)"},
      {.name = "beats incumbent",
       .incumbent = 0.4,
       .cfg = {0.5, 0.4},
       .wins = 8,
       .losses = 2,
       .rates = kTenRates,
       .fitness = 0.8,
       .promoted = true,
       .placed = true,
       .improved = true,
       .reason = "promoted: Nash=0.600 ≥ 0.500, WR=0.800 (95% CI 0.490–0.943), beats niche "
                 "[5,5,5,5] champion (0.400→0.800)"},
      {.name = "equal fitness",
       .incumbent = 0.8,
       .cfg = {0.5, 0.4},
       .wins = 8,
       .losses = 2,
       .rates = kTenRates,
       .fitness = 0.8,
       .reason = "rejected: niche [5,5,5,5] occupied by fitter bot (fitness=0.800)"},
      {.name = "Nash value equal to the threshold",
       .cfg = {0.6, 0.4},
       .wins = 8,
       .losses = 2,
       .rates = kTenRates,
       .fitness = 0.8,
       .promoted = true,
       .placed = true,
       .reason = "promoted: Nash=0.600 ≥ 0.600, WR=0.800 (95% CI 0.490–0.943), fills new niche "
                 "[5,5,5,5]"},
      {.name = "lower end equal to the bound",
       .cfg = {0.5, kLowerOf8In10},
       .wins = 8,
       .losses = 2,
       .rates = kTenRates,
       .fitness = 0.8,
       .promoted = true,
       .placed = true,
       .reason = "promoted: Nash=0.600 ≥ 0.500, WR=0.800 (95% CI 0.490–0.943), fills new niche "
                 "[5,5,5,5]"},
      {.name = "lower end one step below the bound",
       .cfg = {0.5, std::nextafter(kLowerOf8In10, 1.0)},
       .wins = 8,
       .losses = 2,
       .rates = kTenRates,
       .fitness = 0.8,
       .placed = true,
       .reason = "rejected: WR CI lower=0.490 < 0.490"},
      {.name = "empty series",
       .cfg = {0.5, 0.4},
       .fitness = 0.1,
       .placed = true,
       .reason = "rejected: WR CI lower=0.000 < 0.400"},
      {.name = "all three fail",
       .incumbent = 0.9,
       .cfg = {0.7, 0.5},
       .wins = 7,
       .losses = 3,
       .rates = kTenRates,
       .fitness = 0.2,
       .reason = "rejected: Nash=0.600 < 0.700; WR CI lower=0.397 < 0.500; niche [5,5,5,5] "
                 "occupied by fitter bot (fitness=0.900)"},
      {.name = "win-rate check off",
       .cfg = {0.0, 0.0},
       .losses = 10,
       .rates = {0.1},
       .fitness = 0.5,
       .promoted = true,
       .placed = true,
       .reason = "promoted: Nash=0.100 ≥ 0.000, WR=0.000 (95% CI 0.000–0.278), fills new niche "
                 "[5,5,5,5]"},
      {.name = "NaN Nash value",
       .cfg = {0.5, 0.4},
       .wins = 8,
       .losses = 2,
       .rates = {kNaN},
       .fitness = 0.5,
       .placed = true,
       .reason = "rejected: Nash=NaN < 0.500 (corrupt win-rate list: entry 0 is NaN)"},
      // Rates that no series can give are corrupt like NaN: the Nash criterion fails and the
      // reason names the first such entry; the candidate is still offered to its niche.
      {.name = "rates above one",
       .cfg = {0.5, 0.4},
       .wins = 8,
       .losses = 2,
       .rates = {7.0, 3.0},
       .fitness = 0.5,
       .placed = true,
       .reason =
           "rejected: Nash=NaN < 0.500 (corrupt win-rate list: entry 0 is 7.000, outside [0, 1])"},
      {.name = "a negative rate",
       .cfg = {0.5, 0.4},
       .wins = 8,
       .losses = 2,
       .rates = {0.9, -0.25, 0.8},
       .fitness = 0.5,
       .placed = true,
       .reason =
           "rejected: Nash=NaN < 0.500 (corrupt win-rate list: entry 1 is -0.250, outside [0, 1])"},
      {.name = "an infinite rate",
       .cfg = {-1.0, 0},
       .wins = 8,
       .losses = 2,
       .rates = {0.9, std::numeric_limits<double>::infinity()},
       .fitness = 0.5,
       .placed = true,
       .reason =
           "rejected: Nash=NaN < -1.000 (corrupt win-rate list: entry 1 is +Inf, outside [0, 1])"},
      {.name = "the ends of [0, 1] are rates",
       .cfg = {0.0, 0.0},
       .wins = 8,
       .losses = 2,
       .rates = {1.0, 0.0, -0.0, 1.0},
       .fitness = 0.5,
       .promoted = true,
       .placed = true,
       .reason = "promoted: Nash=0.000 ≥ 0.000, WR=0.800 (95% CI 0.490–0.943), fills new niche "
                 "[5,5,5,5]"},
      // A NaN fitness is never offered: the elite stays and the reason says why.
      {.name = "NaN fitness",
       .incumbent = 0.4,
       .cfg = {0.5, 0.4},
       .wins = 8,
       .losses = 2,
       .rates = kTenRates,
       .fitness = kNaN,
       .reason = "rejected: niche [5,5,5,5] not offered: fitness is NaN"},
      {.name = "NaN win-rate bound",
       .cfg = {0.5, kNaN},
       .wins = 8,
       .losses = 2,
       .rates = kTenRates,
       .fitness = 0.5,
       .placed = true,
       .reason = "rejected: WR CI lower=0.490 < NaN"},
      {.name = "NaN threshold",
       .cfg = {kNaN, 0.4},
       .wins = 8,
       .losses = 2,
       .rates = kTenRates,
       .fitness = 0.5,
       .placed = true,
       .reason = "rejected: Nash=0.600 < NaN"},
      // Records that contradict themselves carry no evidence: the neutral interval [0, 1],
      // which any bound above 0 rejects.
      {.name = "negative losses",
       .cfg = {0.5, 0.4},
       .wins = 13,
       .losses = -3,
       .rates = {0.9},
       .fitness = 0.8,
       .placed = true,
       .reason = "rejected: WR CI lower=0.000 < 0.400"},
      {.name = "counts whose sum leaves int64",
       .cfg = {0.5, 0.4},
       .wins = k62,
       .losses = k62,
       .draws = k62,
       .rates = kTenRates,
       .fitness = 0.8,
       .placed = true,
       .reason = "rejected: WR CI lower=0.000 < 0.400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new grid for each row, so no row sees another row's placement.
    mapelites::Grid grid = mapelites::New(10);
    // Only rows with an incumbent seed program 99; every row without one expects the candidate
    // placed, so the fallback to 99 below only arises where 99 exists.
    if (c.incumbent >= 0) {
      grid = GridWithIncumbent(c.incumbent);
    }
    Gate gate = NewGate(c.cfg, grid);
    Result result = makeSeries(c.wins, c.losses, c.rates);
    // makeSeries takes no draws; only the overflow row sets them, where 2^62 each pushes the total
    // past int64.
    result.Draws = c.draws;
    // kHalfHalf maps every row to [5,5,5,5], rejected and NaN-fitness rows included, so Placement
    // is reported even when nothing is placed.
    const GateResult gr = gate.Evaluate(result, c.id, c.fitness, kHalfHalf);
    EXPECT_EQ(gr.Reason, c.reason);
    EXPECT_EQ(gr.Promoted, c.promoted);
    EXPECT_EQ(gr.MapElitesPlaced, c.placed);
    EXPECT_EQ(gr.MapElitesImproved, c.improved);
    EXPECT_EQ(gr.Placement, (mapelites::Placement{5, 5, 5, 5}));
    // When not placed the incumbent must remain: "fitter incumbent" offers 0.7 against 0.99,
    // loses, and the cell still holds 99.
    const std::int64_t elite = c.placed ? c.id : 99;
    EXPECT_EQ(grid.Get(5, 5, 5, 5).ProgramID, elite);
  }
}

// The verdict on an inconsistent record carries the neutral summary, with no games counted.
TEST(Gate, InconsistentRecordCarriesTheNeutralSummary) {
  mapelites::Grid grid = mapelites::New(10);
  Gate gate = NewGate(GateConfig{0.5, 0.4}, grid);
  // Losses of −3 make the record inconsistent, yet the Nash value still comes from the single rate
  // 0.9: the win-rate summary and the Nash value are computed independently.
  const Result result = makeSeries(13, -3, {0.9});
  const GateResult gr = gate.Evaluate(result, 1, 0.8, kHalfHalf);
  EXPECT_EQ(gr.WinRate.Wins, 0);
  EXPECT_EQ(gr.WinRate.Total, 0);
  EXPECT_EQ(gr.WinRate.Rate, 0.5);
  EXPECT_EQ(gr.WinRate.Lower, 0.0);
  EXPECT_EQ(gr.WinRate.Upper, 1.0);
  EXPECT_EQ(gr.Nash.NashValue, 0.9);
}

// A NaN fitness on an empty niche takes nothing, so the next candidate there fills it.
TEST(Gate, NaNFitnessLeavesTheNicheFree) {
  mapelites::Grid grid = mapelites::New(10);
  Gate gate = NewGate(GateConfig{0.5, 0.4}, grid);
  const Result result = makeSeries(8, 2, kTenRates);
  const GateResult nan = gate.Evaluate(result, 1, kNaN, kHalfHalf);
  EXPECT_FALSE(nan.Promoted);
  EXPECT_FALSE(nan.MapElitesPlaced);
  EXPECT_EQ(nan.Reason, "rejected: niche [5,5,5,5] not offered: fitness is NaN");
  // No elite was stored; a NaN kept in a cell would never lose a strict greater-than comparison,
  // so the next candidate could not take it.
  EXPECT_EQ(grid.Count(), 0);
  const GateResult next = gate.Evaluate(result, 2, 0.99, kHalfHalf);
  EXPECT_TRUE(next.Promoted) << next.Reason;
  EXPECT_EQ(grid.Get(5, 5, 5, 5).ProgramID, 2);
}

// On a boxed grid a behaviour the grid refuses is never offered: the niche criterion fails
// and the reason names the descriptor; a clipped one is placed at the edge.
TEST(Gate, BoxedGridRefusesItsOutsideBehaviours) {
  struct Case {
    mapelites::Outside rule;
    std::vector<double> behaviour;
    bool promoted;
    mapelites::Placement placement;
    std::string reason;
  };
  // Behaviour {0.5, 1.5} is padded with 0.5 to four entries; both refused rows report 10 as the
  // second index, while clipping 1.5 into [0, 1] gives the last of ten bins, 9. Clipping does not
  // rescue NaN.
  const std::vector<Case> cases = {
      {mapelites::Outside::kRefuse,
       {0.5, 1.5},
       false,
       {5, 10, 5, 5},
       "rejected: behaviour refused: economy 1.5 lies outside the range [0, 1], which this grid "
       "refuses"},
      {mapelites::Outside::kClip,
       {0.5, kNaN},
       false,
       {5, 10, 5, 5},
       "rejected: behaviour refused: economy NaN is refused (no bin holds it)"},
      {mapelites::Outside::kClip,
       {0.5, 1.5},
       true,
       {5, 9, 5, 5},
       "promoted: Nash=0.600 ≥ 0.500, WR=0.800 (95% CI 0.490–0.943), fills new niche [5,9,5,5]"},
  };
  for (const Case& c : cases) {
    // Ten bins on each of four dimensions over [0, 1]; only the rule for outside values varies by
    // row.
    const mapelites::Box box{{10, 10, 10, 10}, {0, 0, 0, 0}, {1, 1, 1, 1}, c.rule};
    mapelites::BoxedResult made = mapelites::NewBoxed(box);
    // NewBoxed reports failure through an empty grid and an error text, printed here if the box is
    // refused.
    ASSERT_TRUE(made.grid.has_value()) << made.error;
    Gate gate = NewGate(GateConfig{0.5, 0.4}, *made.grid);
    const Result result = makeSeries(8, 2, kTenRates);
    const GateResult gr = gate.Evaluate(result, 1, 0.8, c.behaviour);
    EXPECT_EQ(gr.Reason, c.reason);
    EXPECT_EQ(gr.Promoted, c.promoted);
    // Nash 0.6 ≥ 0.5 and lower end 0.490 ≥ 0.4 both pass here, so the niche alone decides and
    // placed must equal promoted.
    EXPECT_EQ(gr.MapElitesPlaced, c.promoted);
    EXPECT_EQ(gr.Placement, c.placement);
    EXPECT_EQ(made.grid->Count(), c.promoted ? 1 : 0);
  }
}

// Only NaN is refused: ±infinity as the threshold and a negative bound are accepted.
TEST(GateConfigCheck, RefusesNaNOnly) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    GateConfig cfg;
    const char* error;
  };
  // With both NaN the error names nash_threshold, so the threshold is checked before the bound.
  for (const Case& c : {Case{{0.5, 0.4}, ""}, Case{{-kInf, kInf}, ""}, Case{{0, -1}, ""},
                        Case{{kNaN, 0.4}, "nash_threshold: NaN is not a threshold"},
                        Case{{0.5, kNaN}, "win_rate_lower_bound: NaN is not a bound"},
                        Case{{kNaN, kNaN}, "nash_threshold: NaN"}}) {
    const std::string error = CheckGateConfig(c.cfg);
    // An empty expected text means the config must be accepted with an empty error.
    if (*c.error == '\0') {
      EXPECT_EQ(error, "");
    } else {
      // rfind at position 0 returns 0 only when the error starts with the expected text, so each
      // row pins a prefix of the message, not the whole of it.
      EXPECT_EQ(error.rfind(c.error, 0), 0U) << error;
    }
  }
}

// Nash 0.6 misses 0.9, so there is no promotion, yet fitness 0.95 beats the incumbent's 0.4 and
// takes the cell, and MapElitesImproved reports the displacement.
TEST(Gate, RejectedCandidateStillTakesItsNiche) {
  mapelites::Grid grid = GridWithIncumbent(0.4);
  Gate gate = NewGate(GateConfig{0.9, 0.4}, grid);
  const Result result = makeSeries(8, 2, kTenRates);
  const GateResult gr = gate.Evaluate(result, 5, 0.95, kHalfHalf);
  EXPECT_FALSE(gr.Promoted);
  EXPECT_EQ(gr.Reason, "rejected: Nash=0.600 < 0.900");
  EXPECT_TRUE(gr.MapElitesPlaced);
  EXPECT_TRUE(gr.MapElitesImproved);
  EXPECT_EQ(grid.Get(5, 5, 5, 5).ProgramID, 5);
  EXPECT_EQ(grid.Get(5, 5, 5, 5).Fitness, 0.95);
}

// An empty vector is padded with 0.5 to [5,5,5,5]; six entries are cut to the first four, with
// 0.75 landing in bin 7; a single 0.95 lands in bin 9, and the other three are padded to 5.
TEST(Gate, BehaviourVectorIsPaddedAndCut) {
  mapelites::Grid grid = mapelites::New(10);
  Gate gate = NewGate(GateConfig{0.5, 0.4}, grid);
  const Result result = makeSeries(8, 2, kTenRates);
  EXPECT_EQ(gate.Evaluate(result, 1, 0.8, {}).Placement, (mapelites::Placement{5, 5, 5, 5}));
  const std::vector<double> six{0.1, 0.2, 0.3, 0.75, 0.0, 0.0};
  EXPECT_EQ(gate.Evaluate(result, 2, 0.8, six).Placement, (mapelites::Placement{1, 2, 3, 7}));
  const std::vector<double> one{0.95};
  EXPECT_EQ(gate.Evaluate(result, 3, 0.8, one).Placement, (mapelites::Placement{9, 5, 5, 5}));
}

// The verdict's per-opponent list points into result.WinRateVec itself, so the verdict must not be
// used once result is gone.
TEST(Gate, VerdictSharesTheSeriesRateList) {
  mapelites::Grid grid = mapelites::New(10);
  Gate gate = NewGate(GateConfig{0.5, 0.4}, grid);
  const Result result = makeSeries(8, 2, kTenRates);
  const GateResult gr = gate.Evaluate(result, 1, 0.8, kHalfHalf);
  EXPECT_EQ(gr.Nash.WinRatePerOpponent.data(), result.WinRateVec.data());
  EXPECT_EQ(gr.Nash.WinRatePerOpponent.size(), 10U);
  EXPECT_EQ(gr.WinRate.Wins, 8);
  EXPECT_EQ(gr.WinRate.Total, 10);
}

// Both gates share one grid: the second sees the first's elite, and its equal fitness of 0.8 does
// not beat it, so the outcome depends on the order of the calls.
TEST(Gate, EvaluationsShareTheGridInOrder) {
  mapelites::Grid grid = mapelites::New(10);
  Gate first = NewGate(GateConfig{0.5, 0.4}, grid);
  Gate second = NewGate(GateConfig{0.5, 0.4}, grid);
  const Result result = makeSeries(8, 2, kTenRates);
  EXPECT_TRUE(first.Evaluate(result, 1, 0.8, kHalfHalf).Promoted);
  const GateResult later = second.Evaluate(result, 2, 0.8, kHalfHalf);
  EXPECT_FALSE(later.Promoted);
  EXPECT_EQ(later.Reason, "rejected: niche [5,5,5,5] occupied by fitter bot (fitness=0.800)");
}

}  // namespace
}  // namespace arena
