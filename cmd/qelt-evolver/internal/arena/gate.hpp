// The promotion gate: combines the Nash value (psro.hpp), the win-rate interval
// (winrate.hpp) and the niche grid (mapelites/grid.hpp) into a verdict with a one-line
// reason.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "arena/psro.hpp"
#include "arena/winrate.hpp"
#include "mapelites/grid.hpp"

namespace arena {

// The gate's thresholds, passed and stored by value.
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

class Gate;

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
  // a criterion that fails on a NaN counts as failed. The result's Nash.WinRatePerOpponent
  // views result.WinRateVec, so `result` must outlive it; a temporary Result does not
  // compile. Not thread-safe: it changes the shared grid without a lock.
  GateResult Evaluate(const Result& result, std::int64_t programID, double fitness,
                      std::span<const double> behaviorVec);
  GateResult Evaluate(const Result&& result, std::int64_t programID, double fitness,
                      std::span<const double> behaviorVec) = delete;

 private:
  Gate(GateConfig cfg, mapelites::Grid& grid) : cfg(cfg), grid(&grid) {}
  friend Gate NewGate(GateConfig cfg, mapelites::Grid& grid);

  GateConfig cfg;
  mapelites::Grid* grid;  // never null: made from a reference
};

}  // namespace arena
