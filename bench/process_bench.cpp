// A whole arena-selfcheck run, process start to exit with default options, beside a program
// that does nothing, built with the same flags. Both write to /dev/null.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "case_table.hpp"
#include "unittest/case.hpp"

extern char** environ;

namespace {

// Starts `path` with `args`, its output to /dev/null, and waits for it; false (with the
// reason in the state) when it cannot be started or does not exit 0.
bool RunProcess(benchmark::State& state, const char* path, std::vector<std::string> args = {}) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string program = path;
  std::vector<char*> argv{program.data()};
  for (std::string& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int error = posix_spawn(&pid, path, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    state.SkipWithError(("cannot start " + program + ": " + std::strerror(error)).c_str());
    return false;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    state.SkipWithError((program + " did not exit 0").c_str());
    return false;
  }
  return true;
}

void RunRepeatedly(benchmark::State& state, const char* path,
                   const std::vector<std::string>& args) {
  for (auto _ : state) {
    if (!RunProcess(state, path, args)) {
      break;
    }
  }
}

// The whole run with default options: the target.
void BM_SelfCheckRun(benchmark::State& state) { RunRepeatedly(state, SELFCHECK_PATH, {}); }
BENCHMARK(BM_SelfCheckRun)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The whole run in the runner's own process: no child.
void BM_SelfCheckInProcess(benchmark::State& state) {
  RunRepeatedly(state, SELFCHECK_PATH, {"-isolate=false"});
}
BENCHMARK(BM_SelfCheckInProcess)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Where the time goes: start-up and exit only (the usage, no case and no child process)...
void BM_SelfCheckStartOnly(benchmark::State& state) {
  RunRepeatedly(state, SELFCHECK_PATH, {"-h"});
}
BENCHMARK(BM_SelfCheckStartOnly)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ... the same linked as a static PIE, which relocates itself at start ...
void BM_SelfCheckStaticPieStartOnly(benchmark::State& state) {
  RunRepeatedly(state, SELFCHECK_STATIC_PIE_PATH, {"-h"});
}
BENCHMARK(BM_SelfCheckStaticPieStartOnly)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ... and one trivial case in its supervised child process.
void BM_SelfCheckOneCase(benchmark::State& state) {
  RunRepeatedly(state, SELFCHECK_PATH, {"-run", "^TestWinRate_ZeroTotal$"});
}
BENCHMARK(BM_SelfCheckOneCase)->UseRealTime()->Unit(benchmark::kMicrosecond);

// What one supervised child costs: a program as small as the empty one that forks once,
// lets the child exit and waits for it.
void BM_ForkOnceProgram(benchmark::State& state) {
  RunRepeatedly(state, FORK_ONCE_PROGRAM_PATH, {});
}
BENCHMARK(BM_ForkOnceProgram)->UseRealTime()->Unit(benchmark::kMicrosecond);

// What the 21 cases cost when they run in this process, one after another, without the
// runner: the work a whole run supervises.
void BM_CasesInProcess(benchmark::State& state) {
  for (auto _ : state) {
#define QELT_RUN_CASE(name)                    \
  {                                            \
    unittest::CaseHandle handle(#name);        \
    arena::name(handle);                       \
    benchmark::DoNotOptimize(handle.Failed()); \
  }
    QELT_ARENA_CASES(QELT_RUN_CASE)
#undef QELT_RUN_CASE
  }
}
BENCHMARK(BM_CasesInProcess)->UseRealTime()->Unit(benchmark::kMicrosecond);

// What the standard streams' static initialisation costs: the empty program with <iostream>.
void BM_IostreamProgram(benchmark::State& state) {
  RunRepeatedly(state, IOSTREAM_PROGRAM_PATH, {});
}
BENCHMARK(BM_IostreamProgram)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_EmptyProgramBaseline(benchmark::State& state) {
  RunRepeatedly(state, EMPTY_PROGRAM_PATH, {});
}
BENCHMARK(BM_EmptyProgramBaseline)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
