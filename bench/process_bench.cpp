// A whole arena-selfcheck run, process start to exit with default options, beside a program
// that does nothing, built with the same flags. Both write to /dev/null.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "bench_util.hpp"

extern char** environ;

namespace {

// Starts `path` with no arguments, its output to /dev/null, and waits for it; false (with
// the reason in the state) when it cannot be started or does not exit 0.
bool RunProcess(benchmark::State& state, const char* path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string program = path;
  char* argv[] = {program.data(), nullptr};
  pid_t pid = 0;
  const int error = posix_spawn(&pid, path, &actions, nullptr, argv, environ);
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

void BM_SelfCheckRun(benchmark::State& state) {
  for (auto _ : state) {
    if (!RunProcess(state, SELFCHECK_PATH)) {
      break;
    }
  }
}
BENCHMARK(BM_SelfCheckRun)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_EmptyProgramBaseline(benchmark::State& state) {
  for (auto _ : state) {
    if (!RunProcess(state, EMPTY_PROGRAM_PATH)) {
      break;
    }
  }
}
BENCHMARK(BM_EmptyProgramBaseline)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
