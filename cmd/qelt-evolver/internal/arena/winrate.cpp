#include "arena/winrate.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace arena {
namespace {

constexpr double z = 1.96;
// The double nearest 3.8416, not the product 1.96 * 1.96 (3.8415999999999997).
constexpr double z2 = 3.8416;
static_assert(std::bit_cast<std::uint64_t>(z2) == 0x400EBB98C7E28241ULL);

// a + b + c, held at the nearest end of the int64 range when the exact sum leaves it.
std::int64_t SaturatingSum(std::int64_t a, std::int64_t b, std::int64_t c) {
  __extension__ using Wide = __int128;  // holds any sum of three int64 values exactly
  const Wide sum = Wide{a} + Wide{b} + Wide{c};
  return static_cast<std::int64_t>(std::clamp<Wide>(sum, std::numeric_limits<std::int64_t>::min(),
                                                    std::numeric_limits<std::int64_t>::max()));
}

}  // namespace

WinRateResult WinRate(std::int64_t wins, std::int64_t total) {
  if (total <= 0) {  // a negative total counts no games either
    return WinRateResult{0, 0, 0.5, 0, 1};
  }
  // Wins outside 0..total are held at the nearer end, so that Rate lies within 0..1 and the
  // square root below never sees a negative argument (which would give NaN).
  wins = std::clamp<std::int64_t>(wins, 0, total);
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
  return WinRate(r.Wins, SaturatingSum(r.Wins, r.Losses, r.Draws));
}

}  // namespace arena
