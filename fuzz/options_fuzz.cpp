// Feeds arbitrary argument lists to the runner's command-line parser: it must give a clean
// one-line error or a valid configuration, and the patterns it accepts must match case
// names without exhausting the stack or backtracking for ever.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz_input.hpp"
#include "unittest/options.hpp"

namespace {

using fuzz::Check;

constexpr std::string_view kNames[] = {
    "TestComputeNash_EmptySlice",
    "TestFictitiousPlayNash_MatchesMinimaxForSingleRow",
    "TestGate_RejectedWhenNicheOccupiedByFitterBot",
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
    "",
};

void CheckPattern(const std::optional<unittest::Pattern>& pattern) {
  if (!pattern) {
    return;
  }
  for (const std::string_view name : kNames) {
    try {
      (void)pattern->Matches(name);
    } catch (const unittest::PatternMatchError&) {  // a clean refusal
    }
  }
}

}  // namespace

// The input is the argument list, its arguments separated by NUL bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> args;
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find('\0', start), text.size());
    args.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  const auto parsed = unittest::ParseCommandLine(args);
  if (const auto* error = std::get_if<unittest::UsageError>(&parsed)) {
    Check(!error->Message.empty(), "parser: an error names the problem");
    Check(error->Message.find('\n') == std::string::npos, "parser: an error is one line");
    return 0;
  }
  const auto& config = std::get<unittest::Config>(parsed);
  Check(config.Count >= 1, "parser: -count is at least 1");
  Check(config.Timeout >= std::chrono::nanoseconds::zero(), "parser: -timeout is not negative");
  if (config.Timeout > std::chrono::nanoseconds::zero()) {
    Check(unittest::ParseDuration(unittest::FormatDuration(config.Timeout)) == config.Timeout,
          "parser: a duration prints back to itself");
  }
  CheckPattern(config.Run);
  CheckPattern(config.Skip);
  CheckPattern(config.List);
  return 0;
}
