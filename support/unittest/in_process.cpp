#include "unittest/in_process.hpp"

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "unittest/runner.hpp"

namespace unittest {
namespace {

// The account of the run with the lock that guards it (and the reporter), shared by the
// cases' thread and the watchdog.
struct Shared {
  std::mutex Lock;
  std::condition_variable Disarmed;
  bool Ended = false;  // the run ended in time: the watchdog does nothing
  RunLog Log;
  Reporter& Report;
  const Schedule& Cases;
  const RunOptions& Options;

  // The time-out: reports the running case (or the next) as timed out, closes the report
  // and ends the process. Called with Lock held, so that no case reports meanwhile.
  [[noreturn]] void TimeOut() {
    if (!Log.Over()) {
      Log.Fail(TimedOutMessage(Log.Next().Entry(Cases).Name, Options.Timeout));
    }
    Report.RunFinished(false, Log.Totals().CasesRun,
                       std::chrono::duration<double>(MonoClock::now() - Options.Start).count(),
                       std::chrono::system_clock::now());
    _exit(kExitFailed);
  }
};

// The watchdog thread: waits for the deadline unless the run ends first.
void Watch(Shared& shared, MonoClock::time_point deadline) {
  std::unique_lock<std::mutex> held(shared.Lock);
  if (!shared.Disarmed.wait_until(held, deadline, [&shared] { return shared.Ended; })) {
    shared.TimeOut();
  }
}

}  // namespace

RunTotals RunInProcess(const Schedule& schedule, const RunOptions& options, Reporter& reporter) {
  Shared shared{{},       {},       false,  RunLog(schedule, options.FailFast, reporter),
                reporter, schedule, options};
  const std::optional<MonoClock::time_point> deadline = Deadline(options.Start, options.Timeout);
  std::thread watchdog;
  if (deadline) {
    watchdog = std::thread(Watch, std::ref(shared), *deadline);
  }
  for (;;) {
    const CaseEntry* entry = nullptr;
    {
      const std::lock_guard<std::mutex> held(shared.Lock);
      if (shared.Log.Over()) {
        shared.Ended = true;
        break;
      }
      const MonoClock::time_point now = MonoClock::now();
      if (deadline && now >= *deadline) {
        shared.TimeOut();
      }
      shared.Log.Start(std::chrono::system_clock::now(), now);
      entry = &shared.Log.Next().Entry(schedule);
    }
    CaseHandle handle(entry->Name, [&shared](const Message& m) {
      const std::lock_guard<std::mutex> held(shared.Lock);
      shared.Log.Record(m, std::chrono::system_clock::now());
    });
    const auto start = MonoClock::now();
    RunGuarded(*entry, handle);
    const double seconds = std::chrono::duration<double>(MonoClock::now() - start).count();
    const std::lock_guard<std::mutex> held(shared.Lock);
    shared.Log.Finish(seconds, std::chrono::system_clock::now());
  }
  shared.Disarmed.notify_one();
  if (watchdog.joinable()) {
    watchdog.join();
  }
  return shared.Log.Totals();
}

}  // namespace unittest
