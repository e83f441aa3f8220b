/*
 * Drives one run from the command line to an exit status. Run parses the arguments, answers -h and
 * -list itself, and refuses tables holding benchmarks, fuzz targets or examples. Otherwise it
 * hands over to RunCases, which selects and possibly shuffles the cases, runs them supervised or
 * in process, and writes the closing line. WriteStatus turns any status into a usage error once
 * the report output has failed.
 */
#include "unittest/runner.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "prng/generator.hpp"
#include "unittest/in_process.hpp"
#include "unittest/reporter.hpp"
#include "unittest/schedule.hpp"
#include "unittest/signals.hpp"
#include "unittest/supervisor.hpp"

namespace unittest {
namespace {

// A function-local static, so an initialiser at namespace scope in another file can use it
// whatever the order of initialisation.
std::string& ComponentPathSlot() {
  static std::string path;
  return path;
}

WallTime Now() { return std::chrono::system_clock::now(); }

}  // namespace

bool RecordComponentPath(std::string_view path) {
  std::string& slot = ComponentPathSlot();
  // A non-empty slot means the path is already recorded; an empty path recorded first leaves the
  // slot open for a later call.
  if (!slot.empty()) {
    return false;
  }
  slot = path;
  return true;
}

std::string_view RecordedComponentPath() { return ComponentPathSlot(); }

Setup DefaultSetup() {
  return Setup{Output(STDOUT_FILENO), Output(STDERR_FILENO), std::string(RecordedComponentPath())};
}

Runner MainStart(Tables tables) { return {tables, DefaultSetup()}; }

int Runner::Run(int argc, const char* const* argv) {
  // argv[0] may be missing or null; the program name is then empty.
  const std::string_view program = argc > 0 && argv[0] != nullptr ? BaseName(argv[0]) : "";
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) {
    args.emplace_back(argv[i]);
  }
  return Run(program, args);
}

int Runner::Run(std::string_view program, std::span<const std::string_view> args) {
  Output& err = setup_.Err;
  const std::string name(program);
  auto parsed = ParseCommandLine(args);
  // A usage error goes to the error output, followed by the usage text, and exits 2 without
  // touching the report.
  if (auto* error = std::get_if<UsageError>(&parsed)) {
    err.Write(name + ": " + error->Message + "\n" + Usage(program, setup_.ComponentPath));
    err.Flush();
    return kExitUsageError;
  }
  const Config& config = std::get<Config>(parsed);
  const std::unique_ptr<Reporter> reporter = MakeReporter(config.Report, setup_.Out);
  if (config.Help) {
    reporter->Text(Usage(program, setup_.ComponentPath), Now());
    return WriteStatus(kExitPassed, program);
  }
  if (!tables_.Benchmarks.empty() || !tables_.FuzzTargets.empty() || !tables_.Examples.empty()) {
    err.Write(name +
              ": this runner runs check cases only; benchmarks, fuzz targets and examples are "
              "not supported\n");
    err.Flush();
    return kExitUsageError;
  }
  try {
    // -list writes the matching names one per line in table order, or nothing when none match, and
    // runs no case.
    if (config.List) {
      std::string names;
      for (const CaseEntry& entry : tables_.Cases) {
        if (config.List->Matches(entry.Name)) {
          names.append(entry.Name);
          names.push_back('\n');
        }
      }
      if (!names.empty()) {
        reporter->Text(names, Now());
      }
      return WriteStatus(kExitPassed, program);
    }
    return RunCases(config, *reporter, program);
  } catch (const PatternMatchError& e) {
    // A pattern that compiled can still fail on a name (too complex to match).
    err.Write(name + ": a case-name pattern could not be matched: " + e.what() + "\n");
    err.Flush();
    return kExitUsageError;
  }
}

int Runner::RunCases(const Config& config, Reporter& reporter, std::string_view program) {
  RunOptions options;
  options.FailFast = config.FailFast;
  options.Timeout = config.Timeout;
  options.Live = reporter.Wants() == Delivery::kLive;
  // A string-backed output has Fd -1 and so gets no report pointer.
  options.Report = setup_.Out.Fd() >= 0 ? &setup_.Out : nullptr;
  std::vector<const CaseEntry*> selected;
  for (const CaseEntry& entry : tables_.Cases) {
    // A case is selected when -run is absent or matches and -skip is absent or does not match, so
    // -skip wins when both match.
    if ((!config.Run || config.Run->Matches(entry.Name)) &&
        !(config.Skip && config.Skip->Matches(entry.Name))) {
      selected.push_back(&entry);
    }
  }
  if (config.ShuffleMode != Shuffle::kOff) {
    // Without a given seed, the wall clock's tick count becomes the seed; it is reported before
    // shuffling so the same order can be asked for again.
    const std::int64_t seed = config.ShuffleMode == Shuffle::kSeeded
                                  ? config.ShuffleSeed
                                  : static_cast<std::int64_t>(Now().time_since_epoch().count());
    reporter.ShuffleSeed(seed, Now());
    prng::Generator rng(static_cast<std::uint64_t>(seed));
    rng.Shuffle(std::span(selected));
  }
  const Schedule schedule{selected, config.Count};
  // Held until the verdict is written: SIGPIPE stays ignored for it.
  std::optional<SignalScope> signals;
  if (config.Isolate) {
    signals.emplace();
    options.Signals = &*signals;
  }
  const RunTotals totals =
      config.Isolate ? RunSupervised(schedule, options, reporter)
                     : RunInProcess(schedule, options, reporter, config.Report, setup_.Out.Fd());
  // The closing line is skipped once the report output has failed, since nothing more can reach
  // the reader.
  if (!setup_.Out.Failed()) {
    reporter.RunFinished(
        RunResult{totals.Passed, totals.CasesRun,
                  std::chrono::duration<double>(MonoClock::now() - options.Start).count(), Now()});
  }
  setup_.Out.Limit({});
  // A run ended by a signal exits with kExitSignalBase plus the signal number and bypasses
  // WriteStatus.
  if (totals.Signal != 0) {
    return kExitSignalBase + totals.Signal;
  }
  return WriteStatus(totals.Passed ? kExitPassed : kExitFailed, program);
}

int Runner::WriteStatus(int status, std::string_view program) {
  if (!setup_.Out.Failed()) {
    return status;
  }
  // The report did not reach its reader: the run's verdict must not read as a pass.
  setup_.Err.Write(std::string(program) + ": writing the report: " + setup_.Out.Error() + "\n");
  setup_.Err.Flush();
  return kExitUsageError;
}

}  // namespace unittest
