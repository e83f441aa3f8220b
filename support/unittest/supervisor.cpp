#include "unittest/supervisor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "format/format.hpp"
#include "unittest/events.hpp"

namespace unittest {
namespace {

// The signal's name and what it means, for the fatal signals a case may die of.
std::string DescribeSignal(int signal) {
  struct Known {
    int Number;
    std::string_view Name;
    std::string_view Meaning;
  };
  static constexpr std::array<Known, 10> kKnown{{
      {SIGSEGV, "SIGSEGV", "segmentation fault"},
      {SIGABRT, "SIGABRT", "aborted"},
      {SIGFPE, "SIGFPE", "floating-point exception"},
      {SIGBUS, "SIGBUS", "bus error"},
      {SIGILL, "SIGILL", "illegal instruction"},
      {SIGTRAP, "SIGTRAP", "trace trap"},
      {SIGSYS, "SIGSYS", "bad system call"},
      {SIGKILL, "SIGKILL", "killed"},
      {SIGTERM, "SIGTERM", "terminated"},
      {SIGPIPE, "SIGPIPE", "broken pipe"},
  }};
  for (const Known& known : kKnown) {
    if (known.Number == signal) {
      return format::Format("signal %s (%s)", known.Name, known.Meaning);
    }
  }
  return format::Format("signal %d", signal);
}

// Why a child process ended, from its wait status.
std::string DescribeEnd(int status) {
  if (WIFSIGNALED(status)) {
    return "died of " + DescribeSignal(WTERMSIG(status));
  }
  return format::Format("ended the process with exit status %d", WEXITSTATUS(status));
}

std::int64_t Nanos(std::chrono::nanoseconds d) { return d.count(); }

WallTime WallOf(const Event& e) {
  return WallTime(
      std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(e.WallNanos)));
}

MonoClock::time_point MonoOf(const Event& e) {
  return MonoClock::time_point(
      std::chrono::duration_cast<MonoClock::duration>(std::chrono::nanoseconds(e.MonoNanos)));
}

// An event of the child, stamped now.
Event Stamped(EventKind kind) {
  Event e;
  e.Kind = kind;
  e.WallNanos = Nanos(std::chrono::system_clock::now().time_since_epoch());
  e.MonoNanos = Nanos(MonoClock::now().time_since_epoch());
  return e;
}

// Sends `event`; a parent that is gone leaves nobody to report to, so the child ends.
void Send(int fd, const Event& event) {
  if (!WriteEvent(fd, event)) {
    _exit(1);
  }
}

// The child: runs the schedule from `from` and streams what happens to `fd`. Never returns.
[[noreturn]] void RunChild(const Schedule& schedule, Cursor from, bool failFast, int fd,
                           pid_t parent) {
  // A process group of its own, so that whatever the case starts can be killed with it.
  setpgid(0, 0);
#if defined(__linux__)
  // Die with the parent, so that a killed runner leaves no case running.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) {
    _exit(1);
  }
#else
  (void)parent;
#endif
  for (Cursor at = from; !at.AtEnd(schedule); at.Advance(schedule)) {
    const CaseEntry& entry = at.Entry(schedule);
    Event started = Stamped(EventKind::kStarted);
    started.Round = at.Round;
    started.Index = at.Index;
    Send(fd, started);
    CaseHandle handle(entry.Name, [fd](const Message& m) {
      Event recorded = Stamped(EventKind::kRecorded);
      recorded.Recorded = m;
      Send(fd, recorded);
    });
    const auto start = MonoClock::now();
    RunGuarded(entry, handle);
    Event finished = Stamped(EventKind::kFinished);
    finished.Seconds = std::chrono::duration<double>(MonoClock::now() - start).count();
    Send(fd, finished);
    if (failFast && handle.Failed()) {
      break;
    }
  }
  Send(fd, Stamped(EventKind::kDone));
  // _exit, not exit: the parent's buffers and destructors are not the child's to run.
  _exit(0);
}

// Whether a child process has ended, from its exit status: a pidfd that becomes readable
// when it ends (Linux 5.3 and later), or else a check every kChildTick. The check does not
// reap the child, so that its process group stays valid until it is killed.
constexpr std::chrono::milliseconds kChildTick{10};
class ChildWatch {
 public:
  explicit ChildWatch(pid_t pid) : pid_(pid) {
#if defined(SYS_pidfd_open)
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#endif
  }
  ChildWatch(const ChildWatch&) = delete;
  ChildWatch& operator=(const ChildWatch&) = delete;
  ~ChildWatch() {
    if (pidfd_ >= 0) {
      close(pidfd_);
    }
  }

  // The descriptor to poll for the child's end, or -1 (then poll at most kChildTick).
  [[nodiscard]] int Fd() const { return pidfd_; }

  // Whether the child has ended (it stays a zombie until it is reaped).
  [[nodiscard]] bool Ended() const {
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
      if (errno != EINTR) {
        return true;  // no such child: nothing is left to wait for
      }
    }
    return info.si_pid == pid_;
  }

  // Kills the child's whole process group (whatever the case started), then reaps the
  // child and returns its wait status. The child is killed too if it still runs. While the
  // child is unreaped its id, and so its group's, cannot be reused.
  [[nodiscard]] int KillGroupAndReap() const {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
  }

  // Waits for the child to end by itself, then kills its group and reaps it.
  void AwaitEnd() const {
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    (void)KillGroupAndReap();
  }

 private:
  pid_t pid_;
  int pidfd_ = -1;
};

// How often the parent reads the child's events when the report shows each case only at its
// end: every kDrainTick (and when the child ends), which saves a wake-up per event.
constexpr std::chrono::milliseconds kDrainTick{50};

// The parent's view of one run.
class Supervisor {
 public:
  Supervisor(const Schedule& schedule, const RunOptions& options, Reporter& reporter)
      : schedule_(schedule),
        options_(options),
        log_(schedule, options.FailFast, reporter),
        deadline_(Deadline(options.Start, options.Timeout)) {}

  RunTotals Run() {
    while (!log_.Over()) {
      RunOneChild();
    }
    return log_.Totals();
  }

 private:
  void RunOneChild() {
    std::fflush(nullptr);
    std::array<int, 2> pipeFds{};
    if (pipe2(pipeFds.data(), O_CLOEXEC) != 0) {
      log_.Fail(format::Format("could not start a process for the case: %s", std::strerror(errno)));
      return;
    }
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
      const int error = errno;
      close(pipeFds[0]);
      close(pipeFds[1]);
      log_.Fail(format::Format("could not start a process for the case: %s", std::strerror(error)));
      return;
    }
    if (pid == 0) {
      close(pipeFds[0]);
      RunChild(schedule_, log_.Next(), options_.FailFast, pipeFds[1], parent);
    }
    close(pipeFds[1]);
    setpgid(pid, pid);  // also here, so the group exists before any kill below
    fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
#if defined(F_SETPIPE_SZ)
    if (!options_.Live) {
      // Room for many events between two batched reads; the default size stays otherwise.
      fcntl(pipeFds[0], F_SETPIPE_SZ, 1 << 20);
    }
#endif
    Watch(pid, pipeFds[0]);
    close(pipeFds[0]);
  }

  // What the events read so far amount to.
  enum class Stream { kMore, kDone, kCorrupt };

  // Follows one child until it ends or the run times out.
  void Watch(pid_t pid, int fd) {
    const ChildWatch child(pid);
    const Cursor first = log_.Next();
    EventDecoder decoder;
    bool pipeOpen = true;
    for (;;) {
      Stream stream = Apply(decoder);
      const bool ended = stream == Stream::kMore && child.Ended();
      if (ended && pipeOpen) {
        // Everything the child wrote is in the pipe by now: read it before naming the cause.
        pipeOpen = ReadAvailable(fd, decoder) == ReadStatus::kOpen;
        stream = Apply(decoder);
      }
      if (stream == Stream::kDone) {  // the end of the schedule, or -failfast
        child.AwaitEnd();
        return;
      }
      if (stream == Stream::kCorrupt) {
        (void)child.KillGroupAndReap();
        FailIfAny("case's process sent events that cannot be read");
        return;
      }
      if (ended) {
        const std::string end = DescribeEnd(child.KillGroupAndReap());
        // Between two cases, after some ran, nothing is lost: a new child goes on. A child
        // that never started a case fails the next one, so that every child makes progress.
        if (log_.Running() || log_.Next() == first) {
          FailIfAny("case " + end);
        }
        return;
      }
      if (!WaitForChild(child, pipeOpen ? fd : -1)) {
        (void)child.KillGroupAndReap();
        if (!log_.Over()) {
          log_.Fail(TimedOutMessage(log_.Next().Entry(schedule_).Name, options_.Timeout));
        }
        log_.Stop();
        return;
      }
      pipeOpen = pipeOpen && ReadAvailable(fd, decoder) == ReadStatus::kOpen;
    }
  }

  // Fails the running case (or the next) with `why`, unless the schedule is over.
  void FailIfAny(std::string why) {
    if (!log_.Over()) {
      log_.Fail(std::move(why));
    }
  }

  // Passes the whole events decoded so far on to the log. An event out of place (a start
  // other than the next case's, a message or an end with no case running, the child's last
  // event before the run is over) makes the stream corrupt.
  Stream Apply(EventDecoder& decoder) {
    Event event;
    for (;;) {
      switch (decoder.Next(event)) {
        case EventDecoder::Result::kIncomplete:
          return Stream::kMore;
        case EventDecoder::Result::kCorrupt:
          return Stream::kCorrupt;
        case EventDecoder::Result::kEvent:
          break;
      }
      switch (event.Kind) {
        case EventKind::kStarted:
          if (log_.Running() || log_.Over() || log_.Next() != Cursor{event.Round, event.Index}) {
            return Stream::kCorrupt;
          }
          log_.Start(WallOf(event), MonoOf(event));
          break;
        case EventKind::kRecorded:
          if (!log_.Running()) {
            return Stream::kCorrupt;
          }
          log_.Record(std::move(event.Recorded), WallOf(event));
          break;
        case EventKind::kFinished:
          if (!log_.Running()) {
            return Stream::kCorrupt;
          }
          log_.Finish(event.Seconds, WallOf(event));
          break;
        case EventKind::kDone:
          // The child stops only at the end of the schedule or after a failure with
          // -failfast: either way the run is over. Anything else would start a new child at
          // the same case for ever.
          return log_.Running() || !log_.Over() ? Stream::kCorrupt : Stream::kDone;
        default:
          return Stream::kCorrupt;
      }
    }
  }

  // Waits until the child may have ended or sent something worth reading now: the pipe has
  // data (live reading; `pipeFd` -1 once it is closed), the child ended, or the batch tick
  // passed. False when the run's deadline passed first.
  bool WaitForChild(const ChildWatch& child, int pipeFd) const {
    for (;;) {
      auto wait = options_.Live ? std::chrono::milliseconds::max() : kDrainTick;
      if (child.Fd() < 0) {
        wait = std::min(wait, std::chrono::milliseconds(kChildTick));
      }
      if (deadline_) {
        const auto left = *deadline_ - MonoClock::now();
        if (left <= MonoClock::duration::zero()) {
          return false;
        }
        // Rounded up, so that the wait never ends before the deadline.
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(left));
      }
      const int waitMs = wait == std::chrono::milliseconds::max()
                             ? -1
                             : static_cast<int>(std::min<std::int64_t>(wait.count(), INT_MAX));
      std::array<pollfd, 2> ready{{
          {child.Fd(), POLLIN, 0},
          {options_.Live ? pipeFd : -1, POLLIN, 0},
      }};
      const int n = poll(ready.data(), ready.size(), waitMs);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      return !(n == 0 && deadline_ && MonoClock::now() >= *deadline_);
    }
  }

  const Schedule& schedule_;
  const RunOptions& options_;
  RunLog log_;
  std::optional<MonoClock::time_point> deadline_;
};

}  // namespace

RunTotals RunSupervised(const Schedule& schedule, const RunOptions& options, Reporter& reporter) {
  return Supervisor(schedule, options, reporter).Run();
}

}  // namespace unittest
