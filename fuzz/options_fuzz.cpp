// Feeds arbitrary argument lists to the runner: the command-line parser must give a clean
// one-line error or a valid configuration, the patterns it accepts must match case names
// without exhausting the stack or backtracking for ever, and a run in this process over a
// small case table must give a well-formed report (with -json, one valid JSON object a line)
// whose verdict agrees with the exit status.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz_input.hpp"
#include "testing/json_reader.hpp"
#include "unittest/options.hpp"
#include "unittest/runner.hpp"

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

// A small table: a case that passes, one that records text a report must escape, one that
// throws.
void TestPasses(unittest::CaseHandle&) {}
void TestRecordsOddText(unittest::CaseHandle& t) {
  t.Report("tab\t \" \\ \x01 \xff \xc3\xa9\nsecond line");
}
void TestThrows(unittest::CaseHandle&) { throw std::runtime_error("thrown \xfe"); }
constexpr unittest::CaseEntry kCases[] = {
    {"TestPasses", &TestPasses},
    {"TestRecordsOddText", &TestRecordsOddText},
    {"TestThrows", &TestThrows},
};

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    lines.push_back(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return lines;
}

// Runs the table in this process with `args` and checks the report. Only for runs that
// end by themselves: in this process, without a time limit, a few rounds at most.
void CheckRun(const std::vector<std::string_view>& args, const unittest::Config& config) {
  std::string out;
  std::string err;
  unittest::Runner runner(unittest::Tables{.Cases = kCases},
                          unittest::Setup{unittest::Output(out), unittest::Output(err), "fuzz"});
  const int status = runner.Run("fuzz", args);
  Check(status == unittest::kExitPassed || status == unittest::kExitFailed ||
            status == unittest::kExitUsageError,
        "runner: an exit status of the runner's own");
  if (status == unittest::kExitUsageError) {
    Check(!err.empty(), "runner: a refusal is said on standard error");
    if (out.empty()) {
      return;  // refused before the run began
    }
    // Filters that select no case: the report says so too and ends in a failing verdict.
    Check(err.find("no case to run") != std::string::npos,
          "runner: only an empty selection reports before a usage error");
  }
  Check(out.empty() || out.back() == '\n', "runner: the report ends with a whole line");
  const std::vector<std::string_view> lines = Lines(out);
  if (config.Report.Format == unittest::ReportFormat::kJson) {
    std::string lastAction;
    bool lastHasCase = false;
    for (const std::string_view line : lines) {
      const auto value = json_reader::Parse(line);
      const json_reader::Object* object = value ? value->AsObject() : nullptr;
      Check(object != nullptr, "json: each line is one valid JSON object");
      const auto action = object->find("action");
      Check(object->count("time") == 1 && action != object->end() && action->second.String(),
            "json: each object has a time and an action");
      lastAction = *action->second.String();
      lastHasCase = object->count("case") == 1;
    }
    if (!config.List && !config.Help) {
      Check(!lastHasCase && lastAction == (status == 0 ? "pass" : "fail"),
            "json: the last object is the verdict, as the exit status says");
    }
    return;
  }
  if (!config.List && !config.Help) {
    Check(!lines.empty() && lines.back() == (status == 0 ? "PASS" : "FAIL"),
          "text: the last line is the verdict, as the exit status says");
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
  // The run itself, where it stays in this process and ends by itself.
  if (!config.Isolate && config.Timeout == std::chrono::nanoseconds::zero() && config.Count <= 3) {
    CheckRun(args, config);
  }
  return 0;
}
