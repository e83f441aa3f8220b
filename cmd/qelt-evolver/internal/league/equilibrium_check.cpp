// The checks of an equilibrium's parts that come from outside the library (a pickled
// result): what a solve guarantees of its answer, checked on the parts alone.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>

#include "format/format.hpp"
#include "league/payoff_table.hpp"
#include "league/zero_sum.hpp"

namespace league {

// Gives an empty string when the mix is non-empty, each weight lies in [0, 1] and the sum is
// within the slack of 1; otherwise a message on the first fault found.
std::string MixFault(std::span<const double> mix, const std::string& name) {
  if (mix.empty()) {
    return name + " is empty";
  }
  double sum = 0;
  for (std::size_t i = 0; i < mix.size(); ++i) {
    const double w = mix[i];
    // Written negated so that a NaN weight fails as well.
    if (!(w >= 0 && w <= 1)) {
      return format::Format("%v[%v] = %v is not a weight within [0, 1]", name, i, w);
    }
    sum += w;
  }
  // The slack grows with the length: three weights allow a sum off by 4e-9.
  const double slack = 1e-9 * static_cast<double>(mix.size() + 1);
  if (!(std::fabs(sum - 1) <= slack)) {
    return format::Format("%v sums to %v, not 1", name, sum);
  }
  return {};
}

std::string ZeroSumFault(const ZeroSumResult& r) {
  // The row mix is checked before the column mix, so only the first fault is reported.
  for (const auto& [mix, name] : {std::pair{std::span<const double>(r.RowMix), "row_mix"},
                                  std::pair{std::span<const double>(r.ColMix), "col_mix"}}) {
    if (std::string fault = MixFault(mix, name); !fault.empty()) {
      return fault;
    }
  }
  if (!std::isfinite(r.Value)) {
    return format::Format("value = %v is not finite", r.Value);
  }
  if (!(r.Gap >= 0 && std::isfinite(r.Gap))) {
    return format::Format("gap = %v is not a finite number >= 0", r.Gap);
  }
  return {};
}

std::string MetaNashFault(const MetaNashResult& r) {
  // Negative and repeated indices are rejected before any length is compared.
  std::unordered_set<std::int64_t> seen;
  for (const std::int64_t p : r.Players) {
    if (p < 0) {
      return format::Format("players holds %v, not a player index", p);
    }
    if (!seen.insert(p).second) {
      return format::Format("players holds %v twice", p);
    }
  }
  // Players, Mix and NashAverage must have the same length; if all three are empty, MixFault then
  // reports the empty mix, so the log below never sees zero.
  if (r.Mix.size() != r.Players.size() || r.NashAverage.size() != r.Players.size()) {
    return format::Format("%v players, %v weights in mix and %v in nash_average: not one each",
                          r.Players.size(), r.Mix.size(), r.NashAverage.size());
  }
  if (std::string fault = MixFault(r.Mix, "mix"); !fault.empty()) {
    return fault;
  }
  for (std::size_t i = 0; i < r.NashAverage.size(); ++i) {
    if (!std::isfinite(r.NashAverage[i])) {
      return format::Format("nash_average[%v] = %v is not finite", i, r.NashAverage[i]);
    }
  }
  if (!(r.Gap >= 0 && std::isfinite(r.Gap))) {
    return format::Format("gap = %v is not a finite number >= 0", r.Gap);
  }
  // With n players the entropy may reach log(n) plus 1e-9: with one player it must be within 1e-9
  // of 0.
  const double most = std::log(static_cast<double>(r.Players.size())) + 1e-9;
  if (!(r.Entropy >= 0 && r.Entropy <= most)) {
    return format::Format("entropy = %v is not within [0, log(%v)]", r.Entropy, r.Players.size());
  }
  return {};
}

}  // namespace league
