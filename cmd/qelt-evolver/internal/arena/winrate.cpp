#include "arena/winrate.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace arena {
namespace {

constexpr double z = 1.96;
// The double nearest 3.8416, not the product 1.96 * 1.96 (3.8415999999999997).
constexpr double z2 = 3.8416;
static_assert(std::bit_cast<std::uint64_t>(z2) == 0x400EBB98C7E28241ULL);

// The summary of a record that carries no evidence: no games counted.
constexpr WinRateResult kNeutral{0, 0, 0.5, 0, 1};

}  // namespace

WinRateResult WinRate(std::int64_t wins, std::int64_t total) {
  // No games, or counts that contradict each other (which would also put Rate outside 0..1
  // and the square root below on a negative argument): no evidence either way.
  if (total <= 0 || wins < 0 || wins > total) {
    return kNeutral;
  }
  // Keep the order and grouping of every operation: the results are pinned bit for bit.
  const auto n = static_cast<double>(total);
  const double p = static_cast<double>(wins) / n;
  const double d = z2 / n + 1;
  const double center = (z2 / (n + n) + p) / d;
  const double margin = z * std::sqrt(z2 / (n * (4 * n)) + ((1 - p) * p) / n) / d;
  return WinRateResult{wins, total, p, std::max(0.0, center - margin),
                       std::min(1.0, center + margin)};
}

WinRateResult ComputeFromResult(const Result& r) {
  if (r.Wins < 0 || r.Losses < 0 || r.Draws < 0) {
    return kNeutral;
  }
  std::int64_t total = 0;
  if (__builtin_add_overflow(r.Wins, r.Losses, &total) ||
      __builtin_add_overflow(total, r.Draws, &total)) {
    return kNeutral;  // more games than an int64 counts: not a real series
  }
  return WinRate(r.Wins, total);
}

}  // namespace arena
