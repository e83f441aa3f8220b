// The run's account, shared by the supervised run (supervised/supervisor.hpp) and the run in
// this process (in_process.hpp): what to run (Schedule, Cursor), how (RunOptions), and the
// RunLog, the state machine a run turns on, which turns the events of the run into reporter
// calls and keeps the totals (one case is run by RunOneCase, case_run.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "unittest/case.hpp"
#include "unittest/case_run.hpp"
#include "unittest/clocks.hpp"
#include "unittest/output.hpp"
#include "unittest/reporter.hpp"

namespace unittest {

class SignalScope;    // supervised/signals.hpp
class JunitReporter;  // junit.hpp

// What to run: `Cases` in order, `Rounds` times over, each process that runs them first
// calling `SetUp` (null: none; see Tables::ProcessSetUp). Views; the entries must outlive the
// run.
struct Schedule {
  std::span<const CaseEntry* const> Cases;
  std::int64_t Rounds = 1;
  void (*SetUp)() = nullptr;
};

// A place in a schedule: the round and the case within it.
struct Cursor {
  std::int64_t Round = 0;
  std::int64_t Index = 0;

  [[nodiscard]] bool AtEnd(const Schedule& s) const { return s.Cases.empty() || Round >= s.Rounds; }
  [[nodiscard]] const CaseEntry& Entry(const Schedule& s) const {
    return *s.Cases[static_cast<std::size_t>(Index)];
  }
  void Advance(const Schedule& s) {
    if (static_cast<std::size_t>(++Index) == s.Cases.size()) {
      Index = 0;
      ++Round;
    }
  }
  friend bool operator==(const Cursor&, const Cursor&) = default;
};

// How to run it.
struct RunOptions {
  bool FailFast = false;                // stop after the first failed case
  std::chrono::nanoseconds Timeout{0};  // limit of the whole run; 0 or below: none
  // Whether the reporter shows each event as it happens (Delivery::kLive) rather than each
  // case as it ends: the supervised run then reads the child's events at once.
  bool Live = false;
  MonoClock::time_point Start = MonoClock::now();  // when the run started
  // The report's output, when it goes to a descriptor: a write it refuses stops the run.
  Output* Report = nullptr;
  // The signal handling of a supervised run, when its caller holds it beyond the run (to
  // write the verdict with SIGPIPE still ignored); null: the run sets up its own.
  const SignalScope* Signals = nullptr;
  // The JUnit report, when one is written: the run in this process renders in advance what
  // it must hold if the run times out inside a case. Null: none.
  JunitReporter* Junit = nullptr;
  // Where the runner's own error lines go, and the program name they begin with: the run
  // in this process ends itself with one when the report failed and the time is up.
  Output* Errors = nullptr;
  std::string_view Program;

  // Whether a write to the report failed, which ends the run.
  [[nodiscard]] bool ReportFailed() const { return Report != nullptr && Report->Failed(); }
};

// The tally of a run.
struct RunTotals {
  bool Passed = true;         // no case failed
  std::int64_t CasesRun = 0;  // cases that started, whatever their end
  int Signal = 0;             // the signal that interrupted the run (SIGINT, ...), or 0
};

// The end of a run's time limit on the steady clock, or none: for a limit of 0 or below, or
// beyond the clock's range.
[[nodiscard]] std::optional<MonoClock::time_point> Deadline(MonoClock::time_point start,
                                                            std::chrono::nanoseconds timeout);

// The message a case gets when the run passes its time limit while it runs.
[[nodiscard]] std::string TimedOutMessage(std::string_view name, std::chrono::nanoseconds limit);

// The account of one run: which case runs, what it recorded, the totals; every change is
// passed on to the reporter. Events must come in the schedule's order.
class RunLog {
 public:
  // `schedule` and `reporter` must outlive the log.
  RunLog(const Schedule& schedule, bool failFast, Reporter& reporter)
      : schedule_(schedule), failFast_(failFast), reporter_(reporter) {}

  // The next case of the schedule starts, at `wall` and `mono`.
  void Start(WallTime wall, MonoClock::time_point mono);
  // The running case recorded `message`.
  void Record(Message message, WallTime wall);
  // The running case wrote `bytes`: each whole line becomes an entry (Message::Captured), a
  // line's start waits for its end, the case's next message or the case's end.
  void Wrote(std::string_view bytes, WallTime wall);
  // The running case ended after `seconds` with `outcome`.
  void Finish(Outcome outcome, double seconds, WallTime wall);
  // Records `why` as a message of the runner's own against the running case (or against the
  // next one, which starts now, when none runs) and ends the case with `outcome` as of now.
  void Fail(Outcome outcome, std::string why);

  [[nodiscard]] bool Running() const { return running_; }
  // What the running case recorded and wrote so far (a line's start not yet among them).
  [[nodiscard]] std::span<const Message> Entries() const { return entries_; }
  // When the running case started.
  [[nodiscard]] MonoClock::time_point Started() const { return started_; }
  // The case that runs, or the next to run.
  [[nodiscard]] Cursor Next() const { return next_; }
  // Whether the run is over: the schedule ran out, or -failfast stopped it.
  [[nodiscard]] bool Over() const { return stopped_ || next_.AtEnd(schedule_); }
  // Ends the run early (after a time-out).
  void Stop() { stopped_ = true; }
  [[nodiscard]] const RunTotals& Totals() const { return totals_; }

 private:
  const Schedule& schedule_;
  bool failFast_;
  Reporter& reporter_;
  Cursor next_;
  bool running_ = false;
  bool stopped_ = false;
  MonoClock::time_point started_;
  std::vector<Message> entries_;  // of the running case
  std::string partial_;           // the start of a line the running case wrote
  RunTotals totals_;

  void EndPartialLine(WallTime wall);
  void Add(Message entry, WallTime wall);
};

}  // namespace unittest
