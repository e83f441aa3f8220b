// Opponents for a learner: prioritized fictitious self-play (PFSP) weights from the learner's
// win rates, and draws of opponents by any weights (the PFSP weights or a Nash mixture).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "league/payoff_table.hpp"
#include "prng/generator.hpp"

namespace league {

// How PFSP turns the learner's win rate x against an opponent into that opponent's weight.
enum class Weighting {
  Squared,      // (1 - x)^2: the opponents the learner loses to, strongly
  Variance,     // x * (1 - x): the opponents it is even with
  Linear,       // 1 - x
  LinearCapped  // min(0.5, 1 - x): the hard ones, but none more than an even one
};

// PfspWeights' result: one weight per rate, summing to 1 up to rounding, or no weights and a
// one-line Error.
struct WeightsResult {
  std::vector<double> Weights;
  std::string Error;
};

// The PFSP weights f(x_i) / sum_k f(x_k) of the win rates `winRates` (the learner's rate
// against each opponent), with f chosen by `weighting`; the uniform weights 1 / K when every
// f(x_i) is 0 (the learner beats everyone, or is even nowhere). Errors: an empty list, a NaN
// or a rate outside [0, 1] (named by its index), a `weighting` that is none of the
// enumerators. O(K); the sum is taken in order, so the doubles are the same on every build.
[[nodiscard]] WeightsResult PfspWeights(std::span<const double> winRates, Weighting weighting);

// A learner's PFSP weights from the table: Opponents are player indices (the learner is never
// one of them) and Weights[k] the weight of Opponents[k], summing to 1 up to rounding; or
// Status names the refusal and both are empty.
struct LearnerWeights {
  std::vector<std::int64_t> Opponents;
  std::vector<double> Weights;
  TableStatus Status;
};

// PfspWeights of the learner's win rates (counting draws as `draws` says) against each
// opponent: the table's active players (first form) or `players`, in that order, leaving out
// the learner wherever it appears. An opponent the learner has not played yet counts as an
// even one (rate 0.5, the neutral rate of an unplayed pair): it is neither the most nor the
// least wanted, and a few games against it give it its place. The learner itself may be
// retired (a newcomer not yet admitted, say). Refused: an unknown learner, an invalid
// selection, no opponent left. O(K).
[[nodiscard]] LearnerWeights Pfsp(const PayoffTable& table, std::int64_t learner,
                                  Weighting weighting, Draws draws = Draws::Half);
[[nodiscard]] LearnerWeights Pfsp(const PayoffTable& table, std::int64_t learner,
                                  std::span<const std::int64_t> players, Weighting weighting,
                                  Draws draws);

// How SampleOpponents ended.
enum class SampleEnd : std::uint8_t {
  kDone,     // every index drawn
  kRefused,  // the arguments were refused (see Error)
  kStopped,  // the stop callback asked to stop
};

// SampleOpponents' result: the drawn indices, or none and a one-line Error (or End kStopped).
struct SampleResult {
  std::vector<std::int64_t> Indices;
  std::string Error;
  SampleEnd End = SampleEnd::kDone;
};

// `n` indices drawn with replacement, index i with probability weights[i] / sum(weights), by
// Vose's alias method: O(K) set-up, then two draws of `rng` per index (Below(K), then Next()),
// O(1) each.
//
// Exact and the same everywhere: the weights become 64-bit integers (scaled by a power of two
// so that their sum stays below 2^64, the bits below that scale dropped) and the alias table
// is built and read in integer arithmetic, so the draws depend on the seed and those integers
// alone. Hence weights scaled by a power of two give the same draws, and so do weights scaled
// by any constant when the scaled doubles are exactly proportional to the originals and no
// bit is dropped (integers up to 2^(64 - ceil(log2 K)) in all, for example); each index's
// probability is exact to within 2^-64. An index of weight 0 is never drawn (nor one whose
// weight lies below 2^-(64 - ceil(log2 K)) times the largest, which falls to 0 in the scaling).
//
// Errors (nothing drawn, `rng` untouched): a negative, NaN or infinite weight (named by its
// index), an empty list or weights that are all 0, `n` below 0. `stop`, asked before every
// 4096 draws, ends the call with no indices and `rng` untouched (End kStopped): the draws
// come from a copy of `rng`, which takes the copy's state at the end.
[[nodiscard]] SampleResult SampleOpponents(std::span<const double> weights, std::int64_t n,
                                           prng::Generator& rng,
                                           const std::function<bool()>& stop = {});

}  // namespace league
