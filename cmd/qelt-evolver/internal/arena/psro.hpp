// The Nash value of a candidate against its opponent set. The win-rate list is a game with
// one row (the candidate's fixed strategy) and one column per opponent; the opponents answer
// with the mix of columns that holds the candidate lowest, and the Nash value is the
// candidate's win rate against that mix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

namespace arena {

// The opponents' answer and its value, returned by value.
struct NashResult {
  // One weight per opponent, in input order; non-empty weights sum to 1 up to rounding
  // (all 0 for a ComputeNash input whose entry 0 is NaN). Empty for an empty input.
  std::vector<double> OpponentMix;
  // The candidate's win rate against OpponentMix.
  double NashValue = 0;
  // The caller's win-rate list itself, not a copy: valid while that list lives unchanged.
  std::span<const double> WinRatePerOpponent;
};

template <class T>
inline constexpr bool IsSpan = false;
template <class T, std::size_t N>
inline constexpr bool IsSpan<std::span<T, N>> = true;

// An argument that would leave WinRatePerOpponent dangling: a temporary list. A span, even a
// temporary one, views a list that outlives the call, so it is not one.
template <class R>
concept TemporaryList = !std::is_lvalue_reference_v<R> && !IsSpan<std::remove_cvref_t<R>>;

// The exact Nash value: the minimum entry, with the weight shared evenly by every entry equal
// to it (IEEE comparisons: a NaN entry is never the minimum unless it is entry 0, which then
// gives NashValue NaN and all weights 0). An empty list gives NashValue 0.5 and empty lists.
// Three passes over the list; allocates the mix only.
[[nodiscard]] NashResult ComputeNash(std::span<const double> winRates);
template <class R>
requires TemporaryList<R> NashResult ComputeNash(R&&)
= delete;  // the result would view a destroyed list

// The Nash value by fictitious play over `iterations` rounds (1000 when iterations <= 0):
// each round the opponents answer with the first minimal entry, and the mix is the share of
// rounds each entry answered. For finite rates this is weight 1 on the first minimum; a NaN
// entry anywhere, or an infinite entry of weight 0, makes NashValue NaN. An empty list gives the
// ComputeNash result. Cost: iterations * (length - 1) comparisons; allocates the mix only.
[[nodiscard]] NashResult FictitiousPlayNash(std::span<const double> winRates,
                                            std::int64_t iterations);
template <class R>
requires TemporaryList<R> NashResult FictitiousPlayNash(R&&, std::int64_t)
= delete;  // would view a destroyed list

// FictitiousPlayNash that can be stopped: it calls `stop` between blocks of rounds (a block
// is about 2^16 comparisons, whatever the list's length) and, when `stop` returns true,
// abandons the play and returns nothing. Otherwise the same result, bit for bit. An empty
// `stop` is never called. For a caller that must answer an interrupt of a long play.
[[nodiscard]] std::optional<NashResult> FictitiousPlayNash(std::span<const double> winRates,
                                                           std::int64_t iterations,
                                                           const std::function<bool()>& stop);
template <class R>
requires TemporaryList<R> std::optional<NashResult> FictitiousPlayNash(R&&, std::int64_t,
                                                                       const std::function<bool()>&)
= delete;  // would view a destroyed list

}  // namespace arena
