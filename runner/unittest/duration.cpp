/*
 * Converts between nanosecond durations and their command-line text, both through one unit table.
 * FormatDuration picks the largest unit that divides the count exactly. ParseDuration reads
 * number-unit pairs in 128-bit arithmetic, so a total beyond int64 nanoseconds is refused rather
 * than wrapped.
 */
#include "unittest/duration.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

namespace unittest {
namespace {

// The units of a duration, smallest first. A longer name comes before any name it starts
// with, so that "ms" is not read as "m" followed by "s".
struct Unit {
  std::string_view Name;
  std::int64_t Nanos;
};
constexpr std::array<Unit, 6> kUnits{{{"ns", 1},
                                      {"us", 1'000},
                                      {"ms", 1'000'000},
                                      {"s", 1'000'000'000},
                                      {"m", 60'000'000'000},
                                      {"h", 3'600'000'000'000}}};

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const std::int64_t count = d.count();
  if (count == 0) {
    return "0";
  }
  // Searches from the largest unit down: 90s is 90'000'000'000, which 1m leaves 30s over but 1s
  // divides, so "90s".
  const auto unit = std::find_if(kUnits.rbegin(), kUnits.rend(),
                                 [count](const Unit& u) { return count % u.Nanos == 0; });
  return std::to_string(count / unit->Nanos) + std::string(unit->Name);  // 1ns divides all
}

std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  // A bare "0" has no unit, which the pair loop below would refuse.
  if (text == "0") {
    return std::chrono::nanoseconds(0);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  __extension__ using Wide = __int128;  // exact products of int64 values
  constexpr Wide kMax = std::numeric_limits<std::int64_t>::max();
  Wide total = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    Wide whole = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Clamping at kMax + 1 keeps a long digit run from overflowing yet still fails the range
      // check.
      whole = std::min<Wide>(whole * 10 + (text[i] - '0'), kMax + 1);
      ++i;
    }
    Wide fraction = 0;
    Wide scale = 1;
    if (i < text.size() && text[i] == '.') {
      ++i;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        if (scale < 1'000'000'000'000'000'000) {  // digits past 10^-18 cannot matter
          fraction = fraction * 10 + (text[i] - '0');
          scale *= 10;
        }
        ++i;
      }
    }
    // Refuses "s" and ".s", but takes ".5s" and "5.s".
    const bool hasDigits = i > start && !(i == start + 1 && text[start] == '.');
    const auto unit = std::find_if(kUnits.begin(), kUnits.end(), [&](const Unit& u) {
      return text.substr(i, u.Name.size()) == u.Name;
    });
    if (!hasDigits || unit == kUnits.end()) {
      return std::nullopt;
    }
    i += unit->Name.size();
    // "1.5s" gives 1 * 10^9 + 5 * 10^9 / 10 = 1'500'000'000; a fraction finer than 1ns is dropped.
    total += whole * unit->Nanos + fraction * unit->Nanos / scale;
    if (total > kMax) {
      return std::nullopt;
    }
  }
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

}  // namespace unittest
