#include "arena/psro.hpp"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>

namespace arena {
namespace {

constexpr std::int64_t kDefaultIterations = 1000;

NashResult EmptyNash() { return NashResult{{}, 0.5, {}}; }

}  // namespace

NashResult ComputeNash(std::span<const double> winRates) {
  if (winRates.empty()) {
    return EmptyNash();
  }
  double minVal = winRates[0];
  for (const double w : winRates.subspan(1)) {
    if (w < minVal) {
      minVal = w;
    }
  }
  const auto count = std::count(winRates.begin(), winRates.end(), minVal);
  std::vector<double> mix(winRates.size(), 0.0);
  for (std::size_t i = 0; i < winRates.size(); ++i) {
    if (winRates[i] == minVal) {
      mix[i] = 1.0 / static_cast<double>(count);
    }
  }
  return NashResult{std::move(mix), minVal, winRates};
}

NashResult FictitiousPlayNash(std::span<const double> winRates, std::int64_t iterations) {
  return *FictitiousPlayNash(winRates, iterations, std::function<bool()>());
}

std::optional<NashResult> FictitiousPlayNash(std::span<const double> winRates,
                                             std::int64_t iterations,
                                             const std::function<bool()>& stop) {
  if (winRates.empty()) {
    return EmptyNash();
  }
  if (iterations <= 0) {
    iterations = kDefaultIterations;
  }
  std::vector<double> counts(winRates.size(), 0.0);
  // Every round searches the whole list. The rounds an entry answers in a row are counted in
  // a register and added to its count when another entry answers (or at the end): the same
  // whole numbers as adding 1 per round, without a store and a reload in every round.
  std::size_t answering = 0;
  std::int64_t run = 0;
  // The rounds run in blocks of about 2^16 comparisons, `stop` asked between two blocks.
  const auto block = std::max<std::int64_t>(
      1, (std::int64_t{1} << 16) / static_cast<std::int64_t>(winRates.size()));
  for (std::int64_t round = 0; round < iterations;) {
    const std::int64_t end = iterations - round > block ? round + block : iterations;
    for (; round < end; ++round) {
      // The first minimum; `lowest` is always winRates[best], kept in a register.
      std::size_t best = 0;
      double lowest = winRates[0];
      for (std::size_t i = 1; i < winRates.size(); ++i) {
        if (winRates[i] < lowest) {
          best = i;
          lowest = winRates[i];
        }
      }
      if (best != answering) {
        counts[answering] += static_cast<double>(run);
        answering = best;
        run = 0;
      }
      ++run;
    }
    if (stop && round < iterations && stop()) {
      return std::nullopt;
    }
  }
  counts[answering] += static_cast<double>(run);
  // The mix reuses the counts' storage: entry i becomes counts[i] / iterations in place.
  std::vector<double>& mix = counts;
  const auto rounds = static_cast<double>(iterations);
  double expected = 0;
  for (std::size_t i = 0; i < winRates.size(); ++i) {
    mix[i] = mix[i] / rounds;
    expected += mix[i] * winRates[i];
  }
  return NashResult{std::move(mix), expected, winRates};
}

}  // namespace arena
