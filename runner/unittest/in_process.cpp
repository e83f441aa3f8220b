#include "unittest/in_process.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "unittest/case_run.hpp"
#include "unittest/junit.hpp"
#include "unittest/output.hpp"
#include "unittest/runner.hpp"

namespace unittest {
namespace {

// A text the signal handler may write: a plain view.
struct View {
  const char* Data = nullptr;
  std::size_t Size = 0;
};

// What the signal handler shares with the runner. The views are written only while InCase
// is false, and read by the handler only when it is true; the handler runs on this thread
// (the timer signals it alone), so that a release store of InCase orders them.
struct Alarm {
  int Fd = -1;
  std::array<View, 3> Tail{};  // the report's end if the run times out now, in pieces
  // The JUnit file as it must read if the run times out now, in pieces, to be written to
  // JunitFd and renamed from JunitTemp to JunitPath; JunitFd -1: none.
  int JunitFd = -1;
  std::array<View, JunitReporter::kTailPieces> JunitTail{};
  const char* JunitTemp = nullptr;
  const char* JunitPath = nullptr;
  std::atomic<bool> InCase{false};   // the runner is inside a case's own code
  std::atomic<bool> Pending{false};  // the time passed outside a case
};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<Alarm*>::is_always_lock_free);

// The one armed alarm of the process, for the handler: a signal handler can reach nothing
// but static storage. Set only while RunInProcess runs.
std::atomic<Alarm*> armed{nullptr};

extern "C" void OnTimer(int /*signal*/) {
  Alarm* alarm = armed.load(std::memory_order_acquire);
  if (alarm == nullptr) {
    return;
  }
  if (!alarm->InCase.load(std::memory_order_acquire)) {
    alarm->Pending.store(true, std::memory_order_release);
    return;
  }
  for (const View& piece : alarm->Tail) {
    (void)WriteAll(alarm->Fd, std::string_view(piece.Data, piece.Size));
  }
  if (alarm->JunitFd >= 0) {
    bool whole = true;
    for (const View& piece : alarm->JunitTail) {
      whole = whole && WriteAll(alarm->JunitFd, std::string_view(piece.Data, piece.Size));
    }
    if (whole) {
      (void)rename(alarm->JunitTemp, alarm->JunitPath);
    } else {
      (void)unlink(alarm->JunitTemp);
    }
  }
  _exit(kExitFailed);
}

// Arms a timer for `deadline` that signals this thread, and disarms it (restoring what was
// there) when it goes.
class AlarmClock {
 public:
  AlarmClock(Alarm& alarm, MonoClock::time_point deadline) {
    armed.store(&alarm, std::memory_order_release);
    struct sigaction action {};
    action.sa_handler = OnTimer;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(TimerSignal(), &action, &previous_);
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = TimerSignal();
#if defined(sigev_notify_thread_id)
    event.sigev_notify_thread_id = gettid();
#else
    event._sigev_un._tid = gettid();  // glibc before 2.35 names the field only so
#endif
    if (timer_create(CLOCK_MONOTONIC, &event, &timer_) != 0) {
      return;
    }
    created_ = true;
    // At least 1us: a zero time would disarm the timer instead of firing at once.
    itimerspec when{};
    when.it_value = TimeLeft(deadline, std::chrono::microseconds(1));
    timer_settime(timer_, 0, &when, nullptr);
  }
  AlarmClock(const AlarmClock&) = delete;
  AlarmClock& operator=(const AlarmClock&) = delete;
  ~AlarmClock() {
    if (created_) {
      timer_delete(timer_);
    }
    sigaction(TimerSignal(), &previous_, nullptr);
    armed.store(nullptr, std::memory_order_release);
  }

 private:
  timer_t timer_{};
  bool created_ = false;
  struct sigaction previous_ {};
};

// The run in this process.
class InProcessRun final : public CaseSink {
 public:
  InProcessRun(const Schedule& schedule, const RunOptions& options, Reporter& reporter,
               const ReportSettings& settings, int fd)
      : schedule_(schedule),
        options_(options),
        reporter_(reporter),
        log_(schedule, options.FailFast, reporter),
        deadline_(Deadline(options.Start, options.Timeout)),
        scratch_(scratchText_),
        tailReporter_(MakeReporter(settings, scratch_)),
        marks_(MapSharedMarks()),
        process_(marks_, -1) {
    alarm_.Fd = fd;
    if (options.Junit != nullptr) {
      alarm_.JunitFd = options.Junit->TempFd();
      alarm_.JunitTemp = options.Junit->TempPath();
      alarm_.JunitPath = options.Junit->Path();
    }
  }
  InProcessRun(const InProcessRun&) = delete;
  InProcessRun& operator=(const InProcessRun&) = delete;
  ~InProcessRun() override { UnmapSharedMarks(marks_); }

  RunTotals Run() {
    std::optional<AlarmClock> clock;
    if (deadline_) {
      clock.emplace(alarm_, *deadline_);
      if (options_.Report != nullptr) {
        options_.Report->Limit({deadline_, nullptr, nullptr});
      }
    }
    if (schedule_.SetUp != nullptr) {
      RunSetUp(schedule_.SetUp);
      // What the set-up started is the process's, not the first case's.
      process_.SetThreadsBefore(process_.Threads());
    }
    std::int64_t seq = 0;
    while (!log_.Over() && !options_.ReportFailed()) {
      CheckTime();
      (void)RunOneCase(log_.Next().Entry(schedule_), seq++, process_, *this);
    }
    CheckTime();
    return log_.Totals();
  }

  // The case sink: the events of the case go to the log at once.
  void Started() override {
    log_.Start(WallNow(), MonoClock::now());
    if (deadline_) {
      StartTail();
    }
    EnterCase();
  }
  void Recorded(const Message& message) override {
    LeaveCase();
    log_.Record(message, WallNow());
    if (deadline_ && batched_) {
      body_ += RenderMessage(message);
    }
    EnterCase();
  }
  void Wrote(std::string_view /*bytes*/) override {}  // nothing is captured here
  void Finished(Outcome outcome, double seconds) override {
    LeaveCase();
    log_.Finish(outcome, seconds, WallNow());
  }

 private:
  // Publishes the tail for the running case, then lets the handler use it.
  void EnterCase() {
    if (!deadline_) {
      return;
    }
    alarm_.Tail = {View{prefix_.data(), prefix_.size()}, View{body_.data(), body_.size()},
                   View{suffix_.data(), suffix_.size()}};
    if (options_.Junit != nullptr) {
      const auto pieces = options_.Junit->TimeoutTail();
      for (std::size_t k = 0; k < pieces.size(); ++k) {
        alarm_.JunitTail[k] = View{pieces[k].data(), pieces[k].size()};
      }
    }
    alarm_.InCase.store(true, std::memory_order_release);
    CheckTime();
  }

  // Keeps the handler out while the runner reports; a time-out that came inside the case
  // is reported now.
  void LeaveCase() {
    if (!deadline_) {
      return;
    }
    alarm_.InCase.store(false, std::memory_order_release);
    CheckTime();
  }

  // Reports the time-out in the ordinary way when the deadline has passed. After a failed
  // report write the run is an error, which ends it once the case returns, or at once when
  // the time is up too: a case must not run on past the limit (a write that waited for a
  // reader until the deadline leaves the rest of the case to run otherwise).
  void CheckTime() {
    if (!deadline_ ||
        (!alarm_.Pending.load(std::memory_order_acquire) && MonoClock::now() < *deadline_)) {
      return;
    }
    alarm_.InCase.store(false, std::memory_order_release);
    if (options_.ReportFailed()) {
      EndWithFailedReport();
    }
    if (!log_.Over()) {
      log_.Fail(Outcome::kTimedOut,
                TimedOutMessage(log_.Next().Entry(schedule_).Name, options_.Timeout));
    }
    reporter_.RunFinished(RunResult{false,
                                    log_.Totals().CasesRun,
                                    SecondsBetween(options_.Start, MonoClock::now()),
                                    WallNow(),
                                    {}});
    _exit(kExitFailed);
  }

  // Ends the process as the run ends after a failed report write (exit status 2, the
  // error on the error output), with the running case timed out in the JUnit file.
  [[noreturn]] void EndWithFailedReport() {
    if (!log_.Over()) {
      log_.Fail(Outcome::kTimedOut,
                TimedOutMessage(log_.Next().Entry(schedule_).Name, options_.Timeout));
    }
    std::string lines;
    if (options_.Junit != nullptr) {
      options_.Junit->RunFinished(RunResult{false,
                                            log_.Totals().CasesRun,
                                            SecondsBetween(options_.Start, MonoClock::now()),
                                            WallNow(),
                                            {}});
      if (!options_.Junit->Error().empty()) {
        lines += std::string(options_.Program) + ": " + options_.Junit->Error() + "\n";
      }
    }
    lines +=
        std::string(options_.Program) + ": writing the report: " + options_.Report->Error() + "\n";
    if (options_.Errors != nullptr) {
      options_.Errors->Write(lines);
      options_.Errors->Flush();
    }
    _exit(kExitUsageError);
  }

  // Renders, at a case's start, what the report would end with if the case timed out at
  // the deadline: for a batched report the case's line (its messages follow, each appended
  // as it is recorded), then the time-out's message and the verdict; for a live one, whose
  // messages are out already, the time-out's message, the case's end and the verdict.
  void StartTail() {
    const std::string_view name = log_.Next().Entry(schedule_).Name;
    const Message timedOut{"", 0, TimedOutMessage(name, options_.Timeout)};
    const WallTime at =
        WallNow() + std::chrono::duration_cast<WallTime::duration>(*deadline_ - MonoClock::now());
    const double caseSeconds = std::chrono::duration<double>(*deadline_ - log_.Started()).count();
    const RunResult verdict{false,
                            log_.Totals().CasesRun + 1,
                            std::chrono::duration<double>(*deadline_ - options_.Start).count(),
                            at,
                            {}};
    if (options_.Junit != nullptr) {
      options_.Junit->PrepareTimeout(name, timedOut, caseSeconds, verdict);
    }
    batched_ = tailReporter_->Wants() == Delivery::kBatched;
    prefix_.clear();
    body_.clear();
    scratchText_.clear();
    if (batched_) {
      prefix_ = CaseLine(name, true, caseSeconds);
      suffix_ = RenderMessage(timedOut);
      tailReporter_->RunFinished(verdict);
      scratch_.Flush();
      suffix_ += scratchText_;
      return;
    }
    tailReporter_->EntryRecorded(name, timedOut, at);
    tailReporter_->CaseFinished(CaseResult{name, Outcome::kTimedOut, {}, caseSeconds, at});
    tailReporter_->RunFinished(verdict);
    scratch_.Flush();
    suffix_.swap(scratchText_);
  }

  const Schedule& schedule_;
  const RunOptions& options_;
  Reporter& reporter_;
  RunLog log_;
  std::optional<MonoClock::time_point> deadline_;
  Alarm alarm_;
  std::string prefix_, body_, suffix_;  // the tail, in the pieces the handler writes
  bool batched_ = false;
  std::string scratchText_;
  Output scratch_;
  std::unique_ptr<Reporter> tailReporter_;
  SharedMarks* marks_;  // before process_, which uses it
  CaseProcess process_;
};

}  // namespace

int TimerSignal() { return SIGRTMAX - 1; }

RunTotals RunInProcess(const Schedule& schedule, const RunOptions& options, Reporter& reporter,
                       const ReportSettings& settings, int fd) {
  return InProcessRun(schedule, options, reporter, settings, fd).Run();
}

}  // namespace unittest
