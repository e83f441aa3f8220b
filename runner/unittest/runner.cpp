/*
 * Runs the unit-check runner from argv to an exit status. It parses the command line, then prints
 * the usage, lists matching case names, or selects cases with -run and -skip, shuffles them if
 * asked, and hands a Schedule to the supervised run or the run in this process. When a JUnit file
 * is asked for, a TeeReporter passes every event to both the report and the file, and RunCases
 * also hands the file its RunFinished directly. Every exit status except the signal one goes
 * through WriteStatus, which turns a failed report write into kExitUsageError.
 */
#include "unittest/runner.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "prng/generator.hpp"
#include "unittest/in_process.hpp"
#include "unittest/junit.hpp"
#include "unittest/reporter.hpp"
#include "unittest/run_log.hpp"
#include "unittest/supervised/signals.hpp"
#include "unittest/supervised/supervisor.hpp"

namespace unittest {
namespace {

// A function-local static is built on first call, so RecordComponentPath works even when it runs
// from another file's initialiser before main.
std::string& ComponentPathSlot() {
  static std::string path;
  return path;
}

// Passes every event to two reporters: the report on the output, and the JUnit file. It
// delivers as the first wants (the second, a file written at the end, takes either).
class TeeReporter final : public Reporter {
 public:
  // The tee owns neither reporter; both must outlive it.
  TeeReporter(Reporter& first, Reporter& second) : first_(first), second_(second) {}

  // Delivery follows the first reporter alone; the file takes either kind.
  [[nodiscard]] Delivery Wants() const override { return first_.Wants(); }
  void ShuffleSeed(std::int64_t seed, WallTime at) override {
    first_.ShuffleSeed(seed, at);
    second_.ShuffleSeed(seed, at);
  }
  void CaseStarted(std::string_view name, WallTime at) override {
    first_.CaseStarted(name, at);
    second_.CaseStarted(name, at);
  }
  void EntryRecorded(std::string_view name, const Message& entry, WallTime at) override {
    first_.EntryRecorded(name, entry, at);
    second_.EntryRecorded(name, entry, at);
  }
  void CaseFinished(const CaseResult& result) override {
    first_.CaseFinished(result);
    second_.CaseFinished(result);
  }
  void RunFinished(const RunResult& result) override {
    // The file first: a run that is ending by a time-out in this process ends after this.
    second_.RunFinished(result);
    first_.RunFinished(result);
  }
  void Text(std::string_view text, WallTime at) override {
    first_.Text(text, at);
    second_.Text(text, at);
  }

 private:
  Reporter& first_;
  Reporter& second_;
};

// The line that says why the filters of `config` leave no case of `cases` to run.
std::string NoCaseLine(const Config& config, std::span<const CaseEntry> cases) {
  // quoted dereferences the optional, so it is only called on a filter that is set; the branches
  // below make sure of that.
  const auto quoted = [](const std::optional<Pattern>& p) { return QuotedArgument(p->Text()); };
  // With no -run at all this is true, and the blame falls on -skip; with -run set it is false only
  // when no case name in the table matches it.
  const bool runMatches =
      !config.Run || std::any_of(cases.begin(), cases.end(), [&config](const CaseEntry& e) {
        return config.Run->Matches(e.Name);
      });
  if (!runMatches) {
    return "no case to run: -run " + quoted(config.Run) + " matches none";
  }
  // The caller asks only when some filter is set, so with no -run here, -skip is set and skipped
  // every case.
  if (!config.Run) {
    return "no case to run: -skip " + quoted(config.Skip) + " skips them all";
  }
  return "no case to run: -skip " + quoted(config.Skip) + " skips every case that -run " +
         quoted(config.Run) + " matches";
}

}  // namespace

// An empty slot means nothing is recorded yet, so recording an empty path leaves the slot open for
// a later call.
bool RecordComponentPath(std::string_view path) {
  std::string& slot = ComponentPathSlot();
  if (!slot.empty()) {
    return false;
  }
  slot = path;
  return true;
}

std::string_view RecordedComponentPath() { return ComponentPathSlot(); }

// The path is copied at this call, so one recorded after DefaultSetup is not seen by that setup.
Setup DefaultSetup() {
  return Setup{Output(STDOUT_FILENO), Output(STDERR_FILENO), std::string(RecordedComponentPath())};
}

Runner MainStart(Tables tables) { return {tables, DefaultSetup()}; }

int Runner::Run(int argc, const char* const* argv) {
  // An argc of 0 or a null argv[0] gives an empty program name; arguments start at argv[1].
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
  // A usage error goes to the error output with the usage text, never to the report.
  if (auto* error = std::get_if<UsageError>(&parsed)) {
    err.Write(name + ": " + error->Message + "\n" + Usage(program, setup_.ComponentPath));
    err.Flush();
    return kExitUsageError;
  }
  const Config& config = std::get<Config>(parsed);
  const std::unique_ptr<Reporter> reporter = MakeReporter(config.Report, setup_.Out);
  // -h writes the usage through the reporter and still passes through WriteStatus, so a failed
  // write gives kExitUsageError.
  if (config.Help) {
    reporter->Text(Usage(program, setup_.ComponentPath), WallNow());
    return WriteStatus(kExitPassed, program);
  }
  // Such tables are refused before -list or any run, but after -h.
  if (!tables_.Benchmarks.empty() || !tables_.FuzzTargets.empty() || !tables_.Examples.empty()) {
    err.Write(name +
              ": this runner runs check cases only; benchmarks, fuzz targets and examples are "
              "not supported\n");
    err.Flush();
    return kExitUsageError;
  }
  try {
    // -list prints the names matching its own pattern, one per line, in table order, ignoring -run
    // and -skip; no match writes nothing and still passes.
    if (config.List) {
      std::string names;
      for (const CaseEntry& entry : tables_.Cases) {
        if (config.List->Matches(entry.Name)) {
          names.append(entry.Name);
          names.push_back('\n');
        }
      }
      if (!names.empty()) {
        reporter->Text(names, WallNow());
      }
      return WriteStatus(kExitPassed, program);
    }
    if (!config.Junit) {
      return RunCases(config, *reporter, nullptr, program);
    }
    // If the file cannot be created, that is a usage error before any case runs.
    auto junit = JunitReporter::Create(*config.Junit,
                                       setup_.ComponentPath.empty() ? name : setup_.ComponentPath);
    if (auto* error = std::get_if<std::string>(&junit)) {
      err.Write(name + ": " + *error + "\n");
      err.Flush();
      return kExitUsageError;
    }
    JunitReporter& file = *std::get<std::unique_ptr<JunitReporter>>(junit);
    // The JunitReporter is owned by the variant `junit`, and both reporters live on this frame for
    // the whole of RunCases.
    TeeReporter both(*reporter, file);
    return RunCases(config, both, &file, program);
  } catch (const PatternMatchError& e) {
    // A pattern that compiled can still fail on a name (too complex to match).
    err.Write(name + ": a case-name pattern could not be matched: " + e.what() + "\n");
    err.Flush();
    return kExitUsageError;
  }
}

int Runner::RunCases(const Config& config, Reporter& reporter, JunitReporter* junit,
                     std::string_view program) {
  RunOptions options;
  options.Junit = junit;
  options.FailFast = config.FailFast;
  options.Timeout = config.Timeout;
  options.Live = reporter.Wants() == Delivery::kLive;
  // A report with no descriptor (Fd below 0) gets no Report, so a write it refuses does not stop
  // the run.
  options.Report = setup_.Out.Fd() >= 0 ? &setup_.Out : nullptr;
  options.Errors = &setup_.Err;
  options.Program = program;
  std::vector<const CaseEntry*> selected;
  // A case is kept when -run is absent or matches it and -skip is absent or does not match it;
  // table order is kept.
  for (const CaseEntry& entry : tables_.Cases) {
    if ((!config.Run || config.Run->Matches(entry.Name)) &&
        !(config.Skip && config.Skip->Matches(entry.Name))) {
      selected.push_back(&entry);
    }
  }
  // An empty selection with no filters runs nothing and passes; only filters that leave nothing
  // are refused.
  if (selected.empty() && (config.Run || config.Skip)) {
    // A mistyped filter must not read as a pass: a usage error, which every report says.
    const std::string line = NoCaseLine(config, tables_.Cases);
    // A result that did not pass, with zero cases, zero seconds and the line as its message.
    RunResult refused{false, 0, 0, WallNow(), line};
    reporter.RunFinished(refused);
    if (junit != nullptr) {
      junit->RunFinished(refused);  // the file too when the report could not be written
    }
    setup_.Err.Write(std::string(program) + ": " + line + "\n");
    if (junit != nullptr && !junit->Error().empty()) {
      setup_.Err.Write(std::string(program) + ": " + junit->Error() + "\n");
    }
    setup_.Err.Flush();
    return WriteStatus(kExitUsageError, program);
  }
  if (config.ShuffleMode != Shuffle::kOff) {
    // Without a given seed, the wall clock's count since the epoch is used; it goes to the
    // reporter before the shuffle, and a negative seed is cast to unsigned for the generator.
    const std::int64_t seed = config.ShuffleMode == Shuffle::kSeeded
                                  ? config.ShuffleSeed
                                  : static_cast<std::int64_t>(WallNow().time_since_epoch().count());
    reporter.ShuffleSeed(seed, WallNow());
    prng::Generator rng(static_cast<std::uint64_t>(seed));
    rng.Shuffle(std::span(selected));
  }
  // The schedule views `selected`, a local that stays alive through both run calls below.
  const Schedule schedule{selected, config.Count, tables_.ProcessSetUp};
  // Held until the verdict is written: SIGPIPE stays ignored for it.
  std::optional<SignalScope> signals;
  // Only the supervised run gets a SignalScope here; it lives to the end of this function, past
  // the verdict.
  if (config.Isolate) {
    signals.emplace();
    options.Signals = &*signals;
  }
  const RunTotals totals =
      config.Isolate ? RunSupervised(schedule, options, reporter)
                     : RunInProcess(schedule, options, reporter, config.Report, setup_.Out.Fd());
  // The time counts from options.Start, set when `options` was built at the top, so it includes
  // selection and shuffling.
  const RunResult result{totals.Passed,
                         totals.CasesRun,
                         SecondsBetween(options.Start, MonoClock::now()),
                         WallNow(),
                         {}};
  if (!setup_.Out.Failed()) {
    reporter.RunFinished(result);
  }
  if (junit != nullptr) {
    junit->RunFinished(result);  // once: when the report could not be written, only here
  }
  setup_.Out.Limit({});
  if (junit != nullptr && !junit->Error().empty()) {
    setup_.Err.Write(std::string(program) + ": " + junit->Error() + "\n");
    setup_.Err.Flush();
  }
  // An interrupted run returns 128 plus the signal (SIGINT, 2, gives 130) and skips WriteStatus,
  // so a failed report write is not told on this path.
  if (totals.Signal != 0) {
    return kExitSignalBase + totals.Signal;
  }
  const int status = WriteStatus(totals.Passed ? kExitPassed : kExitFailed, program);
  // WriteStatus runs first, so a failed report is still told; then a JUnit file error turns even a
  // passing run into kExitUsageError.
  return junit != nullptr && !junit->Error().empty() ? kExitUsageError : status;
}

// Called as the last step of each path that reports a verdict, so a write failure from any earlier
// step is caught here.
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
