// The parent's side of a supervised run: starts a child (child.hpp) at the next case, reads
// its events into the run's log, and watches it (child_watch.hpp) until it ends, stops, or
// the run passes its time limit or is interrupted.
#include "unittest/supervised/supervisor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "format/format.hpp"
#include "unittest/case_run.hpp"
#include "unittest/supervised/child.hpp"
#include "unittest/supervised/child_watch.hpp"
#include "unittest/supervised/events.hpp"
#include "unittest/supervised/signals.hpp"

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

// How often the parent reads the child's events when the report shows them as they happen:
// every kLiveTick, so that a case's lines appear at most that much later than they happen,
// without a wake-up per event. A report that shows each case only at its end reads them
// when the child ends, when the pipe fills (the child rings the doorbell) or at the
// deadline or a signal, and needs no tick.
constexpr std::chrono::milliseconds kLiveTick{4};
// Where no doorbell could be made (no eventfd), a full pipe is found by this tick instead.
constexpr std::chrono::milliseconds kNoDoorbellTick{50};

// The descriptors of one child: the event pipe's read end, the doorbell the child rings when
// that pipe is full (an eventfd), and the capture file.
struct ChildFds {
  int Events = -1;
  int Doorbell = -1;
  int Capture = -1;
  ChildFds() = default;
  ChildFds(const ChildFds&) = delete;
  ChildFds& operator=(const ChildFds&) = delete;
  ~ChildFds() {
    for (const int fd : {Events, Doorbell, Capture}) {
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
    while (!log_.Over() && !options_.ReportFailed()) {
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
  void CouldNotStart(int error) {
    log_.Fail(Outcome::kExited,
              format::Format("could not start a process for the case: %s", std::strerror(error)));
  }

  void RunOneChild() {
    std::fflush(nullptr);
    std::array<int, 2> pipeFds{};
    if (pipe2(pipeFds.data(), O_CLOEXEC) != 0) {
      CouldNotStart(errno);
      return;
    }
    ChildFds fds;
    fds.Events = pipeFds[0];
    fds.Doorbell = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
#if defined(MFD_CLOEXEC)
    fds.Capture = memfd_create("case-output", MFD_CLOEXEC);
#endif
#if defined(F_SETPIPE_SZ)
    // Room for many events between two reads (the size stays the default where refused).
    fcntl(fds.Events, F_SETPIPE_SZ, 1 << 20);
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
      CouldNotStart(error);
      return;
    }
    if (pid == 0) {
      close(pipeFds[0]);
      RunChild(ChildPlan{&schedule_, log_.Next(), options_.FailFast, pipeFds[1], fds.Doorbell,
                         fds.Capture, parent, marks_, signals_});
    }
    close(pipeFds[1]);
    setpgid(pid, pid);  // also here, so the group exists before any kill below
    fcntl(fds.Events, F_SETFL, O_NONBLOCK);
    Watch(pid, fds);
  }

  // What the events read so far amount to.
  enum class Stream {
    kMore,     // the child runs on
    kDone,     // its part of the schedule is over
    kRenew,    // it ended a case unfit for another; a new child runs the next
    kCorrupt,  // it cannot be read on
  };

  // One child as the watch follows it.
  struct Watched {
    ChildWatch Child;
    const ChildFds& Fds;
    Cursor First;  // the case it was started at
    EventDecoder Decoder;
    bool PipeOpen = true;
  };

  // Follows one child until it ends, stops, or the run times out or is interrupted: wait,
  // then take what the child sent, then look at how it is. The child's events are read when
  // the wait ends, whatever ended it.
  void Watch(pid_t pid, const ChildFds& fds) {
    Watched w{ChildWatch(pid), fds, log_.Next(), {}, true};
    captured_ = 0;
    for (Wake wake = Wake::kReady;; wake = Wait(w)) {
      if (wake == Wake::kDeadline || wake == Wake::kInterrupted) {
        StopRun(w, wake);
        return;
      }
      if (Settled(w, TakeEvents(w))) {
        return;
      }
      if (const ChildState state = w.Child.Poll(); state.State != ChildState::Kind::kRunning) {
        ChildEnded(w, state);
        return;
      }
    }
  }

  // Waits for the child's end or stop (SIGCHLD), its doorbell, the tick of a live report,
  // the deadline or a signal that stops the run.
  Wake Wait(const Watched& w) {
    std::optional<std::chrono::milliseconds> tick;
    if (options_.Live) {
      tick = kLiveTick;
    } else if (w.Fds.Doorbell < 0) {
      tick = kNoDoorbellTick;
    }
    return WaitForChild(w.Fds.Doorbell, tick, deadline_, signals_->WaitMask());
  }

  // Reads what the child sent and passes it on to the log.
  Stream TakeEvents(Watched& w) {
    if (w.Fds.Doorbell >= 0) {
      std::uint64_t rings = 0;  // reset before the pipe is read, so that no ring is lost
      (void)!read(w.Fds.Doorbell, &rings, sizeof(rings));
    }
    if (w.PipeOpen) {
      w.PipeOpen = ReadAvailable(w.Fds.Events, w.Decoder) == ReadStatus::kOpen;
    }
    return Apply(w.Decoder);
  }

  // Ends the watch when a report write failed (the run stops) or the child's events said
  // that it is done, is unfit for another case, or cannot be read; whether it did.
  bool Settled(Watched& w, Stream stream) {
    if (!options_.ReportFailed() && stream == Stream::kMore) {
      return false;
    }
    w.Child.KillAll();
    if (options_.ReportFailed()) {
      log_.Stop();
    } else if (stream == Stream::kCorrupt) {
      FailIfAny(Outcome::kStreamUnreadable, "case's process sent events that cannot be read");
    }
    return true;
  }

  // The child ended or stopped: everything it wrote is in the pipe by now, read before the
  // cause is named.
  void ChildEnded(Watched& w, const ChildState& state) {
    if (Settled(w, TakeEvents(w))) {
      return;
    }
    w.Child.KillAll();
    TakeLeftOutput(w.Fds.Capture);
    // Between two cases, after some ran, nothing is lost: a new child goes on. A child that
    // never started a case fails the next one, so that every child makes progress.
    if (log_.Running() || log_.Next() == w.First) {
      FailEnded(state, !log_.Running());
    }
  }

  // The run passed its deadline or was asked to stop: the child's processes end, what it
  // sent before the deadline is reported, and the running case fails by that.
  void StopRun(Watched& w, Wake wake) {
    const bool late = wake == Wake::kDeadline;
    w.Child.KillAll();
    if (w.PipeOpen) {
      (void)ReadAvailable(w.Fds.Events, w.Decoder);
    }
    if (Apply(w.Decoder, late) == Stream::kMore) {
      TakeLeftOutput(w.Fds.Capture);
    }
    if (late) {
      FailIfAny(Outcome::kTimedOut,
                TimedOutMessage(log_.Next().Entry(schedule_).Name, options_.Timeout));
    } else {
      FailIfAny(Outcome::kInterrupted,
                "interrupted by " + SignalName(SignalScope::Interrupted().load()));
    }
    log_.Stop();
  }

  // Fails the case that was running when the child ended or stopped by the cause; with
  // `beforeStart`, the case it was to start (its process ended in its set-up).
  void FailEnded(const ChildState& state, bool beforeStart) {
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
    FailIfAny(outcome, beforeStart ? "set-up of the case's process " + DescribeChildState(state) +
                                         ", before the case started"
                                   : "case " + DescribeChildState(state));
  }

  // What the running case wrote after its last event (a case that dies writes some), from
  // the capture file.
  void TakeLeftOutput(int captureFd) {
    if (log_.Running()) {
      ReadCaptured(captureFd, captured_,
                   [this](std::string_view bytes) { log_.Wrote(bytes, WallNow()); });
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
      if (options_.ReportFailed() ||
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
