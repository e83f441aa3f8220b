// The arena's check cases: each builds its own inputs, calls the arena, and records one
// message per deviation from the expected outcome. The driver's case table runs them.
#include "arena/arena_test.hpp"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "arena/arena.hpp"
#include "arena/gate.hpp"
#include "arena/psro.hpp"
#include "arena/winrate.hpp"
#include "format/format.hpp"
#include "mapelites/grid.hpp"
#include "prng/generator.hpp"
#include "unittest/case.hpp"

namespace arena {
namespace {

// The absolute difference helper of these cases: the negated value below 0, else the value.
double abs(double v) { return v < 0 ? -v : v; }

}  // namespace

// Ratings rise by 50 per index, so every rating is distinct and the pool arrives in ascending
// order, the reverse of the order selectDiverse sorts it into; the selection cases rely on the
// distinct BotIDs to count unique picks.
std::vector<BotRecord> makeBots(std::int64_t n) {
  std::vector<BotRecord> bots;
  for (std::int64_t i = 0; i < n; ++i) {
    bots.push_back(BotRecord{format::Format("b_%04d", i), format::Format("bot-%d", i), "", "",
                             1000 + 50 * static_cast<double>(i)});
  }
  return bots;
}

// Only wins, losses and the per-opponent rates are set; every other Result field keeps its
// default, so the gate cases see no draws or errors unless Result's defaults say otherwise.
Result makeSeries(std::int64_t wins, std::int64_t losses, std::vector<double> rates) {
  Result r;
  r.Wins = wins;
  r.Losses = losses;
  r.WinRateVec = std::move(rates);
  return r;
}

// --- Nash value -------------------------------------------------------------------------

void TestComputeNash_EmptySlice(unittest::CaseHandle& t) {
  const std::vector<double> rates;
  // With no opponents there is no minimum to take, and the case expects the neutral 0.5 exactly.
  const NashResult r = ComputeNash(rates);
  if (r.NashValue != 0.5) {
    t.Reportf("empty: NashValue = %.3f, want 0.5", r.NashValue);
  }
}

void TestComputeNash_SingleOpponent(unittest::CaseHandle& t) {
  const std::vector<double> rates{0.7};
  const NashResult r = ComputeNash(rates);
  // Exact comparison: a single rate must come back unchanged, with no arithmetic on it.
  if (r.NashValue != 0.7) {
    t.Reportf("single: NashValue = %.3f, want 0.7", r.NashValue);
  }
  // The mix's length is checked before any entry is read.
  if (r.OpponentMix.size() != rates.size()) {
    t.Reportf("single: OpponentMix has %d entries, want %d", r.OpponentMix.size(), rates.size());
  } else if (r.OpponentMix[0] != 1.0) {
    t.Reportf("single: mix[0] = %.3f, want 1.0", r.OpponentMix[0]);
  }
}

// The value is the lowest rate, 0.3 at index 1, so the mix is expected to be pure: [0, 1, 0].
void TestComputeNash_MinimumIsHardestOpponent(unittest::CaseHandle& t) {
  const std::vector<double> rates{0.8, 0.3, 0.6};
  const NashResult r = ComputeNash(rates);
  if (r.NashValue != 0.3) {
    t.Reportf("NashValue = %.3f, want 0.3", r.NashValue);
  }
  for (std::size_t i = 0; i < r.OpponentMix.size(); ++i) {
    const double w = r.OpponentMix[i];
    if (i == 1) {
      if (w != 1.0) {
        t.Reportf("mix[1] = %.3f, want 1.0", w);
      }
    } else if (w != 0.0) {
      t.Reportf("mix[%d] = %.3f, want 0.0", i, w);
    }
  }
}

// Two opponents share the minimum 0.2 (indices 0 and 2), and the weight is expected to split
// evenly between them, none going to the 0.8 opponent.
void TestComputeNash_TiedMinimum(unittest::CaseHandle& t) {
  const std::vector<double> rates{0.2, 0.8, 0.2};
  const NashResult r = ComputeNash(rates);
  if (r.NashValue != 0.2) {
    t.Reportf("NashValue = %.3f, want 0.2", r.NashValue);
  }
  if (r.OpponentMix.size() != rates.size()) {
    t.Reportf("tied: OpponentMix has %d entries, want %d", r.OpponentMix.size(), rates.size());
  } else {  // the entry checks read entries 0 to 2
    if (!(r.OpponentMix[0] == 0.5 && r.OpponentMix[2] == 0.5)) {
      t.Reportf("tied mix = %v, want [0.5 0.0 0.5]", r.OpponentMix);
    }
    if (r.OpponentMix[1] != 0.0) {
      t.Reportf("mix[1] = %.3f, want 0.0", r.OpponentMix[1]);
    }
  }
}

// Every opponent ties, so each gets 1/3; a 1e-9 tolerance is used because 1/3 has no exact double.
void TestComputeNash_AllEqual(unittest::CaseHandle& t) {
  const std::vector<double> rates{0.5, 0.5, 0.5};
  const NashResult r = ComputeNash(rates);
  if (r.NashValue != 0.5) {
    t.Reportf("all-equal: NashValue = %.3f, want 0.5", r.NashValue);
  }
  const double expected = 1.0 / 3.0;
  for (std::size_t i = 0; i < r.OpponentMix.size(); ++i) {
    if (abs(r.OpponentMix[i] - expected) > 1e-9) {
      t.Reportf("mix[%d] = %.6f, want %.6f", i, r.OpponentMix[i], expected);
    }
  }
}

// Fictitious play only approaches the minimax value, so after 10000 iterations the case accepts
// anything within 0.01 of the row's minimum, 0.3.
void TestFictitiousPlayNash_MatchesMinimaxForSingleRow(unittest::CaseHandle& t) {
  const std::vector<double> rates{0.8, 0.3, 0.6};
  const NashResult r = FictitiousPlayNash(rates, 10000);
  if (abs(r.NashValue - 0.3) > 0.01) {
    t.Reportf("fictitious play: NashValue = %.3f, want ≈0.3", r.NashValue);
  }
}

// --- Win rate ---------------------------------------------------------------------------

void TestWinRate_ZeroTotal(unittest::CaseHandle& t) {
  // No games played gives the neutral rate 0.5 rather than a division by zero.
  const WinRateResult r = WinRate(0, 0);
  if (r.Rate != 0.5) {
    t.Reportf("zero total: Rate = %.3f, want 0.5", r.Rate);
  }
}

void TestWinRate_AllWins(unittest::CaseHandle& t) {
  // The second argument is the total, so 10 of 10 is a rate of exactly 1; the interval must still
  // be ordered at that edge.
  const WinRateResult r = WinRate(10, 10);
  if (r.Rate != 1.0) {
    t.Reportf("all wins: Rate = %.3f, want 1.0", r.Rate);
  }
  if (r.Lower > r.Upper) {
    t.Reportf("CI inverted: lower=%.3f upper=%.3f", r.Lower, r.Upper);
  }
}

void TestWinRate_AllLosses(unittest::CaseHandle& t) {
  const WinRateResult r = WinRate(0, 10);
  if (r.Rate != 0) {
    t.Reportf("all losses: Rate = %.3f, want 0.0", r.Rate);
  }
  if (r.Lower < 0 || r.Upper > 1) {
    t.Reportf("CI out of [0,1]: lower=%.3f upper=%.3f", r.Lower, r.Upper);
  }
}

// The interval must contain 0.5 strictly on both sides: neither bound may equal the rate.
void TestWinRate_FiftyPercent(unittest::CaseHandle& t) {
  const WinRateResult r = WinRate(5, 10);
  if (abs(r.Rate - 0.5) > 1e-9) {
    t.Reportf("50%%: Rate = %.3f, want 0.5", r.Rate);
  }
  if (r.Lower >= 0.5 || r.Upper <= 0.5) {
    t.Reportf("50%% CI should straddle 0.5: lower=%.3f upper=%.3f", r.Lower, r.Upper);
  }
}

void TestWinRate_CIBounds(unittest::CaseHandle& t) {
  // Sweeps every outcome of 10 games, including both edges 0 and 10, checking the interval stays
  // inside [0, 1] and ordered.
  for (std::int64_t wins = 0; wins <= 10; ++wins) {
    const WinRateResult r = WinRate(wins, 10);
    if (r.Lower < 0 || r.Upper > 1) {
      t.Reportf("wins=%d: CI [%.3f, %.3f] outside [0,1]", wins, r.Lower, r.Upper);
    }
    if (r.Lower > r.Upper) {
      t.Reportf("wins=%d: lower (%.3f) > upper (%.3f)", wins, r.Lower, r.Upper);
    }
  }
}

// 7 wins, 2 losses and 1 draw give a rate of 7 / 10 = 0.7, so draws count in the total but not as
// wins.
void TestComputeFromResult_Basic(unittest::CaseHandle& t) {
  Result result;
  result.Wins = 7;
  result.Losses = 2;
  result.Draws = 1;
  const WinRateResult r = ComputeFromResult(result);
  if (r.Wins != 7) {
    t.Reportf("Wins = %d, want 7", r.Wins);
  }
  if (abs(r.Rate - 0.7) > 1e-9) {
    t.Reportf("Rate = %.3f, want 0.7", r.Rate);
  }
}

// Errors alone count as no games: the total stays 0.
void TestComputeFromResult_OnlyErrors(unittest::CaseHandle& t) {
  Result result;
  result.Errors = 5;
  const WinRateResult r = ComputeFromResult(result);
  if (r.Total != 0) {
    t.Reportf("Total = %d, want 0 (errors excluded)", r.Total);
  }
}

// --- Promotion gate ---------------------------------------------------------------------

void TestGate_PromotedWhenAllCriteriaMet(unittest::CaseHandle& t) {
  // An empty grid has no incumbent, so a promoted candidate is expected to be placed without
  // counting as an improvement over one.
  mapelites::Grid grid = mapelites::New(10);
  Gate gate = NewGate(GateConfig{0.5, 0.4}, grid);
  const Result result = makeSeries(8, 2, kTenRates);
  const GateResult gr = gate.Evaluate(result, 1, 0.8, kHalfHalf);
  if (!gr.Promoted) {
    t.Reportf("expected promoted, got rejected: %s", gr.Reason);
  }
  if (!gr.MapElitesPlaced) {
    t.Report("expected MapElitesPlaced = true for empty grid");
  }
  if (gr.MapElitesImproved) {
    t.Report("expected MapElitesImproved = false for empty cell");
  }
}

void TestGate_RejectedWhenNashTooLow(unittest::CaseHandle& t) {
  mapelites::Grid grid = mapelites::New(10);
  // The row's hardest opponent is at 0.2, so the Nash value the cases above would give is 0.2, and
  // the gate built with 0.6 is expected to reject.
  Gate gate = NewGate(GateConfig{0.6, 0}, grid);
  const Result result = makeSeries(7, 3, {0.9, 0.2, 0.9, 0.9, 0.9});
  const GateResult gr = gate.Evaluate(result, 2, 0.7, kHalfHalf);
  if (gr.Promoted) {
    t.Reportf("should be rejected (Nash too low), got: %s", gr.Reason);
  }
}

void TestGate_RejectedWhenNicheOccupiedByFitterBot(unittest::CaseHandle& t) {
  mapelites::Grid grid = mapelites::New(10);
  // Pre-fills the grid with an entry at 0.99, above the 0.7 the candidate is evaluated with, so
  // the candidate can neither take the cell nor be promoted.
  grid.TryPlace(99, 0.99, 0.5, 0.5, 0.5, 0.5);
  Gate gate = NewGate(GateConfig{0.5, 0.4}, grid);
  const Result result = makeSeries(7, 3, kTenRates);
  const GateResult gr = gate.Evaluate(result, 1, 0.7, kHalfHalf);
  if (gr.Promoted) {
    t.Reportf("should be rejected (niche occupied by fitter bot), got: %s", gr.Reason);
  }
  if (gr.MapElitesPlaced) {
    t.Report("MapElitesPlaced should be false when existing bot is fitter");
  }
}

void TestGate_PromotedWhenOutperformsNicheChampion(unittest::CaseHandle& t) {
  mapelites::Grid grid = mapelites::New(10);
  // The incumbent here is at 0.4, below the candidate's 0.8, so the candidate is expected to
  // replace it and count as an improvement.
  grid.TryPlace(99, 0.4, 0.5, 0.5, 0.5, 0.5);
  Gate gate = NewGate(GateConfig{0.5, 0.4}, grid);
  const Result result = makeSeries(8, 2, kTenRates);
  const GateResult gr = gate.Evaluate(result, 1, 0.8, kHalfHalf);
  if (!gr.Promoted) {
    t.Reportf("should be promoted (beats incumbent), got: %s", gr.Reason);
  }
  if (!gr.MapElitesImproved) {
    t.Report("MapElitesImproved should be true when beating existing champion");
  }
}

// --- Opponent selection -----------------------------------------------------------------

void TestSelectDiverse_EmptyPool(unittest::CaseHandle& t) {
  // An empty pool returns nothing whatever n asks for.
  prng::Generator rng(42);
  std::vector<BotRecord> pool;
  const auto got = selectDiverse(pool, 5, rng);
  if (!got.empty()) {
    t.Reportf("empty pool: got %d opponents, want 0", got.size());
  }
}

void TestSelectDiverse_ExactlyN(unittest::CaseHandle& t) {
  prng::Generator rng(42);
  // m == n takes the spread branch: positions floor(i / 5 * 5) = i for i = 0..4.
  std::vector<BotRecord> pool = makeBots(5);
  const auto got = selectDiverse(pool, 5, rng);
  if (got.size() != 5) {
    t.Reportf("exact n: got %d opponents, want 5", got.size());
  }
}

void TestSelectDiverse_MoreThanN(unittest::CaseHandle& t) {
  prng::Generator rng(42);
  // 20 bots and n = 10: positions floor(i / 10 * 20) = 2i, that is 0, 2, ..., 18, so all ten picks
  // are distinct bots.
  std::vector<BotRecord> pool = makeBots(20);
  const auto got = selectDiverse(pool, 10, rng);
  if (got.size() != 10) {
    t.Reportf("more than n: got %d opponents, want 10", got.size());
  }
  std::set<std::string> unique;
  for (const BotRecord& bot : got) {
    unique.insert(bot.BotID);
  }
  if (unique.size() != 10) {
    t.Reportf("duplicates in diverse selection: got %d unique, want 10", unique.size());
  }
}

void TestSelectDiverse_FewerThanN(unittest::CaseHandle& t) {
  prng::Generator rng(42);
  // 3 bots for 10 picks takes the permutation branch: three whole rounds plus one bot, so each bot
  // appears 3 or 4 times; only the count is checked.
  std::vector<BotRecord> pool = makeBots(3);
  const auto got = selectDiverse(pool, 10, rng);
  if (got.size() != 10) {
    t.Reportf("fewer than n: got %d opponents, want 10", got.size());
  }
}

}  // namespace arena
