#include "unittest/in_process.hpp"

#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "unittest/output.hpp"
#include "unittest/runner.hpp"

namespace unittest {
namespace {

// A text the signal handler may write: a plain view, read only after an acquire load of
// the pointer that publishes it.
struct Snapshot {
  const char* Data = nullptr;
  std::size_t Size = 0;
};

// What the signal handler shares with the runner. Only lock-free atomics and the snapshot
// they publish, so that the handler's every access is signal-safe.
struct Alarm {
  int Fd = -1;
  std::atomic<const Snapshot*> Tail{nullptr};  // the report's end if the run times out now
  std::atomic<bool> InCase{false};             // the runner is inside a case's own code
  std::atomic<bool> Pending{false};            // the time passed outside a case
};
static_assert(std::atomic<const Snapshot*>::is_always_lock_free &&
              std::atomic<bool>::is_always_lock_free && std::atomic<Alarm*>::is_always_lock_free);

// The one armed alarm of the process, for the handler: a signal handler can reach nothing
// but static storage. Set only while RunInProcess runs.
std::atomic<Alarm*> armed{nullptr};

extern "C" void OnAlarm(int /*signal*/) {
  Alarm* alarm = armed.load(std::memory_order_acquire);
  if (alarm == nullptr) {
    return;
  }
  if (!alarm->InCase.load(std::memory_order_acquire)) {
    alarm->Pending.store(true, std::memory_order_release);
    return;
  }
  const Snapshot* tail = alarm->Tail.load(std::memory_order_acquire);
  if (tail != nullptr) {
    (void)WriteAll(alarm->Fd, std::string_view(tail->Data, tail->Size));
  }
  _exit(kExitFailed);
}

// Arms SIGALRM for `deadline` and disarms it (restoring what was there) when it goes.
class AlarmClock {
 public:
  AlarmClock(Alarm& alarm, MonoClock::time_point deadline) {
    armed.store(&alarm, std::memory_order_release);
    struct sigaction action {};
    action.sa_handler = OnAlarm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGALRM, &action, &previous_);
    // At least 1us: a zero interval would disarm the timer instead of firing at once.
    const auto left =
        std::max(std::chrono::duration_cast<std::chrono::microseconds>(deadline - MonoClock::now()),
                 std::chrono::microseconds(1));
    itimerval timer{};
    timer.it_value.tv_sec = static_cast<time_t>(left.count() / 1'000'000);
    timer.it_value.tv_usec = static_cast<suseconds_t>(left.count() % 1'000'000);
    setitimer(ITIMER_REAL, &timer, nullptr);
  }
  AlarmClock(const AlarmClock&) = delete;
  AlarmClock& operator=(const AlarmClock&) = delete;
  ~AlarmClock() {
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &previous_, nullptr);
    armed.store(nullptr, std::memory_order_release);
  }

 private:
  struct sigaction previous_ {};
};

// The run in this process.
class InProcessRun {
 public:
  InProcessRun(const Schedule& schedule, const RunOptions& options, Reporter& reporter,
               const ReportSettings& settings, int fd)
      : schedule_(schedule),
        options_(options),
        reporter_(reporter),
        log_(schedule, options.FailFast, reporter),
        deadline_(Deadline(options.Start, options.Timeout)),
        scratch_(scratchText_),
        tailReporter_(MakeReporter(settings, scratch_)) {
    alarm_.Fd = fd;
  }

  RunTotals Run() {
    std::optional<AlarmClock> clock;
    if (deadline_) {
      clock.emplace(alarm_, *deadline_);
    }
    while (!log_.Over()) {
      CheckTime();
      log_.Start(std::chrono::system_clock::now(), MonoClock::now());
      const CaseEntry& entry = log_.Next().Entry(schedule_);
      CaseHandle handle(entry.Name, [this](const Message& m) {
        LeaveCase();
        log_.Record(m, std::chrono::system_clock::now());
        EnterCase();
      });
      EnterCase();
      const auto start = MonoClock::now();
      RunGuarded(entry, handle);
      const double seconds = std::chrono::duration<double>(MonoClock::now() - start).count();
      LeaveCase();
      log_.Finish(seconds, std::chrono::system_clock::now());
    }
    return log_.Totals();
  }

 private:
  // Publishes the tail for the running case, then lets the handler use it.
  void EnterCase() {
    if (!deadline_) {
      return;
    }
    RenderTail();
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

  // Reports the time-out in the ordinary way when the deadline has passed.
  void CheckTime() {
    if (!deadline_ ||
        (!alarm_.Pending.load(std::memory_order_acquire) && MonoClock::now() < *deadline_)) {
      return;
    }
    alarm_.InCase.store(false, std::memory_order_release);
    if (!log_.Over()) {
      log_.Fail(TimedOutMessage(log_.Next().Entry(schedule_).Name, options_.Timeout));
    }
    reporter_.RunFinished(false, log_.Totals().CasesRun,
                          std::chrono::duration<double>(MonoClock::now() - options_.Start).count(),
                          std::chrono::system_clock::now());
    _exit(kExitFailed);
  }

  // Renders what the report would end with if the running case timed out at the deadline,
  // into the snapshot the handler does not read, and publishes it.
  void RenderTail() {
    const std::string_view name = log_.Next().Entry(schedule_).Name;
    const Message timedOut{"", 0, TimedOutMessage(name, options_.Timeout)};
    std::vector<Message> messages(log_.Messages().begin(), log_.Messages().end());
    messages.push_back(timedOut);
    const WallTime at =
        std::chrono::system_clock::now() +
        std::chrono::duration_cast<WallTime::duration>(*deadline_ - MonoClock::now());
    scratchText_.clear();
    tailReporter_->MessageRecorded(name, timedOut, at);
    tailReporter_->CaseFinished(
        name, messages, std::chrono::duration<double>(*deadline_ - log_.Started()).count(), at);
    tailReporter_->RunFinished(false, log_.Totals().CasesRun + 1,
                               std::chrono::duration<double>(*deadline_ - options_.Start).count(),
                               at);
    const std::size_t spare = alarm_.Tail.load(std::memory_order_relaxed) == &snapshots_[0] ? 1 : 0;
    texts_[spare].swap(scratchText_);
    snapshots_[spare] = Snapshot{texts_[spare].data(), texts_[spare].size()};
    alarm_.Tail.store(&snapshots_[spare], std::memory_order_release);
  }

  const Schedule& schedule_;
  const RunOptions& options_;
  Reporter& reporter_;
  RunLog log_;
  std::optional<MonoClock::time_point> deadline_;
  Alarm alarm_;
  // Two snapshots: the runner renders into the one the handler does not read.
  std::array<std::string, 2> texts_;
  std::array<Snapshot, 2> snapshots_;
  std::string scratchText_;
  Output scratch_;
  std::unique_ptr<Reporter> tailReporter_;
};

}  // namespace

RunTotals RunInProcess(const Schedule& schedule, const RunOptions& options, Reporter& reporter,
                       const ReportSettings& settings, int fd) {
  return InProcessRun(schedule, options, reporter, settings, fd).Run();
}

}  // namespace unittest
