// The watch of one supervised child process: whether it has ended or stopped, and the end of
// everything it started. The runner is a child subreaper (Linux), so that a process the
// case started and that left the child's process group (setsid) is still the runner's when
// its parent dies: after each child, every process left is killed and reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>

#include "unittest/clocks.hpp"

namespace unittest {

// Makes this process a child subreaper (PR_SET_CHILD_SUBREAPER) for as long as it lives,
// and restores the setting it found. Where there is no such thing it does nothing.
class SubreaperScope {
 public:
  SubreaperScope();
  SubreaperScope(const SubreaperScope&) = delete;
  SubreaperScope& operator=(const SubreaperScope&) = delete;
  ~SubreaperScope();

 private:
  int previous_ = 0;
};

// What became of a child process.
struct ChildState {
  enum class Kind { kRunning, kExited, kSignaled, kStopped };
  Kind State = Kind::kRunning;
  int Code = 0;  // the exit status, or the signal that killed or stopped it
};

// Why a child ended or stopped, as a case's message: "died of signal SIGSEGV (segmentation
// fault)", "ended the process with exit status 3", "was stopped by signal SIGSTOP (stopped)".
[[nodiscard]] std::string DescribeChildState(const ChildState& state);

// Kills every child process of this process (and the process group each leads) and reaps
// them, round after round, until none is left: with the subreaper, what they started comes
// back to this process as they die. Every child process of the runner's process is the
// run's. Cost without children: one waitpid(2).
void EndDescendants();

class ChildWatch {
 public:
  explicit ChildWatch(pid_t pid) : pid_(pid) {}

  // Whether the child has ended or stopped, without reaping it (its process group stays
  // valid until it is killed).
  [[nodiscard]] ChildState Poll() const;

  // Kills the child's process group and the child, reaps the child, then ends every other
  // descendant (EndDescendants). Idempotent.
  void KillAll();

 private:
  pid_t pid_;
  bool reaped_ = false;
};

// What a wait for a child ended with.
enum class Wake {
  kReady,        // the descriptor has data, or a signal came (a child's change among them)
  kTick,         // the wait's own limit passed
  kDeadline,     // the run's deadline passed
  kInterrupted,  // the run was asked to stop
};

// Waits with `mask` (see SignalScope) until `fd` (-1: none) is readable, a signal comes, the
// run is interrupted, `tick` passes, or `deadline` passes.
[[nodiscard]] Wake WaitForChild(int fd, std::optional<std::chrono::milliseconds> tick,
                                std::optional<MonoClock::time_point> deadline,
                                const sigset_t* mask);

}  // namespace unittest
