// The runner's report, behind one small interface with three forms:
//
//   plain     a failed case gives "--- FAIL: <name> (<seconds>s)" and then its messages;
//             a passing case gives no line.
//   verbose   each case opens with "=== RUN   <name>", its messages appear as they are
//             recorded, and it closes with "--- PASS: ..." or "--- FAIL: ...".
//   JSON      one JSON object a line and nothing else (see MakeJsonReporter).
//
// In the text forms each message line reads "    <file>:<line>: <text>"; further lines of a
// multi-line text are indented by eight spaces. What a case wrote to its standard output or
// error comes with the case, line by line, indented by four spaces; in the plain form a
// passing case that wrote something opens with its "--- PASS" line. The report ends with "PASS" or
// "FAIL". The output is flushed at the end of every case (verbose: at every line), so a report cut
// short keeps every finished case.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "unittest/case.hpp"
#include "unittest/clocks.hpp"
#include "unittest/output.hpp"

namespace unittest {

enum class Verbosity { kPlain, kVerbose };
enum class ReportFormat { kText, kJson };

// How the report is written.
struct ReportSettings {
  Verbosity Verbose = Verbosity::kPlain;  // the text form only: JSON carries every event
  ReportFormat Format = ReportFormat::kText;
};

// What became of one case. Decided once, where the case's end is known (see RunLog).
enum class Outcome : std::uint8_t {
  kPassed,            // returned, recorded nothing
  kFailed,            // returned after recording messages
  kThrew,             // an exception left the case
  kDied,              // its process died of a signal
  kExited,            // it ended its process
  kStopped,           // its process was stopped by a signal
  kTimedOut,          // still running when the run passed its time limit
  kForked,            // a copy of its process returned from the case
  kLeftThreads,       // it returned with threads of its own still running
  kStreamUnreadable,  // its process sent events that cannot be read
  kInterrupted,       // the runner was asked to stop (SIGINT, SIGTERM, SIGHUP) while it ran
};

// The end of one case: what its reporter needs to show it. `Entries` are its messages and
// the output it wrote, in order (views; valid for the call only).
struct CaseResult {
  std::string_view Name;
  Outcome Result = Outcome::kPassed;
  std::span<const Message> Entries;
  double Seconds = 0;
  WallTime At;

  [[nodiscard]] bool Failed() const { return Result != Outcome::kPassed; }
};

// The end of a run.
struct RunResult {
  bool Passed = true;
  std::int64_t CasesRun = 0;  // cases that started, whatever their end
  double Seconds = 0;
  WallTime At;
  // Why the run ran nothing though its filters asked for cases (-run or -skip selected
  // none): a line of the runner's own, which names the filters, such as
  // `no case to run: -run "NoSuchCase" matches none`. Then Passed is false and CasesRun 0.
  // Empty for every other run. A view; valid for the call only.
  std::string_view Refusal;
};

// When a reporter wants to hear of a case's messages and output: as they happen (it shows
// them at once), or only with the case's end (it shows a case as a whole). A live reporter
// makes the supervised run read the child's events as they come.
enum class Delivery { kLive, kBatched };

// Receives the events of one run, in order: perhaps ShuffleSeed, then for each case
// CaseStarted, its EntryRecorded calls and CaseFinished, then RunFinished. `at` is when
// the event happened. Not thread-safe.
class Reporter {
 public:
  Reporter() = default;
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;
  virtual ~Reporter() = default;

  // Whether it shows entries as they come (see Delivery).
  [[nodiscard]] virtual Delivery Wants() const = 0;
  // The seed of a shuffled run, before the first case.
  virtual void ShuffleSeed(std::int64_t seed, WallTime at) = 0;
  virtual void CaseStarted(std::string_view name, WallTime at) = 0;
  // A message the case recorded, or (Message::Captured) output it wrote.
  virtual void EntryRecorded(std::string_view name, const Message& entry, WallTime at) = 0;
  virtual void CaseFinished(const CaseResult& result) = 0;
  virtual void RunFinished(const RunResult& result) = 0;
  // A text of the runner's own in place of a run (the usage of -h, the names of -list).
  virtual void Text(std::string_view text, WallTime at) = 0;
};

// The plain or verbose text report, written to `out` (not owned; must outlive it).
[[nodiscard]] std::unique_ptr<Reporter> MakeTextReporter(Output& out, Verbosity verbosity);

// The JSON report: each event one object on a line of its own, with "time" (RFC 3339, UTC,
// fractional seconds) and "action":
//   {"action":"shuffle","seed":N}               the seed, before the first case
//   {"action":"run","case":NAME}                a case starts
//   {"action":"output","case":NAME,"output":M}  a message: "<file>:<line>: <text>" or just
//                                               the text of a message of the runner's own;
//                                               or a line the case wrote, its newline kept
//   {"action":"pass"|"fail","case":NAME,"elapsed":S}   the case ends after S seconds
//   {"action":"output","output":T}              a line of the runner's own, not of a case
//   {"action":"pass"|"fail","elapsed":S}        the last object: the run's verdict
// A run whose filters select no case gives the refusal as a line of the runner's own, then
// a "fail" verdict.
[[nodiscard]] std::unique_ptr<Reporter> MakeJsonReporter(Output& out);

// The reporter that `settings` ask for.
[[nodiscard]] std::unique_ptr<Reporter> MakeReporter(const ReportSettings& settings, Output& out);

// The lines of one message as the text report prints them, each ending in a newline.
// Captured output is indented like a message, line by line, without a location.
[[nodiscard]] std::string RenderMessage(const Message& message);

// The line that closes a case in the text report: "--- FAIL: name (0.25s)\n".
[[nodiscard]] std::string CaseLine(std::string_view name, bool failed, double seconds);

// "<file>:<line>: <text>" (or the text alone for a message without a file), with a final
// newline of the text dropped: what the text report prints after the indentation.
[[nodiscard]] std::string MessageLine(const Message& message);

// Takes the character at the start of `text` (not empty) off it: the well-formed UTF-8
// sequence there, or, where none starts (a stray continuation byte, an overlong form, a
// surrogate, a code point beyond U+10FFFF, a sequence cut short), one byte, for which it
// gives an empty view (to be written as U+FFFD).
[[nodiscard]] std::string_view TakeUtf8(std::string_view& text);

// U+FFFD REPLACEMENT CHARACTER, in UTF-8.
inline constexpr std::string_view kReplacementCharacter = "\xef\xbf\xbd";

// `text` as a JSON string, quotes included: '"', '\' and control characters escaped, and
// each byte that is not part of well-formed UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string JsonString(std::string_view text);

// `at` in RFC 3339, UTC, with microseconds: "2026-12-16T11:45:03.123456Z".
[[nodiscard]] std::string Rfc3339(WallTime at);

}  // namespace unittest
