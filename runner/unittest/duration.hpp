// Durations as the command line writes them: "30s", "2m", "1h30m", "1.5s", "250ms".
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace unittest {

// Parses a duration such as "30s", "2m", "1h30m", "1.5s", "250ms" (units ns, us, ms, s, m, h)
// or "0". Empty for a malformed, negative or out-of-range (beyond int64 nanoseconds) text.
[[nodiscard]] std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// The shortest text ParseDuration reads back as `d`: the count of the largest unit among h, m,
// s, ms, us and ns that divides `d` exactly ("90s", "1500ms", "2h"); "0" for zero. A
// negative `d` prints with a leading '-' (which ParseDuration refuses).
[[nodiscard]] std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace unittest
