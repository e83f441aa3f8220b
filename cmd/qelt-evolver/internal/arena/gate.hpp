// The promotion gate: combines the Nash value (psro.hpp), the win-rate interval
// (winrate.hpp) and the niche grid (mapelites/grid.hpp) into a verdict with a one-line
// reason.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "arena/psro.hpp"
#include "arena/winrate.hpp"
#include "mapelites/grid.hpp"

namespace arena {

// The gate's thresholds, passed and stored by value. A NaN in either is a configuration
// fault (CheckGateConfig); a gate made with one fails that criterion for every candidate.
struct GateConfig {
  double NashThreshold = 0;      // the least Nash value that passes
  double WinRateLowerBound = 0;  // the least lower interval end that passes; <= 0: no check
};

// One verdict, a new record per evaluation, owned by the caller.
struct GateResult {
  bool Promoted = false;
  NashResult Nash;  // its WinRatePerOpponent views the evaluated Result's WinRateVec
  WinRateResult WinRate;
  bool MapElitesPlaced = false;    // the candidate took its niche in this evaluation
  bool MapElitesImproved = false;  // ... and the niche already had an elite
  mapelites::Placement Placement;  // the candidate's cell
  // "promoted: ..." or "rejected: ..." with the figures behind the verdict. Doubles print
  // with three decimals, NaN and infinities as "NaN", "+Inf" and "-Inf".
  std::string Reason;
};

// A batch of candidates for Gate::EvaluateMany: candidate i has the series {Wins[i],
// Losses[i], Draws[i]} (no errors), the win-rate list of row i of WinRates, ProgramIDs[i],
// Fitness[i] and the behaviour of row i of Behaviours. Matrices are row after row: WinRates
// has Opponents values a row, Behaviours has Dims (any number; as Evaluate, missing
// descriptors are 0.5 and extra ones ignored). The spans view the caller's arrays.
struct CandidateBatch {
  std::span<const std::int64_t> Wins;
  std::span<const std::int64_t> Losses;
  std::span<const std::int64_t> Draws;
  std::span<const double> WinRates;
  std::size_t Opponents = 0;
  std::span<const std::int64_t> ProgramIDs;
  std::span<const double> Fitness;
  std::span<const double> Behaviours;
  std::size_t Dims = 0;
};

// The verdicts of a batch, one entry per candidate in input order, as arrays: entry i of
// each is the field of the GateResult that Evaluate gives candidate i (flags as 1 or 0;
// NashValue, Rate, Lower and Upper from its Nash and WinRate). All empty when refused.
struct GateBatch {
  std::vector<std::uint8_t> Promoted;
  std::vector<std::uint8_t> Placed;    // MapElitesPlaced
  std::vector<std::uint8_t> Improved;  // MapElitesImproved
  std::vector<mapelites::Placement> Placement;
  std::vector<double> NashValue;
  std::vector<double> Rate;
  std::vector<double> Lower;
  std::vector<double> Upper;
  std::vector<std::string> Reasons;
  // Empty when the batch ran; otherwise which argument does not match the others (named as
  // the Python layer spells it: wins, losses, draws, win_rates, program_ids, fitness,
  // behaviours), and nothing was evaluated: the grid is unchanged.
  std::string Error;
};

class Gate;

// Why `cfg` is not a configuration ("" when it is): a NaN threshold or bound, named as the
// Python layer spells it (nash_threshold, win_rate_lower_bound). Infinities are thresholds
// (-inf passes every value, +inf none). Constant time.
[[nodiscard]] std::string CheckGateConfig(const GateConfig& cfg);

// A gate with a copy of `cfg` that refers to `grid`, which the caller owns, may share, and
// must keep alive (and unmoved) for the gate's lifetime.
[[nodiscard]] Gate NewGate(GateConfig cfg, mapelites::Grid& grid);

class Gate {
 public:
  // Decides on program `programID` with `fitness` and the behaviour descriptors
  // `behaviorVec` (aggression, economy, exploration, formation; missing ones are 0.5, extra
  // ones ignored), from its series `result` (read, not changed). The candidate is offered to
  // the grid whatever the verdict, and becomes its niche's elite when the niche is empty or
  // it is strictly fitter. Promoted when the Nash value reaches NashThreshold, the interval's
  // lower end reaches WinRateLowerBound (or that is <= 0), and the candidate took its niche;
  // a criterion that fails on a NaN counts as failed. Corrupt evidence never passes:
  //   - a win-rate list with an entry no series can give (NaN, or outside [0, 1], infinities
  //     included) has the NaN Nash result (every weight 0, NashValue NaN), whatever
  //     ComputeNash would make of it, so the Nash criterion fails and the reason names the
  //     entry: "Nash=NaN < 0.500 (corrupt win-rate list: entry 0 is 7.000, outside [0, 1])";
  //   - a NaN fitness is not offered to the grid (TryPlace would let it hold its niche for
  //     ever): the niche criterion fails, "niche [5,5,5,5] not offered: fitness is NaN";
  //   - a behaviour that a boxed grid refuses (Grid::Locate) is not offered either: "behaviour
  //     refused: economy 1.5 lies outside the range [0, 1], which this grid refuses", with
  //     Placement BehaviorToCell's cell (one past the last bin in the refused dimension).
  // The result's Nash.WinRatePerOpponent
  // views result.WinRateVec, so `result` must outlive it; a temporary Result does not
  // compile. Not thread-safe: it changes the shared grid without a lock.
  GateResult Evaluate(const Result& result, std::int64_t programID, double fitness,
                      std::span<const double> behaviorVec);
  GateResult Evaluate(const Result&& result, std::int64_t programID, double fitness,
                      std::span<const double> behaviorVec) = delete;

  // The verdicts of a batch: bit for bit and byte for byte what Evaluate of each candidate
  // in turn gives (each one meets the elites the earlier ones left). Refused, with `Error`
  // set, evaluating nothing, unless every array has one entry (or row) per entry of Wins;
  // refused likewise, naming the row, when a fitness is NaN or the grid refuses a behaviour
  // row (padded as Evaluate pads it), so that corrupt evidence stops the batch before it
  // places anything.
  // Cost: an Evaluate per candidate without building a Result (most of it the reason's
  // formatting). A failed allocation stops the batch there, the earlier candidates placed.
  [[nodiscard]] GateBatch EvaluateMany(const CandidateBatch& batch);

 private:
  Gate(GateConfig cfg, mapelites::Grid& grid) : cfg(cfg), grid(&grid) {}
  friend Gate NewGate(GateConfig cfg, mapelites::Grid& grid);

  // Evaluate from the series' summary and its win-rate list (which the result views).
  GateResult decide(const WinRateResult& wr, std::span<const double> winRates,
                    std::int64_t programID, double fitness, std::span<const double> behaviorVec);

  GateConfig cfg;
  mapelites::Grid* grid;  // never null: made from a reference
};

}  // namespace arena
