// Running the real executables from the cli tests: a child process with its standard output
// and error in files (or standard output on a descriptor of the test's choosing), its exit
// status, and the processes the runner fixture's cases record (RUNNER_FIXTURE_PIDS).
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace cli {

// A process the fixture recorded: its label ("helper", "session", "sleeping") and id.
struct Recorded {
  std::string label;
  pid_t pid = 0;
};

struct Child {
  int status = -1;  // the exit status; -1 when it did not exit normally
  int signal = 0;   // the signal it died of, if it did
  std::string out, err;
  std::vector<Recorded> pids;            // what the cases recorded, in order
  std::chrono::duration<double> took{};  // wall time from start to exit
};

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::vector<Recorded> ReadPids(const std::string& path) {
  std::vector<Recorded> pids;
  std::ifstream in(path);
  for (Recorded r; in >> r.label >> r.pid;) {
    pids.push_back(r);
  }
  return pids;
}

// How to start a child beyond its arguments.
struct SpawnOptions {
  int stdoutFd = -1;  // standard output on this descriptor instead of a file (out stays empty)
  // Called in the test while the child runs, with its pid and a function that reads the
  // pids recorded so far (to signal it at the right moment).
  std::function<void(pid_t, const std::function<std::vector<Recorded>()>&)> whileRunning;
  std::vector<std::pair<std::string, std::string>> env;  // set in the child
};

inline Child Spawn(const std::string& program, const std::vector<std::string>& args,
                   const SpawnOptions& options = {}) {
  char outPath[] = "/tmp/cli_test_out_XXXXXX";
  char errPath[] = "/tmp/cli_test_err_XXXXXX";
  char pidPath[] = "/tmp/cli_test_pid_XXXXXX";
  const int outFd = mkstemp(outPath);
  const int errFd = mkstemp(errPath);
  const int pidFd = mkstemp(pidPath);
  Child child;
  if (outFd < 0 || errFd < 0 || pidFd < 0) {
    ADD_FAILURE() << "mkstemp failed";
    return child;
  }
  close(pidFd);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(options.stdoutFd >= 0 ? options.stdoutFd : outFd, STDOUT_FILENO);
    dup2(errFd, STDERR_FILENO);
    setenv("RUNNER_FIXTURE_PIDS", pidPath, 1);
    for (const auto& [name, value] : options.env) {
      setenv(name.c_str(), value.c_str(), 1);
    }
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  if (options.whileRunning) {
    const std::string path = pidPath;
    options.whileRunning(pid, [path] { return ReadPids(path); });
  }
  int raw = 0;
  waitpid(pid, &raw, 0);
  child.took = std::chrono::steady_clock::now() - start;
  close(outFd);
  close(errFd);
  child.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  child.signal = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
  child.out = ReadAll(outPath);
  child.err = ReadAll(errPath);
  child.pids = ReadPids(pidPath);
  unlink(outPath);
  unlink(errPath);
  unlink(pidPath);
  return child;
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// Whether process `pid` is gone: no such process, or one that has died and waits to be
// reaped by whoever adopted it.
inline bool Gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) {
    return true;
  }
  const std::size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Waits up to two seconds for process `pid` to be gone.
inline bool GoneSoon(pid_t pid) {
  for (int wait = 0; wait < 100; ++wait) {  // a killed process's end can lag a little
    if (Gone(pid)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Checks that every process the child's cases recorded is gone (and kills any that is not,
// so that a failing test leaves nothing behind); how many there were.
inline std::size_t ExpectAllGone(const Child& c) {
  for (const Recorded& r : c.pids) {
    EXPECT_TRUE(GoneSoon(r.pid)) << r.label << " " << r.pid << " is still running";
    if (!Gone(r.pid)) {
      kill(r.pid, SIGKILL);
    }
  }
  return c.pids.size();
}

// The pids recorded with `label`.
inline std::vector<pid_t> PidsOf(const Child& c, const std::string& label) {
  std::vector<pid_t> pids;
  for (const Recorded& r : c.pids) {
    if (r.label == label) {
      pids.push_back(r.pid);
    }
  }
  return pids;
}

}  // namespace cli
