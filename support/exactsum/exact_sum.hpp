// Exactly rounded summation of doubles: the sum of any number of doubles, computed without
// rounding and rounded once at the end (to nearest, ties to even), so the result does not
// depend on the order of the terms and never drifts as a running sum does.
#pragma once

#include <array>
#include <cstdint>

namespace exactsum {

// An accumulator of doubles as one long fixed-point integer that covers the whole double
// range (2^-1074 to 2^1024) with room for 2^64 terms: every finite term is added exactly.
// Value() rounds the exact total once. Infinities and NaNs are counted apart: a NaN term, or
// +inf and -inf together, give NaN; an infinity alone gives that infinity. A finite total
// beyond the largest double rounds to an infinity, as IEEE rounding to nearest does.
// For finite terms whose exact total is a double, Value() is that double; in every case it
// is the double that Python's math.fsum gives where fsum returns a number.
// Plain value type, about 600 bytes, no allocation. Not thread-safe.
class ExactSum {
 public:
  // Adds `x` exactly. Constant time (three words touched; a carry pass every 2^29 terms).
  void Add(double x) noexcept;

  // The exact total of the terms so far, rounded once (0.0 when none; +0.0 for a total of
  // zero, whatever the signs of zero added). Cost: a pass over the ~70 words.
  [[nodiscard]] double Value() const noexcept;

  // Words of 32 bits, the lowest bit of word 0 worth 2^-1074: 2098 bits for a double's range,
  // 64 for the carries of 2^64 terms, rounded up to whole words.
  static constexpr int kWords = 70;

 private:
  // Word i holds a signed multiple of 2^(32i - 1074); between carry passes a word strays
  // from 0..2^32-1 by at most 2^33 a term, so 2^29 terms fit an int64 before a pass.
  std::array<std::int64_t, kWords> words{};
  std::int64_t sinceCarry = 0;
  bool nan = false;
  bool positiveInf = false;
  bool negativeInf = false;
};

}  // namespace exactsum
