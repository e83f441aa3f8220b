// The parent's side of a supervised run: starts a child (child.hpp) at the next case, reads
// its events into the run's log, and watches it (child_watch.hpp) until it ends, stops, or
// the run passes its time limit or is interrupted.
#include "unittest/supervisor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "format/format.hpp"
#include "unittest/case_loop.hpp"
#include "unittest/child.hpp"
#include "unittest/child_watch.hpp"
#include "unittest/events.hpp"
#include "unittest/signals.hpp"

namespace unittest {
namespace {

WallTime WallOf(const Event& e) {
  return WallTime(
      std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(e.WallNanos)));
}

MonoClock::time_point MonoOf(const Event& e) {
  return MonoClock::time_point(
      std::chrono::duration_cast<MonoClock::duration>(std::chrono::nanoseconds(e.MonoNanos)));
}

WallTime Now() { return std::chrono::system_clock::now(); }

// How often the parent reads the child's events when the report shows each case only at its
// end: every kDrainTick (and when the child ends), which saves a wake-up per event.
constexpr std::chrono::milliseconds kDrainTick{50};

// The descriptors of one child: the event pipe's read end and the capture file.
struct ChildFds {
  int Events = -1;
  int Capture = -1;
  ChildFds() = default;
  ChildFds(const ChildFds&) = delete;
  ChildFds& operator=(const ChildFds&) = delete;
  ~ChildFds() {
    for (const int fd : {Events, Capture}) {
      if (fd >= 0) {
        close(fd);
      }
    }
  }
};

// The parent's view of one run.
class Supervisor {
 public:
  Supervisor(const Schedule& schedule, const RunOptions& options, Reporter& reporter)
      : schedule_(schedule),
        options_(options),
        log_(schedule, options.FailFast, reporter),
        deadline_(Deadline(options.Start, options.Timeout)),
        marks_(MapSharedMarks()) {}
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;
  ~Supervisor() { UnmapSharedMarks(marks_); }

  RunTotals Run() {
    const SubreaperScope subreaper;
    std::optional<SignalScope> own;
    if (options_.Signals == nullptr) {
      own.emplace();
    }
    const SignalScope& signals = options_.Signals != nullptr ? *options_.Signals : *own;
    signals_ = &signals;
    if (options_.Report != nullptr) {
      options_.Report->Limit({deadline_, signals.WaitMask(), &SignalScope::Interrupted()});
    }
    while (!log_.Over() && !WriteFailed()) {
      RunOneChild();
    }
    // A stop asked for after the last wait is still the run's answer.
    const timespec now{};
    (void)ppoll(nullptr, 0, &now, signals.WaitMask());
    RunTotals totals = log_.Totals();
    totals.Signal = SignalScope::Interrupted().load();
    if (options_.Report != nullptr) {
      options_.Report->Limit({deadline_, nullptr, &SignalScope::Interrupted()});
    }
    signals_ = nullptr;
    return totals;
  }

 private:
  [[nodiscard]] bool WriteFailed() const {
    return options_.Report != nullptr && options_.Report->Failed();
  }

  void RunOneChild() {
    std::fflush(nullptr);
    std::array<int, 2> pipeFds{};
    if (pipe2(pipeFds.data(), O_CLOEXEC) != 0) {
      log_.Fail(Outcome::kExited,
                format::Format("could not start a process for the case: %s", std::strerror(errno)));
      return;
    }
    ChildFds fds;
    fds.Events = pipeFds[0];
#if defined(MFD_CLOEXEC)
    fds.Capture = memfd_create("case-output", MFD_CLOEXEC);
#endif
    if (marks_ != nullptr) {
      marks_->CopyReturned.store(-1);
      marks_->StreamError.store(0);
    }
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
      const int error = errno;
      close(pipeFds[1]);
      log_.Fail(Outcome::kExited,
                format::Format("could not start a process for the case: %s", std::strerror(error)));
      return;
    }
    if (pid == 0) {
      close(pipeFds[0]);
      RunChild(ChildPlan{&schedule_, log_.Next(), options_.FailFast, pipeFds[1], fds.Capture,
                         parent, marks_, signals_});
    }
    close(pipeFds[1]);
    setpgid(pid, pid);  // also here, so the group exists before any kill below
    fcntl(fds.Events, F_SETFL, O_NONBLOCK);
#if defined(F_SETPIPE_SZ)
    if (!options_.Live) {
      // Room for many events between two batched reads; the default size stays otherwise.
      fcntl(fds.Events, F_SETPIPE_SZ, 1 << 20);
    }
#endif
    Watch(pid, fds);
  }

  // What the events read so far amount to.
  enum class Stream {
    kMore,     // the child runs on
    kDone,     // its part of the schedule is over
    kRenew,    // it ended a case unfit for another; a new child runs the next
    kCorrupt,  // it cannot be read on
  };

  // Follows one child until it ends, stops, or the run times out or is interrupted.
  void Watch(pid_t pid, const ChildFds& fds) {
    ChildWatch child(pid);
    const Cursor first = log_.Next();
    EventDecoder decoder;
    bool pipeOpen = true;
    captured_ = 0;
    for (;;) {
      Stream stream = Apply(decoder);
      const ChildState state = stream == Stream::kMore ? child.Poll() : ChildState{};
      const bool ended = state.State != ChildState::Kind::kRunning;
      if (ended && pipeOpen) {
        // Everything the child wrote is in the pipe by now: read it before naming the cause.
        pipeOpen = ReadAvailable(fds.Events, decoder) == ReadStatus::kOpen;
        stream = Apply(decoder);
      }
      if (WriteFailed()) {
        child.KillAll();
        log_.Stop();
        return;
      }
      if (stream == Stream::kDone || stream == Stream::kRenew) {
        child.KillAll();
        return;
      }
      if (stream == Stream::kCorrupt) {
        child.KillAll();
        FailIfAny(Outcome::kStreamUnreadable, "case's process sent events that cannot be read");
        return;
      }
      if (ended) {
        child.KillAll();
        TakeLeftOutput(fds.Capture);
        // Between two cases, after some ran, nothing is lost: a new child goes on. A child
        // that never started a case fails the next one, so that every child makes progress.
        if (log_.Running() || log_.Next() == first) {
          FailEnded(state);
        }
        return;
      }
      const std::optional<std::chrono::milliseconds> tick =
          options_.Live ? std::nullopt : std::optional(kDrainTick);
      const Wake wake = WaitForChild(options_.Live && pipeOpen ? fds.Events : -1, tick, deadline_,
                                     signals_->WaitMask());
      if (wake == Wake::kDeadline || wake == Wake::kInterrupted) {
        child.KillAll();
        if (pipeOpen) {
          (void)ReadAvailable(fds.Events, decoder);
        }
        if (Apply(decoder, wake == Wake::kDeadline) == Stream::kMore) {
          TakeLeftOutput(fds.Capture);
        }
        if (wake == Wake::kDeadline) {
          if (!log_.Over()) {
            log_.Fail(Outcome::kTimedOut,
                      TimedOutMessage(log_.Next().Entry(schedule_).Name, options_.Timeout));
          }
        } else if (!log_.Over()) {
          log_.Fail(Outcome::kInterrupted,
                    "interrupted by " + SignalName(SignalScope::Interrupted().load()));
        }
        log_.Stop();
        return;
      }
      pipeOpen = pipeOpen && ReadAvailable(fds.Events, decoder) == ReadStatus::kOpen;
    }
  }

  // Fails the case that was running when the child ended or stopped by the cause.
  void FailEnded(const ChildState& state) {
    const int streamError = marks_ != nullptr ? marks_->StreamError.load() : 0;
    if (streamError == EBADF) {
      FailIfAny(Outcome::kStreamUnreadable, "case closed the runner's event stream");
      return;
    }
    if (streamError != 0) {
      FailIfAny(Outcome::kStreamUnreadable,
                format::Format("case's process could not write to the runner's event stream: %s",
                               std::strerror(streamError)));
      return;
    }
    const Outcome outcome = state.State == ChildState::Kind::kSignaled  ? Outcome::kDied
                            : state.State == ChildState::Kind::kStopped ? Outcome::kStopped
                                                                        : Outcome::kExited;
    FailIfAny(outcome, "case " + DescribeChildState(state));
  }

  // What the running case wrote after its last event (a case that dies writes some), from
  // the capture file.
  void TakeLeftOutput(int captureFd) {
    if (captureFd < 0 || !log_.Running()) {
      return;
    }
    std::array<char, 4096> chunk{};
    for (;;) {
      const ssize_t got = pread(captureFd, chunk.data(), chunk.size(), captured_);
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got <= 0) {
        return;
      }
      captured_ += got;
      log_.Wrote(std::string_view(chunk.data(), static_cast<std::size_t>(got)), Now());
    }
  }

  // Fails the running case (or the next) with `why`, unless the schedule is over.
  void FailIfAny(Outcome outcome, std::string why) {
    if (!log_.Over()) {
      log_.Fail(outcome, std::move(why));
    }
  }

  // Passes the whole events decoded so far on to the log. An event out of place (a start
  // other than the next case's, a message or an end with no case running, the child's last
  // event before the run is over) makes the stream corrupt. It stops when the run's deadline
  // passes (the wait that follows reports it); `late`, after the deadline, it passes on
  // only what the child sent before it, for at most kWriteGrace.
  Stream Apply(EventDecoder& decoder, bool late = false) {
    Event event;
    for (;;) {
      if (WriteFailed() ||
          (deadline_ &&
           MonoClock::now() >= *deadline_ + (late ? kWriteGrace : MonoClock::duration{}))) {
        return Stream::kMore;
      }
      switch (decoder.Next(event)) {
        case EventDecoder::Result::kIncomplete:
          return Stream::kMore;
        case EventDecoder::Result::kCorrupt:
          return Stream::kCorrupt;
        case EventDecoder::Result::kEvent:
          break;
      }
      if (late && MonoOf(event) > *deadline_) {
        return Stream::kMore;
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
        case EventKind::kOutput:
          if (!log_.Running()) {
            return Stream::kCorrupt;
          }
          captured_ += static_cast<std::int64_t>(event.Recorded.Text.size());
          log_.Wrote(event.Recorded.Text, WallOf(event));
          break;
        case EventKind::kFinished:
          if (!log_.Running()) {
            return Stream::kCorrupt;
          }
          log_.Finish(event.Result, event.Seconds, WallOf(event));
          if (event.Result == Outcome::kLeftThreads) {
            return Stream::kRenew;
          }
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

  const Schedule& schedule_;
  const RunOptions& options_;
  RunLog log_;
  std::optional<MonoClock::time_point> deadline_;
  SharedMarks* marks_;
  const SignalScope* signals_ = nullptr;
  std::int64_t captured_ = 0;  // bytes of the running child's capture file already taken
};

}  // namespace

RunTotals RunSupervised(const Schedule& schedule, const RunOptions& options, Reporter& reporter) {
  return Supervisor(schedule, options, reporter).Run();
}

}  // namespace unittest
