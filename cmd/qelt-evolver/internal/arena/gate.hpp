// The promotion gate: combines the Nash value (psro.hpp), the win-rate interval
// (winrate.hpp) and the niche grid (mapelites/grid.hpp) into a verdict with a one-line
// reason.
#pragma once

#include <cstddef>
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

// The criteria a verdict failed, as bits of VerdictFacts::Failed and GateBatch::Failed.
enum FailedCriterion : std::uint8_t {
  kNashFailed = 1,     // the Nash value is below NashThreshold (or NaN)
  kWinRateFailed = 2,  // the interval's lower end is below WinRateLowerBound (or NaN)
  kNicheFailed = 4,    // the candidate did not take its niche
};

// The figures behind one verdict, all a reason is written from (RenderReason).
struct VerdictFacts {
  GateConfig Config;
  std::uint8_t Failed = 0;  // FailedCriterion bits; 0: promoted
  double NashValue = 0;
  double Rate = 0;
  double Lower = 0;
  double Upper = 0;
  mapelites::Placement Placement;  // the candidate's cell
  bool HadElite = false;           // the niche had an elite before the candidate
  double EliteFitness = 0;         // that elite's fitness (0 when it had none)
  double Fitness = 0;              // the candidate's
  // The first entry of the win-rate list that no series can give (NaN, or outside [0, 1]),
  // -1 when there is none; and its value.
  std::int64_t CorruptEntry = -1;
  double CorruptRate = 0;
  // Under the grid's "adaptive" rule, how many more evaluations of the candidate the niche
  // wants before it may replace the elite (the niche criterion then fails with "niche
  // [x,y,z,w] needs N more evaluations of the candidate"); 0 otherwise.
  std::int64_t Needed = 0;
  // Why the candidate was not offered to the grid ("behaviour refused: ...", "niche [...] not
  // offered: fitness is NaN"); empty when it was. Only Evaluate sets it: a batch refuses such
  // evidence before it evaluates.
  std::string NotOffered;
};

// The reason of a verdict: "promoted: ..." or "rejected: " and the failed criteria's texts
// joined with "; ", in the order Nash, win rate, niche. Doubles print with three decimals,
// NaN and infinities as "NaN", "+Inf" and "-Inf". Evaluate and GateBatch::Reason both write
// their reasons with it, so a batch's reasons are byte for byte Evaluate's. Allocates the
// string.
[[nodiscard]] std::string RenderReason(const VerdictFacts& facts);

// The verdicts of a batch, one entry per candidate in input order, kept as the figures
// behind them: entry i of each array is what Evaluate gives candidate i (flags as 1 or 0;
// NashValue, Rate, Lower and Upper from its Nash and WinRate), and Reason(i) writes its
// reason from them only when asked. All empty when refused.
struct GateBatch {
  GateConfig Config;  // the gate's, which every reason quotes
  std::vector<std::uint8_t> Promoted;
  std::vector<std::uint8_t> Placed;    // MapElitesPlaced
  std::vector<std::uint8_t> Improved;  // MapElitesImproved
  std::vector<std::uint8_t> Failed;    // FailedCriterion bits
  std::vector<mapelites::Placement> Placement;
  std::vector<double> NashValue;
  std::vector<double> Rate;
  std::vector<double> Lower;
  std::vector<double> Upper;
  std::vector<double> Fitness;             // the candidate's
  std::vector<double> EliteFitness;        // the niche's elite before it; 0 where it had none
  std::vector<std::int64_t> CorruptEntry;  // as VerdictFacts: -1, or the first corrupt rate
  std::vector<double> CorruptRate;         // its value (0 where there is none)
  // VerdictFacts::Needed of each verdict; empty when no verdict needs evaluations (every
  // grid but an "adaptive" one), so that such a batch is what it was before the rule existed.
  std::vector<std::int64_t> Needed;
  // Empty when the batch ran; otherwise which argument does not match the others (named as
  // the Python layer spells it: wins, losses, draws, win_rates, program_ids, fitness,
  // behaviors), and nothing was evaluated: the grid is unchanged.
  std::string Error;
  // kDone; kRefused with Error; kStopped: the stop callback asked to stop, no verdict is
  // kept and the grid is as it was before the batch.
  mapelites::BatchEnd End = mapelites::BatchEnd::kDone;

  // The number of verdicts.
  [[nodiscard]] std::size_t Size() const noexcept { return Promoted.size(); }
  // The figures of verdict i, i < Size(). Whether the niche had an elite is not stored: it
  // had one exactly when the candidate improved on it or was not placed.
  [[nodiscard]] VerdictFacts Facts(std::size_t i) const;
  // The reason of verdict i, i < Size(): byte for byte the Reason Evaluate gave.
  [[nodiscard]] std::string Reason(std::size_t i) const { return RenderReason(Facts(i)); }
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

  // The verdicts of a batch: bit for bit (and, through Reason, byte for byte) what Evaluate of
  // each candidate in turn gives (each one meets the elites the earlier ones left). Refused,
  // with `Error` set, evaluating nothing, unless every array has one entry (or row) per
  // entry of Wins; refused likewise, naming the row, when a fitness is NaN or the grid
  // refuses a behaviour row (padded as Evaluate pads it), so that corrupt evidence stops the
  // batch before it places anything. Cost per candidate: the interval, one pass over its win
  // rates and one probe of the grid (Grid::Offer); no Result, Nash mix or reason is built,
  // and nothing is allocated but the result's arrays, sized once, and the grid's journal of
  // replaced elites. `stop` is asked before every mapelites::kStopChunk candidates; once it
  // answers true, every offer of the batch is undone and the result is empty, End kStopped.
  // A failed allocation of a new niche undoes the batch likewise and throws std::bad_alloc.
  [[nodiscard]] GateBatch EvaluateMany(const CandidateBatch& batch,
                                       const mapelites::StopFn& stop = {});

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
