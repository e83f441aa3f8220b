/*
 * Follows one case at a time from Start to Finish, hands each entry to the reporter as it is
 * added, and keeps the run's totals. Output arrives in chunks through Wrote and is cut into lines.
 * An unfinished line waits in partial_ until a recorded message or Finish ends it, so output and
 * messages keep their order. Finish decides the outcome and advances next_ through schedule_. Fail
 * starts the case if needed, records the runner's message and finishes it.
 */
#include "unittest/run_log.hpp"

#include <algorithm>
#include <utility>

#include "format/format.hpp"
#include "unittest/duration.hpp"

namespace unittest {

std::optional<MonoClock::time_point> Deadline(MonoClock::time_point start,
                                              std::chrono::nanoseconds timeout) {
  // A timeout of zero or less means no limit, and comparing against max() - start refuses a sum
  // that would overflow.
  if (timeout <= std::chrono::nanoseconds::zero() ||
      timeout >= MonoClock::time_point::max() - start) {
    return std::nullopt;
  }
  return start + std::chrono::duration_cast<MonoClock::duration>(timeout);
}

std::string TimedOutMessage(std::string_view name, std::chrono::nanoseconds limit) {
  return format::Format("%s timed out: still running when the run passed -timeout %s", name,
                        FormatDuration(limit));
}

void RunLog::Start(WallTime wall, MonoClock::time_point mono) {
  running_ = true;
  started_ = mono;
  entries_.clear();
  partial_.clear();
  reporter_.CaseStarted(next_.Entry(schedule_).Name, wall);
}

void RunLog::Add(Message entry, WallTime wall) {
  entries_.push_back(std::move(entry));
  reporter_.EntryRecorded(next_.Entry(schedule_).Name, entries_.back(), wall);
}

void RunLog::EndPartialLine(WallTime wall) {
  if (!partial_.empty()) {
    Message line{"", 0, std::move(partial_), true};
    // A moved-from string is left in an unspecified state, so it is cleared before more bytes
    // arrive.
    partial_.clear();
    Add(std::move(line), wall);
  }
}

void RunLog::Record(Message message, WallTime wall) {
  EndPartialLine(wall);
  Add(std::move(message), wall);
}

void RunLog::Wrote(std::string_view bytes, WallTime wall) {
  while (!bytes.empty()) {
    const std::size_t newline = bytes.find('\n');
    if (newline == std::string_view::npos) {
      partial_.append(bytes);
      return;
    }
    // The newline stays in the line: Wrote("ab\ncd") records "ab\n" and keeps "cd".
    partial_.append(bytes.substr(0, newline + 1));
    bytes.remove_prefix(newline + 1);
    EndPartialLine(wall);
  }
}

void RunLog::Finish(Outcome outcome, double seconds, WallTime wall) {
  EndPartialLine(wall);
  // A case that recorded a message failed, whatever ended it.
  if (outcome == Outcome::kPassed && !entries_.empty() &&
      std::any_of(entries_.begin(), entries_.end(), [](const Message& m) { return !m.Captured; })) {
    outcome = Outcome::kFailed;
  }
  reporter_.CaseFinished(CaseResult{next_.Entry(schedule_).Name, outcome, entries_, seconds, wall});
  ++totals_.CasesRun;
  if (outcome != Outcome::kPassed) {
    totals_.Passed = false;
    // Once set, stopped_ stays set.
    stopped_ = stopped_ || StopsRun(outcome, failFast_);
  }
  running_ = false;
  entries_.clear();
  next_.Advance(schedule_);
}

void RunLog::Fail(Outcome outcome, std::string why) {
  const Stamp now = StampNow();
  if (!running_) {
    Start(now.Wall, now.Mono);
  }
  Record(Message{"", 0, std::move(why)}, now.Wall);
  // When Fail started the case itself, started_ is now, so the case reports 0 seconds.
  Finish(outcome, SecondsBetween(started_, now.Mono), now.Wall);
}

}  // namespace unittest
