/*
 * Tests for the arena's promotion gate, which judges a series result against a Nash threshold and
 * a lower win-rate confidence bound, and also places the candidate in a MAP-Elites grid. Each test
 * builds a grid, wraps it with NewGate, turns wins, losses and per-opponent rates into a Result
 * with makeSeries, and calls Evaluate with a program id, fitness and behaviour vector. Checks fall
 * on the verdict's reason text, flags and placement, and on the grid afterwards, since the gate
 * writes into the grid it was given. Gates built on one grid see each other's placements in call
 * order.
 */
#include "arena/gate.hpp"

#include "arena/arena_test.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace arena {
namespace {

// Smallest entry 0.6; in every case below that uses this list the reason prints Nash=0.600, as it
// prints the smallest rate for the other lists too.
const std::vector<double> kTenRates{0.8, 0.7, 0.9, 0.6, 0.8, 0.7, 0.8, 0.9, 0.7, 0.8};
// In a ten-bin grid 0.5 on each axis lands in bin 5, the centre cell [5,5,5,5] every case expects.
const std::vector<double> kHalfHalf{0.5, 0.5};

// A grid of ten bins whose centre cell [5,5,5,5] holds program 99 with `fitness`.
mapelites::Grid GridWithIncumbent(double fitness) {
  mapelites::Grid grid = mapelites::New(10);
  // Same centre cell kHalfHalf reaches, so the candidate always contests this incumbent.
  grid.TryPlace(99, fitness, 0.5, 0.5, 0.5, 0.5);
  return grid;
}

TEST(Gate, ReasonsOfTheFourVerdicts) {
  struct Case {
    const char* name;
    double incumbent;  // < 0: none
    GateConfig cfg;
    std::int64_t wins, losses;
    std::vector<double> rates;
    std::int64_t id;
    double fitness;
    bool promoted, placed, improved;
    std::string reason;
  };
  // 8 wins of 10 prints CI 0.490–0.943 and 7 of 10 a lower edge of 0.397, just under 0.4. Failed
  // checks are joined with "; " in the order Nash, win rate, niche. A tie in fitness (0.8 against
  // 0.8) keeps the incumbent, and a rejected candidate is still placed when its niche is free. Any
  // comparison with NaN fails, so a NaN on either side rejects.
  const std::vector<Case> cases{
      {"all criteria met",
       -1,
       {0.5, 0.4},
       8,
       2,
       kTenRates,
       1,
       0.8,
       true,
       true,
       false,
       "promoted: Nash=0.600 ≥ 0.500, WR=0.800 (95% CI 0.490–0.943), fills new niche [5,5,5,5]"},
      {"Nash too low",
       -1,
       {0.6, 0},
       7,
       3,
       {0.9, 0.2, 0.9, 0.9, 0.9},
       2,
       0.7,
       false,
       true,
       false,
       "rejected: Nash=0.200 < 0.600"},
      {"fitter incumbent",
       0.99,
       {0.5, 0.4},
       7,
       3,
       kTenRates,
       1,
       0.7,
       false,
       false,
       false,
       "rejected: WR CI lower=0.397 < 0.400; niche [5,5,5,5] occupied by fitter bot "
       "(fitness=0.990)"},
      {"beats incumbent",
       0.4,
       {0.5, 0.4},
       8,
       2,
       kTenRates,
       1,
       0.8,
       true,
       true,
       true,
       "promoted: Nash=0.600 ≥ 0.500, WR=0.800 (95% CI 0.490–0.943), beats niche [5,5,5,5] "
       "champion (0.400→0.800)"},
      {"equal fitness",
       0.8,
       {0.5, 0.4},
       8,
       2,
       kTenRates,
       1,
       0.8,
       false,
       false,
       false,
       "rejected: niche [5,5,5,5] occupied by fitter bot (fitness=0.800)"},
      {"empty series",
       -1,
       {0.5, 0.4},
       0,
       0,
       {},
       1,
       0.1,
       false,
       true,
       false,
       "rejected: WR CI lower=0.000 < 0.400"},
      {"all three fail",
       0.9,
       {0.7, 0.5},
       7,
       3,
       kTenRates,
       1,
       0.2,
       false,
       false,
       false,
       "rejected: Nash=0.600 < 0.700; WR CI lower=0.397 < 0.500; niche [5,5,5,5] occupied by "
       "fitter bot (fitness=0.900)"},
      {"win-rate check off",
       -1,
       {0.0, 0.0},
       0,
       10,
       {0.1},
       1,
       0.5,
       true,
       true,
       false,
       "promoted: Nash=0.100 ≥ 0.000, WR=0.000 (95% CI 0.000–0.278), fills new niche "
       "[5,5,5,5]"},
      {"NaN Nash value",
       -1,
       {0.5, 0.4},
       8,
       2,
       {std::numeric_limits<double>::quiet_NaN()},
       1,
       0.5,
       false,
       true,
       false,
       "rejected: Nash=NaN < 0.500"},
      {"NaN threshold",
       -1,
       {std::numeric_limits<double>::quiet_NaN(), 0.4},
       8,
       2,
       kTenRates,
       1,
       0.5,
       false,
       true,
       false,
       "rejected: Nash=0.600 < NaN"},
  };
  // A fresh grid per case keeps one case's placement out of the next.
  for (const Case& c : cases) {
    mapelites::Grid grid = mapelites::New(10);
    if (c.incumbent >= 0) {
      grid = GridWithIncumbent(c.incumbent);
    }
    // Evaluate writes into this grid; the check after it reads the grid, not the verdict.
    Gate gate = NewGate(c.cfg, grid);
    const Result result = makeSeries(c.wins, c.losses, c.rates);
    const GateResult gr = gate.Evaluate(result, c.id, c.fitness, kHalfHalf);
    EXPECT_EQ(gr.Reason, c.reason) << c.name;
    EXPECT_EQ(gr.Promoted, c.promoted) << c.name;
    EXPECT_EQ(gr.MapElitesPlaced, c.placed) << c.name;
    EXPECT_EQ(gr.MapElitesImproved, c.improved) << c.name;
    EXPECT_EQ(gr.Placement, (mapelites::Placement{5, 5, 5, 5})) << c.name;
    // If not placed, the incumbent 99 must still hold the cell.
    const std::int64_t elite = c.placed ? c.id : 99;
    EXPECT_EQ(grid.Get(5, 5, 5, 5).ProgramID, elite) << c.name;
  }
}

// Promotion and placement are independent: the Nash check fails, yet fitness 0.95 beats the
// incumbent's 0.4 and takes the cell.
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

// An empty vector is padded with 0.5 (centre). Six values are cut to the first four, so 0.75 falls
// in bin 7. A single 0.95 gives bin 9 with the rest padded to 5.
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

TEST(Gate, VerdictSharesTheSeriesRateList) {
  mapelites::Grid grid = mapelites::New(10);
  Gate gate = NewGate(GateConfig{0.5, 0.4}, grid);
  const Result result = makeSeries(8, 2, kTenRates);
  const GateResult gr = gate.Evaluate(result, 1, 0.8, kHalfHalf);
  // The verdict points into the result's own rate list, so the Result must outlive the GateResult.
  EXPECT_EQ(gr.Nash.WinRatePerOpponent.data(), result.WinRateVec.data());
  EXPECT_EQ(gr.Nash.WinRatePerOpponent.size(), 10U);
  EXPECT_EQ(gr.WinRate.Wins, 8);
  EXPECT_EQ(gr.WinRate.Total, 10);
}

// Both gates write to one grid: the second candidate, at equal fitness 0.8, meets the first's
// elite and is rejected.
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
