// The runner's command line: the options table, its parser and the usage text it generates.
//
// Options are matched by their whole name, written with one or two dashes, with the value
// as the next argument or after `=`: `-run X`, `-run=X`, `--run X`, `--run=X`. A switch
// (-v, -failfast) takes no next argument but accepts `=true` or `=false`. `--` ends the
// options; no other arguments are accepted.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <regex>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace unittest {

enum class Verbosity { kPlain, kVerbose };
enum class Shuffle { kOff, kOn, kSeeded };

// A case-name pattern: an ECMAScript regular expression, matched unanchored, in time
// polynomial in the pattern and the name (no back-references). A pattern nested more than
// 32 groups deep, or whose automaton would pass about 4096 states once its repetitions are
// expanded, is refused as too complex, so that matching never exhausts the stack.
struct Pattern {
  std::string Text;
  std::regex Regex;
};

// What the command line asks for.
struct Config {
  std::optional<Pattern> Run;   // run only the cases that match
  std::optional<Pattern> Skip;  // do not run the cases that match
  std::optional<Pattern> List;  // list the matching cases instead of running any
  Verbosity Verbose = Verbosity::kPlain;
  std::int64_t Count = 1;  // runs of each selected case, >= 1
  bool FailFast = false;   // stop after the first failed case
  Shuffle ShuffleMode = Shuffle::kOff;
  std::int64_t ShuffleSeed = 0;                                 // with Shuffle::kSeeded
  std::chrono::nanoseconds Timeout = std::chrono::minutes(10);  // 0: none
  bool Help = false;  // -h or -help: print the usage and exit 0
};

// A command line that could not be parsed: one line that names the option or value.
struct UsageError {
  std::string Message;
};

// Parses the arguments after the program name. Never throws for any argument list (an
// invalid or too complex regular expression is a UsageError); allocation failure aside.
[[nodiscard]] std::variant<Config, UsageError> ParseCommandLine(
    std::span<const std::string_view> args);

// The usage text, generated from the options table, naming `program` and the component
// under check `componentPath`. Ends with a newline.
[[nodiscard]] std::string Usage(std::string_view program, std::string_view componentPath);

// Parses a duration such as "30s", "2m", "1h30m", "1.5s", "250ms" (units ns, us, ms, s, m, h)
// or "0". Empty for a malformed, negative or out-of-range (beyond int64 nanoseconds) text.
[[nodiscard]] std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// The shortest text ParseDuration reads back as `d`: the count of the largest unit among h, m,
// s, ms, us and ns that divides `d` exactly ("90s", "1500ms", "2h"); "0" for zero. A
// negative `d` prints with a leading '-' (which ParseDuration refuses).
[[nodiscard]] std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace unittest
