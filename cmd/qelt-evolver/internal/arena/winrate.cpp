#include "arena/winrate.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

#include "simd/clones.hpp"

namespace arena {
namespace {

constexpr double z = 1.96;
// The double nearest 3.8416, not the product 1.96 * 1.96 (3.8415999999999997).
constexpr double z2 = 3.8416;
static_assert(std::bit_cast<std::uint64_t>(z2) == 0x400EBB98C7E28241ULL);

// The summary of a record that carries no evidence: no games counted.
constexpr WinRateResult kNeutral{0, 0, 0.5, 0, 1};

// Whether `wins` of `total` is a record with evidence: games counted, and no more won than
// played. Anything else would also put the rate outside 0..1 and the square root below on a
// negative argument.
constexpr bool counted(std::int64_t wins, std::int64_t total) {
  return (total > 0) & (wins >= 0) & (wins <= total);
}

struct Interval {
  double rate, lower, upper;
};

// The Wilson interval of `w` wins out of `n` games, both already doubles. The one place the
// interval's arithmetic is written: WinRate and WinRates both call it, so they agree bit for
// bit. Keep the order and grouping of every operation: the results are pinned bit for bit.
// Branch-free, so that a loop of it vectorizes; for a pair that is not counted the result is
// whatever the operations give (infinities and NaNs included, no trap) and is replaced by
// the caller.
[[gnu::always_inline]] inline Interval wilson(double n, double w) {
  const double p = w / n;
  const double zn = z2 / n;
  const double d = zn + 1;
  // z2 / (n + n) is zn * 0.5 bit for bit: doubling n and halving a quotient are exact, and
  // rounding commutes with them (every quotient here is far above the subnormals). One
  // division less, in a formula whose cost is its divisions.
  const double center = (zn * 0.5 + p) / d;
  const double margin = z * std::sqrt(z2 / (n * (4 * n)) + ((1 - p) * p) / n) / d;
  return {p, std::max(0.0, center - margin), std::min(1.0, center + margin)};
}

}  // namespace

WinRateResult WinRate(std::int64_t wins, std::int64_t total) {
  if (!counted(wins, total)) {
    return kNeutral;
  }
  const Interval iv = wilson(static_cast<double>(total), static_cast<double>(wins));
  return WinRateResult{wins, total, iv.rate, iv.lower, iv.upper};
}

// Compiled for each vector unit (simd/clones.hpp): every clone gives the same doubles.
QELT_CLONES_DECLARED std::size_t WinRates(std::span<const std::int64_t> wins,
                                          std::span<const std::int64_t> totals,
                                          std::span<double> rate, std::span<double> lower,
                                          std::span<double> upper) {
  const std::size_t count =
      std::min({wins.size(), totals.size(), rate.size(), lower.size(), upper.size()});
  // Two passes per block. The first converts the counts and tests them, one element at a
  // time: a vector conversion of 64-bit integers to doubles needs instructions that the
  // baseline x86-64 lacks. The second is the arithmetic alone, on doubles, with the neutral
  // pairs chosen by selects, which the compiler turns into vector code. A block of 512
  // elements keeps its 12 KiB of staging in the L1 cache.
  constexpr std::size_t kBlock = 512;
  std::array<double, kBlock> n{};
  std::array<double, kBlock> w{};
  std::array<double, kBlock> ok{};  // 1 for a counted pair, 0 for a neutral one
  for (std::size_t base = 0; base < count; base += kBlock) {
    const std::size_t m = std::min(kBlock, count - base);
    for (std::size_t j = 0; j < m; ++j) {
      n[j] = static_cast<double>(totals[base + j]);
      w[j] = static_cast<double>(wins[base + j]);
      ok[j] = counted(wins[base + j], totals[base + j]) ? 1.0 : 0.0;
    }
    double* const __restrict outRate = rate.data() + base;
    double* const __restrict outLower = lower.data() + base;
    double* const __restrict outUpper = upper.data() + base;
#if defined(__clang__)
#pragma clang diagnostic push
// Under the sanitizers' instrumentation the loop stays scalar: same results, no warning.
#pragma clang diagnostic ignored "-Wpass-failed"
#endif
#pragma omp simd
    for (std::size_t j = 0; j < m; ++j) {
      const Interval iv = wilson(n[j], w[j]);
      const bool use = ok[j] != 0.0;
      outRate[j] = use ? iv.rate : kNeutral.Rate;
      outLower[j] = use ? iv.lower : kNeutral.Lower;
      outUpper[j] = use ? iv.upper : kNeutral.Upper;
    }
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
  }
  return count;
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
