// The grid's error texts, put together from strings and integers (a helper of grid.cpp and
// grid_bytes.cpp, not installed).
#pragma once

#include <charconv>
#include <concepts>
#include <string>
#include <string_view>

namespace mapelites::text {

inline void AppendPart(std::string& out, std::string_view part) { out.append(part); }
template <std::integral Integer>
void AppendPart(std::string& out, Integer value) {
  out.append(std::to_string(value));
}
// A double in its shortest form that reads back to the same bits ("0.1", "1e+300", "-0"),
// and "nan", "inf", "-inf".
inline void AppendPart(std::string& out, double value) {
  char buffer[32];
  const std::to_chars_result r = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, r.ptr);
}

// The text of `parts`, strings, integers and doubles, appended in turn. (g++ 12 at -O3 warns
// falsely, -Wrestrict, where a literal is prefixed to a std::string temporary.)
template <class... Parts>
std::string Cat(const Parts&... parts) {
  std::string out;
  (AppendPart(out, parts), ...);
  return out;
}

}  // namespace mapelites::text
