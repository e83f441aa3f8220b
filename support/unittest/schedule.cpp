/*
 * Runs a case under a catch-all and turns whatever escapes into a failure message. It also keeps
 * the log of the case in progress: Start, Record and Finish come in that order for each case. Fail
 * opens a case itself when none is running, so a failure can be logged at any point. Finish counts
 * the case, marks the run failed when any message was recorded, and advances to the next scheduled
 * entry.
 */
#include "unittest/schedule.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>
#include <utility>

#include "format/format.hpp"
#include "unittest/duration.hpp"

namespace unittest {
namespace {

std::string Demangle(const char* name) {
  int status = 0;
  const std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  // Falls back to the mangled name when demangling fails; the unique_ptr frees the buffer
  // __cxa_demangle allocated.
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(name);
}

// Names the exception being handled: its type and, for a std::exception, what() says.
std::string DescribeCurrentException() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  std::string text = "case threw an exception of type ";
  text += type != nullptr ? Demangle(type->name()) : std::string("unknown");
  // Rethrowing is how the code tests whether the current exception is a std::exception; it is
  // valid only inside an active handler.
  try {
    throw;
  } catch (const std::exception& e) {
    text += ": ";
    text += e.what();
  } catch (...) {  // NOLINT(bugprone-empty-catch): the type alone names it
  }
  return text;
}

}  // namespace

std::optional<MonoClock::time_point> Deadline(MonoClock::time_point start,
                                              std::chrono::nanoseconds timeout) {
  // A zero or negative timeout means no deadline, and so does one too large to add to start
  // without passing the clock's maximum.
  if (timeout <= std::chrono::nanoseconds::zero() ||
      timeout >= MonoClock::time_point::max() - start) {
    return std::nullopt;
  }
  return start + std::chrono::duration_cast<MonoClock::duration>(timeout);
}

void RunGuarded(const CaseEntry& entry, CaseHandle& handle) {
  try {
    entry.Func(handle);
  } catch (...) {
    handle.Record(Message{"", 0, DescribeCurrentException()});
  }
}

std::string TimedOutMessage(std::string_view name, std::chrono::nanoseconds limit) {
  return format::Format("%s timed out: still running when the run passed -timeout %s", name,
                        FormatDuration(limit));
}

void RunLog::Start(WallTime wall, MonoClock::time_point mono) {
  running_ = true;
  started_ = mono;
  messages_.clear();
  reporter_.CaseStarted(next_.Entry(schedule_).Name, wall);
}

void RunLog::Record(Message message, WallTime wall) {
  messages_.push_back(std::move(message));
  reporter_.MessageRecorded(next_.Entry(schedule_).Name, messages_.back(), wall);
}

void RunLog::Finish(double seconds, WallTime wall) {
  reporter_.CaseFinished(next_.Entry(schedule_).Name, messages_, seconds, wall);
  ++totals_.CasesRun;
  if (!messages_.empty()) {
    totals_.Passed = false;
    // Once stopped, the run stays stopped; with -failfast the first case with a message stops it.
    stopped_ = stopped_ || failFast_;
  }
  running_ = false;
  messages_.clear();
  next_.Advance(schedule_);
}

void RunLog::Fail(std::string why) {
  const WallTime wall = std::chrono::system_clock::now();
  const MonoClock::time_point mono = MonoClock::now();
  if (!running_) {
    Start(wall, mono);
  }
  Record(Message{"", 0, std::move(why)}, wall);
  Finish(std::chrono::duration<double>(mono - started_).count(), wall);
}

}  // namespace unittest
