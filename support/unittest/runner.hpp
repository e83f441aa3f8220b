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
inline constexpr int kExitPassed = 0;      // every case that ran passed (or -list, -h)
inline constexpr int kExitFailed = 1;      // a case failed
inline constexpr int kExitUsageError = 2;  // a bad command line, or tables it cannot run

class Runner {
 public:
  // A runner over `tables`, which must outlive it.
  Runner(Tables tables, Setup setup) : tables_(tables), setup_(std::move(setup)) {}

  // Parses `args` (the arguments after the program name `program`), then lists or runs the
  // selected cases in table order (or shuffled, with -shuffle), `-count` times over, and
  // returns an exit status. A case that throws, dies of a signal or ends the process is
  // recorded as failed with a message that names the cause, and the run goes on; a case
  // still running when the run passes -timeout fails by name, and the run stops. Isolated
  // (the default) it forks: call it while the process runs a single thread. With
  // -isolate=false a crash ends the process, and so does a time-out (exit status 1).
  [[nodiscard]] int Run(std::string_view program, std::span<const std::string_view> args);

  // Run with the program name and arguments of main.
  [[nodiscard]] int Run(int argc, const char* const* argv);

 private:
  int RunCases(const Config& config, Reporter& reporter);

  Tables tables_;
  Setup setup_;
};

// A runner over `tables` with the default set-up.
[[nodiscard]] Runner MainStart(Tables tables);

}  // namespace unittest
