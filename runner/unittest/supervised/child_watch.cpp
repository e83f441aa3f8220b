/*
 * Keeps watch over the runner's child processes. SubreaperScope makes the runner the reaper of
 * orphaned descendants while it lives. ChildWatch inspects one child with waitid without reaping
 * it, so its process id and group stay reserved until KillAll kills the group and reaps the child.
 * EndDescendants then kills and reaps whatever is left, found through /proc, round after round.
 * WaitForChild blocks in ppoll until the event descriptor is readable, a signal arrives, a tick
 * passes or the deadline comes.
 */
#include "unittest/supervised/child_watch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "format/format.hpp"
#include "unittest/clocks.hpp"
#include "unittest/supervised/signals.hpp"

namespace unittest {
namespace {

// The child processes of this process: from the kernel's list where it keeps one
// (CONFIG_PROC_CHILDREN), else from the parent field of every process in /proc.
std::vector<pid_t> Children() {
  const int self = static_cast<int>(getpid());
  std::vector<pid_t> children;
  std::ifstream list(format::Format("/proc/%d/task/%d/children", self, self));
  // Once the kernel's list opens, it is used even when empty; the /proc scan runs only when it
  // cannot be opened.
  if (list) {
    for (long pid = 0; list >> pid;) {
      children.push_back(static_cast<pid_t>(pid));
    }
    return children;
  }
  DIR* proc = opendir("/proc");
  if (proc == nullptr) {
    return children;
  }
  while (const dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') {
      continue;
    }
    std::ifstream stat(format::Format("/proc/%d/stat", static_cast<int>(pid)));
    std::string text;
    std::getline(stat, text);
    // The name in parentheses may hold spaces or ')', so its end is the last ')': in "123 (a b) S
    // 45 ...", close+2 is the state 'S', the next space follows it, and atoi reads 45. A process
    // gone meanwhile gives an empty line and is skipped.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) {
      continue;
    }
    // After the name: the state, then the parent's id.
    std::size_t at = text.find(' ', close + 2);
    if (at != std::string::npos && std::atoi(text.c_str() + at + 1) == self) {
      children.push_back(static_cast<pid_t>(pid));
    }
  }
  closedir(proc);
  return children;
}

}  // namespace

SubreaperScope::SubreaperScope() {
#if defined(__linux__) && defined(PR_SET_CHILD_SUBREAPER)
  // If the get fails, previous_ keeps 0, which the destructor then sets back.
  prctl(PR_GET_CHILD_SUBREAPER, &previous_);
  prctl(PR_SET_CHILD_SUBREAPER, 1);
#endif
}

SubreaperScope::~SubreaperScope() {
#if defined(__linux__) && defined(PR_SET_CHILD_SUBREAPER)
  prctl(PR_SET_CHILD_SUBREAPER, previous_);
#endif
}

std::string DescribeChildState(const ChildState& state) {
  switch (state.State) {
    case ChildState::Kind::kSignaled:
      return "died of " + DescribeSignal(state.Code);
    case ChildState::Kind::kStopped:
      return "was stopped by " + DescribeSignal(state.Code);
    case ChildState::Kind::kExited:
      return format::Format("ended the process with exit status %d", state.Code);
    case ChildState::Kind::kRunning:
      break;
  }
  return "is still running";
}

void EndDescendants() {
  for (;;) {
    int status = 0;
    pid_t reaped = 0;
    // Reaps every child that has already ended, without blocking; it leaves `reaped` at 0
    // (children left, none ended) or below 0.
    while ((reaped = waitpid(-1, &status, WNOHANG)) > 0) {
    }
    if (reaped < 0 && errno == ECHILD) {
      return;
    }
    if (reaped < 0 && errno != EINTR) {
      return;  // nothing this process may wait for
    }
    // Descendants orphaned by these kills come back to the subreaper and show up as children in a
    // later round, after the 100µs pause.
    for (const pid_t child : Children()) {
      kill(-child, SIGKILL);  // the group it leads, if it leads one
      kill(child, SIGKILL);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

ChildState ChildWatch::Poll() const {
  // Once KillAll has reaped the child its id may be reused, so it is not asked again; it is
  // reported as ended with code 0.
  if (reaped_) {
    return {ChildState::Kind::kExited, 0};
  }
  siginfo_t info{};
  // WNOWAIT leaves the child waitable; with WNOHANG and no change, si_pid stays 0 in the zeroed
  // info, and that reads as running below.
  while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WSTOPPED | WNOHANG | WNOWAIT) <
         0) {
    if (errno != EINTR) {
      return {ChildState::Kind::kExited, 0};  // no such child: nothing is left to wait for
    }
  }
  if (info.si_pid != pid_) {
    return {};
  }
  switch (info.si_code) {
    case CLD_EXITED:
      return {ChildState::Kind::kExited, info.si_status};
    case CLD_KILLED:
    case CLD_DUMPED:
      return {ChildState::Kind::kSignaled, info.si_status};
    case CLD_STOPPED:
    case CLD_TRAPPED:
      return {ChildState::Kind::kStopped, info.si_status};
    default:
      return {};  // continued: running
  }
}

void ChildWatch::KillAll() {
  if (!reaped_) {
    // While the child is unreaped its id, and so its group's, cannot be reused.
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    int status = 0;
    // The child was sent SIGKILL just above, so this blocking wait ends; only EINTR retries.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  EndDescendants();
}

Wake WaitForChild(int fd, std::optional<std::chrono::milliseconds> tick,
                  std::optional<MonoClock::time_point> deadline, const sigset_t* mask) {
  const std::atomic<int>& interrupted = SignalScope::Interrupted();
  for (;;) {
    // A stop request is checked before the deadline, so it wins when both hold.
    if (interrupted.load() != 0) {
      return Wake::kInterrupted;
    }
    const auto now = MonoClock::now();
    if (deadline && now >= *deadline) {
      return Wake::kDeadline;
    }
    std::optional<MonoClock::time_point> until;
    if (tick) {
      until = now + *tick;
    }
    // With a 100ms tick and the deadline 30ms away, the wait ends at the deadline and the loop
    // returns kDeadline; with the deadline 1s away it ends after 100ms as kTick.
    const bool byDeadline = deadline && (!until || *deadline <= *until);
    if (byDeadline) {
      until = deadline;
    }
    std::optional<timespec> wait;
    if (until) {
      wait = TimeLeft(*until);
    }
    pollfd ready{fd, POLLIN, 0};
    const int n = ppoll(&ready, 1, wait ? &*wait : nullptr, mask);
    // A signal handler ran during ppoll (the mask let it through); without a stop request it
    // counts as ready so the caller looks at the child again.
    if (n < 0 && errno == EINTR) {
      return interrupted.load() != 0 ? Wake::kInterrupted : Wake::kReady;
    }
    if (n != 0) {
      return Wake::kReady;
    }
    if (!byDeadline) {
      return Wake::kTick;
    }
  }
}

}  // namespace unittest
