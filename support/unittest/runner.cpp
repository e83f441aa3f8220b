#include "unittest/runner.hpp"

#include <chrono>
#include <iostream>
#include <vector>

#include "prng/generator.hpp"
#include "unittest/report.hpp"
#include "unittest/supervisor.hpp"

namespace unittest {
namespace {

std::string& ComponentPathSlot() {
  static std::string path;
  return path;
}

bool Matches(const Pattern& pattern, std::string_view name) {
  return std::regex_search(name.begin(), name.end(), pattern.Regex);
}

}  // namespace

bool RecordComponentPath(std::string_view path) {
  std::string& slot = ComponentPathSlot();
  if (!slot.empty()) {
    return false;
  }
  slot = path;
  return true;
}

std::string_view RecordedComponentPath() { return ComponentPathSlot(); }

Setup DefaultSetup() { return Setup{&std::cout, &std::cerr, std::string(RecordedComponentPath())}; }

Runner MainStart(Tables tables) { return {tables, DefaultSetup()}; }

int Runner::Run(int argc, const char* const* argv) {
  const std::string_view program = argc > 0 && argv[0] != nullptr ? BaseName(argv[0]) : "";
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) {
    args.emplace_back(argv[i]);
  }
  return Run(program, args);
}

int Runner::Run(std::string_view program, std::span<const std::string_view> args) {
  std::ostream& err = *setup_.Err;
  auto parsed = ParseCommandLine(args);
  if (auto* error = std::get_if<UsageError>(&parsed)) {
    err << program << ": " << error->Message << "\n" << Usage(program, setup_.ComponentPath);
    return kExitUsageError;
  }
  const Config& config = std::get<Config>(parsed);
  if (config.Help) {
    *setup_.Out << Usage(program, setup_.ComponentPath) << std::flush;
    return kExitPassed;
  }
  if (!tables_.Benchmarks.empty() || !tables_.FuzzTargets.empty() || !tables_.Examples.empty()) {
    err << program
        << ": this runner runs check cases only; benchmarks, fuzz targets and "
           "examples are not supported\n";
    return kExitUsageError;
  }
  try {
    if (config.List) {
      for (const CaseEntry& entry : tables_.Cases) {
        if (Matches(*config.List, entry.Name)) {
          *setup_.Out << entry.Name << '\n';
        }
      }
      *setup_.Out << std::flush;
      return kExitPassed;
    }
    return RunCases(config);
  } catch (const std::regex_error& e) {
    // A pattern that compiled can still fail on a name (too complex to match).
    err << program << ": a case-name pattern could not be matched: " << e.what() << "\n";
    return kExitUsageError;
  }
}

int Runner::RunCases(const Config& config) {
  std::vector<const CaseEntry*> selected;
  for (const CaseEntry& entry : tables_.Cases) {
    if ((!config.Run || Matches(*config.Run, entry.Name)) &&
        !(config.Skip && Matches(*config.Skip, entry.Name))) {
      selected.push_back(&entry);
    }
  }
  Reporter reporter(*setup_.Out, config.Verbose);
  if (config.ShuffleMode != Shuffle::kOff) {
    const std::int64_t seed =
        config.ShuffleMode == Shuffle::kSeeded
            ? config.ShuffleSeed
            : static_cast<std::int64_t>(
                  std::chrono::system_clock::now().time_since_epoch().count());
    reporter.ShuffleSeed(seed);
    prng::Generator rng(static_cast<std::uint64_t>(seed));
    rng.Shuffle(static_cast<std::int64_t>(selected.size()), [&](std::int64_t i, std::int64_t j) {
      std::swap(selected[static_cast<std::size_t>(i)], selected[static_cast<std::size_t>(j)]);
    });
  }

  const RunTotals totals =
      RunSupervised(Schedule{selected, config.Count},
                    SuperviseOptions{config.FailFast, config.Timeout, config.Verbose}, reporter);
  reporter.RunFinished(totals.Passed, totals.CasesRun);
  return totals.Passed ? kExitPassed : kExitFailed;
}

}  // namespace unittest
