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
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "unittest/duration.hpp"
#include "unittest/pattern.hpp"
#include "unittest/reporter.hpp"

namespace unittest {

enum class Shuffle { kOff, kOn, kSeeded };

// What the command line asks for.
struct Config {
  std::optional<Pattern> Run;        // run only the cases that match
  std::optional<Pattern> Skip;       // do not run the cases that match
  std::optional<Pattern> List;       // list the matching cases instead of running any
  ReportSettings Report;             // -v, -json
  std::optional<std::string> Junit;  // -junit: also write the report as JUnit XML there
  std::int64_t Count = 1;            // runs of each selected case, >= 1
  bool FailFast = false;             // stop after the first failed case
  Shuffle ShuffleMode = Shuffle::kOff;
  std::int64_t ShuffleSeed = 0;                                 // with Shuffle::kSeeded
  std::chrono::nanoseconds Timeout = std::chrono::minutes(10);  // 0: none
  bool Isolate = true;  // run the cases in supervised child processes
  bool Help = false;    // -h or -help: print the usage and exit 0
};

// A command line that could not be parsed: one line that names the option or value.
struct UsageError {
  std::string Message;
};

// Parses the arguments after the program name. Never throws for any argument list (an
// invalid or too complex pattern is a UsageError); allocation failure aside.
[[nodiscard]] std::variant<Config, UsageError> ParseCommandLine(
    std::span<const std::string_view> args);

// `text` in double quotes for an error line, so that the error stays one readable line: a
// quote, a backslash and control characters are escaped (\", \\, \n, \t, \xHH), and a long
// text is cut to its first 60 characters followed by "...".
[[nodiscard]] std::string QuotedArgument(std::string_view text);

// The usage text, generated from the options table, naming `program` and the component
// under check `componentPath`. Ends with a newline.
[[nodiscard]] std::string Usage(std::string_view program, std::string_view componentPath);

}  // namespace unittest
