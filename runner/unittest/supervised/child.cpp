#include "unittest/supervised/child.hpp"

#include <fcntl.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <chrono>
#include <csignal>

#include "unittest/supervised/events.hpp"

namespace unittest {
namespace {

std::int64_t Nanos(std::chrono::nanoseconds d) { return d.count(); }

// An event of the child, stamped now.
Event Stamped(EventKind kind) {
  const Stamp now = StampNow();
  Event e;
  e.Kind = kind;
  e.WallNanos = Nanos(now.Wall.time_since_epoch());
  e.MonoNanos = Nanos(now.Mono.time_since_epoch());
  return e;
}

// Streams one case's events to the runner.
class EventSink final : public CaseSink {
 public:
  EventSink(const ChildPlan& plan, Cursor at)
      : fd_(plan.EventFd), doorbell_(plan.Doorbell), marks_(plan.Marks), at_(at) {}

  void Started() override {
    Event e = Stamped(EventKind::kStarted);
    e.Round = at_.Round;
    e.Index = at_.Index;
    Send(e);
  }
  void Recorded(const Message& message) override {
    Event e = Stamped(EventKind::kRecorded);
    e.Recorded = message;
    Send(e);
  }
  void Wrote(std::string_view bytes) override {
    Event e = Stamped(EventKind::kOutput);
    e.Recorded.Text = std::string(bytes);
    Send(e);
  }
  void Finished(Outcome outcome, double seconds) override {
    Event e = Stamped(EventKind::kFinished);
    e.Result = outcome;
    e.Seconds = seconds;
    Send(e);
  }

  // Sends `event`; when the stream refuses it there is nobody to tell, so the process ends,
  // leaving the cause for the runner.
  void Send(const Event& event) {
    if (!WriteEvent(fd_, event, doorbell_)) {
      if (marks_ != nullptr) {
        marks_->StreamError.store(errno != 0 ? errno : EIO);
      }
      _exit(1);
    }
  }

 private:
  int fd_;
  int doorbell_;
  SharedMarks* marks_;
  Cursor at_;
};

// Standard input from /dev/null; standard output and error into the capture file.
void Redirect(int captureFd) {
  const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, STDIN_FILENO);
    close(null);
  }
  if (captureFd >= 0) {
    dup2(captureFd, STDOUT_FILENO);
    dup2(captureFd, STDERR_FILENO);
  }
}

}  // namespace

void RunChild(const ChildPlan& plan) {
  // A process group of its own, so that whatever the case starts can be killed with it.
  setpgid(0, 0);
#if defined(__linux__)
  // Die with the runner, so that a killed runner leaves no case running.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != plan.Parent) {
    _exit(1);
  }
#endif
  plan.Signals->RestoreInChild();
  Redirect(plan.CaptureFd);
  fcntl(plan.EventFd, F_SETFL, O_NONBLOCK);
  const Schedule& schedule = *plan.Plan;
  RunSetUp(schedule.SetUp);
  CaseProcess process(plan.Marks, plan.CaptureFd);
  for (Cursor at = plan.From; !at.AtEnd(schedule); at.Advance(schedule)) {
    EventSink sink(plan, at);
    const std::int64_t seq = at.Round * static_cast<std::int64_t>(schedule.Cases.size()) + at.Index;
    const Outcome outcome = RunOneCase(at.Entry(schedule), seq, process, sink);
    if (outcome == Outcome::kLeftThreads) {
      _exit(0);  // its threads die with it; a new child runs the cases after it
    }
    if (StopsRun(outcome, plan.FailFast)) {
      break;
    }
  }
  EventSink(plan, {}).Send(Stamped(EventKind::kDone));
  // _exit, not exit: the parent's buffers and destructors are not the child's to run.
  _exit(0);
}

}  // namespace unittest
