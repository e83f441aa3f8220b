// A faulty Nash component for the check cases' own tests: the right Nash value, but an
// opponent mix one entry short of the input. Linked in place of psro.cpp.
#include <algorithm>

#include "arena/psro.hpp"

namespace arena {
namespace {

NashResult ShortMix(std::span<const double> winRates) {
  NashResult r;
  r.WinRatePerOpponent = winRates;
  if (winRates.empty()) {
    r.NashValue = 0.5;
    return r;
  }
  r.NashValue = *std::min_element(winRates.begin(), winRates.end());
  r.OpponentMix.assign(winRates.size() - 1, 0.0);
  return r;
}

}  // namespace

NashResult ComputeNash(std::span<const double> winRates) { return ShortMix(winRates); }

NashResult FictitiousPlayNash(std::span<const double> winRates, std::int64_t /*iterations*/) {
  return ShortMix(winRates);
}

}  // namespace arena
