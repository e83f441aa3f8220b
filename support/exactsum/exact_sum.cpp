#include "exactsum/exact_sum.hpp"

#include <bit>
#include <cmath>
#include <cstddef>
#include <limits>

namespace exactsum {
namespace {

using Words = std::array<std::int64_t, ExactSum::kWords>;

constexpr std::int64_t kLow32 = 0xffffffff;
// Terms between carry passes: each moves a word by less than 2^33 (see ExactSum::words).
constexpr std::int64_t kTermsPerCarry = std::int64_t{1} << 29;
// The exponent of the lowest bit: word 0 bit 0 is worth 2^-1074, the least subnormal.
constexpr int kLowestExponent = -1074;
// The highest bit position of a finite double's top bit: 2^1023 is bit 2097, so a
// 53-bit mantissa whose lowest bit sits above 2045 is at least 2^1024.
constexpr int kLastMantissaLow = 2045;

// Brings every word but the last into 0..2^32-1, carrying into the next (arithmetic shifts
// of negative words are floor divisions since C++20); the last keeps the sign.
void Carry(Words& words) noexcept {
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    const std::int64_t carry = words[i] >> 32;
    words[i] &= kLow32;
    words[i + 1] += carry;
  }
}

bool Bit(const Words& words, int i) noexcept {
  return ((words[static_cast<std::size_t>(i / 32)] >> (i % 32)) & 1) != 0;
}

// Whether any bit below position `end` is set.
bool AnyBelow(const Words& words, int end) noexcept {
  const int full = end / 32;
  for (int i = 0; i < full; ++i) {
    if (words[static_cast<std::size_t>(i)] != 0) {
      return true;
    }
  }
  const int rest = end % 32;
  return rest != 0 &&
         (words[static_cast<std::size_t>(full)] & ((std::int64_t{1} << rest) - 1)) != 0;
}

// The non-negative number held in normalised `words`, rounded to nearest, ties to even.
double RoundMagnitude(const Words& words) noexcept {
  int top = ExactSum::kWords - 1;
  while (top >= 0 && words[static_cast<std::size_t>(top)] == 0) {
    --top;
  }
  if (top < 0) {
    return 0.0;
  }
  // bit_width of a 32-bit word is at most 32, so the int holds it.
  const int topBits = static_cast<int>(
      std::bit_width(static_cast<std::uint64_t>(words[static_cast<std::size_t>(top)])));
  const int highest = 32 * top + topBits - 1;
  if (highest <= 52) {  // below 2^53 units of 2^-1074: a subnormal or small normal, exact
    const auto units =
        static_cast<std::uint64_t>(words[0]) | (static_cast<std::uint64_t>(words[1]) << 32);
    return std::ldexp(static_cast<double>(units), kLowestExponent);
  }
  int low = highest - 52;  // the mantissa's lowest bit; low >= 1
  std::uint64_t mantissa = 0;
  for (int i = highest; i >= low; --i) {
    mantissa = (mantissa << 1) | static_cast<std::uint64_t>(Bit(words, i));
  }
  const bool half = Bit(words, low - 1);
  if (half && ((mantissa & 1) != 0 || AnyBelow(words, low - 1))) {
    ++mantissa;
    if (mantissa == std::uint64_t{1} << 53) {
      mantissa >>= 1;
      ++low;
    }
  }
  if (low > kLastMantissaLow) {
    return std::numeric_limits<double>::infinity();
  }
  return std::ldexp(static_cast<double>(mantissa), low + kLowestExponent);
}

}  // namespace

void ExactSum::Add(double x) noexcept {
  const auto bits = std::bit_cast<std::uint64_t>(x);
  const bool negative = (bits >> 63) != 0;
  const auto biased = static_cast<int>((bits >> 52) & 0x7ff);
  const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
  if (biased == 0x7ff) {
    if (fraction != 0) {
      nan = true;
    } else if (negative) {
      negativeInf = true;
    } else {
      positiveInf = true;
    }
    return;
  }
  // x = ±mantissa * 2^(offset - 1074): subnormals have offset 0 and no hidden bit.
  const std::uint64_t mantissa = biased == 0 ? fraction : fraction | (std::uint64_t{1} << 52);
  const int offset = biased == 0 ? 0 : biased - 1;
  const auto word = static_cast<std::size_t>(offset / 32);
  const int shift = offset % 32;
  // mantissa << shift spans up to 85 bits: split it into three 32-bit parts.
  const std::uint64_t low = (mantissa & 0xffffffffU) << shift;  // below 2^64
  const std::uint64_t high = (mantissa >> 32) << shift;         // below 2^53
  const auto part0 = static_cast<std::int64_t>(low & 0xffffffffU);
  const auto part1 = static_cast<std::int64_t>((low >> 32) + (high & 0xffffffffU));
  const auto part2 = static_cast<std::int64_t>(high >> 32);
  if (negative) {
    words[word] -= part0;
    words[word + 1] -= part1;
    words[word + 2] -= part2;
  } else {
    words[word] += part0;
    words[word + 1] += part1;
    words[word + 2] += part2;
  }
  if (++sinceCarry == kTermsPerCarry) {
    Carry(words);
    sinceCarry = 0;
  }
}

double ExactSum::Value() const noexcept {
  if (nan || (positiveInf && negativeInf)) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  if (positiveInf || negativeInf) {
    return positiveInf ? std::numeric_limits<double>::infinity()
                       : -std::numeric_limits<double>::infinity();
  }
  Words total = words;
  Carry(total);
  if (total.back() >= 0) {
    return RoundMagnitude(total);
  }
  for (std::int64_t& w : total) {
    w = -w;
  }
  Carry(total);
  return -RoundMagnitude(total);
}

}  // namespace exactsum
