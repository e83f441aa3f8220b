// The unit-check runner: selects cases from a case table by the command line (options.hpp),
// runs them one after another, in a supervised child process (supervisor.hpp) or in this
// process (in_process.hpp), each inside a try/catch, and reports through a Reporter
// (reporter.hpp).
//
//   namespace { const bool kRecorded = unittest::RecordComponentPath("module/path"); }
//   int main(int argc, char** argv) {
//     unittest::Runner runner = unittest::MainStart(tables);
//     return runner.Run(argc, argv);
//   }
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "unittest/case.hpp"
#include "unittest/options.hpp"
#include "unittest/output.hpp"

namespace unittest {

class JunitReporter;  // junit.hpp

// Records the path of the component under check, shown by the usage text. Meant for a
// process initialiser, before main: the first call wins, later calls change nothing and
// return false. Not thread-safe (process initialisers run on one thread).
bool RecordComponentPath(std::string_view path);

// The recorded component path, or empty.
[[nodiscard]] std::string_view RecordedComponentPath();

// Where a run writes and what it names.
struct Setup {
  Output Out;  // the report
  Output Err;  // the runner's own errors and the usage after a usage error
  std::string ComponentPath;
};

// The default set-up: standard output and error, and the recorded component path.
[[nodiscard]] Setup DefaultSetup();

// Exit statuses of Run.
inline constexpr int kExitPassed = 0;        // every case that ran passed (or -list, -h)
inline constexpr int kExitFailed = 1;        // a case failed
inline constexpr int kExitUsageError = 2;    // a bad command line, tables it cannot run, or a
                                             // report that could not be written
inline constexpr int kExitSignalBase = 128;  // plus the signal that interrupted the run

class Runner {
 public:
  // A runner over `tables`, which must outlive it.
  Runner(Tables tables, Setup setup) : tables_(tables), setup_(std::move(setup)) {}

  // Parses `args` (the arguments after the program name `program`), then lists or runs the
  // selected cases in table order (or shuffled, with -shuffle), `-count` times over, and
  // returns an exit status. A case that throws, dies of a signal, ends or stops the
  // process, forks a copy that returns from it or leaves threads running is recorded as
  // failed with a message that names the cause, and the run goes on; a case still running
  // when the run passes -timeout fails by name, and the run stops. A report that cannot be
  // written (a full disk, a reader gone, a reader that takes nothing until -timeout) ends
  // the run with one line on the error output and kExitUsageError; SIGINT, SIGTERM or SIGHUP
  // during a supervised run fail the running case, end the run and give kExitSignalBase
  // plus the signal. Isolated (the default) it forks and becomes a child subreaper: call it
  // while the process runs a single thread, with no child processes of its own (every child
  // of the process is the run's). With -isolate=false a crash ends the process, and so does
  // a time-out (exit status 1).
  [[nodiscard]] int Run(std::string_view program, std::span<const std::string_view> args);

  // Run with the program name and arguments of main.
  [[nodiscard]] int Run(int argc, const char* const* argv);

 private:
  // Runs the selected cases; `junit` (may be null) is the JUnit file among `reporter`'s
  // receivers, written whatever ends the run.
  int RunCases(const Config& config, Reporter& reporter, JunitReporter* junit,
               std::string_view program);
  // `status`, or kExitUsageError (with the error on the error output) when the report could
  // not be written.
  int WriteStatus(int status, std::string_view program);

  Tables tables_;
  Setup setup_;
};

// A runner over `tables` with the default set-up.
[[nodiscard]] Runner MainStart(Tables tables);

}  // namespace unittest
