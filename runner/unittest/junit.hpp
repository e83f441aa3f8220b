// The JUnit XML report (-junit FILE), for CI systems: beside the report on standard output,
// the run's cases as one XML file that CI dashboards read.
//
//   <testsuites tests= failures= errors= skipped= time=>
//     <testsuite name="<component path>" tests= failures= errors= skipped= time= timestamp=>
//       <properties><property name="shuffle" value="<seed>"/></properties>   (with -shuffle)
//       <testcase name="<case>" classname="<component path>" time="<seconds>">
//         <failure message="<first message>" type="failed">every message</failure>
//         <error message="<cause>" type="<outcome>">the runner's messages</error>
//         <system-out>what the case wrote</system-out>
//       </testcase>  (one a case run: with -count, each run)
//
// A run whose -run and -skip select no case has one testcase, named "selection", with an
// `error` of type "no case selected" whose message is the runner's line that names the
// filters (tests="1" errors="1"): the run did not pass, and a dashboard says why.
//
// A case that recorded messages has a `failure`; one that threw, died, ended or stopped its
// process, timed out, forked, left threads, sent an unreadable stream or was interrupted has
// an `error` whose type names that outcome (a case may have both); `failures` and `errors`
// count those elements. Texts are escaped as XML requires; bytes that are not well-formed
// UTF-8 and characters that XML 1.0 forbids (most control characters, U+FFFE, U+FFFF) are
// replaced by U+FFFD. The file is written to a temporary file beside FILE and renamed over
// FILE at the run's end, whatever ended it, so that a reader never sees half a file.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "unittest/reporter.hpp"

namespace unittest {

// `text` as XML character data, or (`attribute`) as a double-quoted attribute's value, where
// tab, newline and carriage return become character references so that they survive.
[[nodiscard]] std::string XmlText(std::string_view text, bool attribute = false);

// Collects the run's cases and writes the file at RunFinished. Not thread-safe.
class JunitReporter final : public Reporter {
 public:
  // The pieces of the file as it must read if the running case times out (TimeoutTail).
  static constexpr std::size_t kTailPieces = 5;

  // A report to `path` with the test suite `suite`. Creates the temporary file beside `path`
  // at once, so that a path that cannot be written is known before the run: then the text
  // of the error ("cannot write the JUnit report <path>: <reason>").
  [[nodiscard]] static std::variant<std::unique_ptr<JunitReporter>, std::string> Create(
      const std::string& path, std::string suite);
  JunitReporter(const JunitReporter&) = delete;
  JunitReporter& operator=(const JunitReporter&) = delete;
  // Removes the temporary file if the report was never written.
  ~JunitReporter() override;

  [[nodiscard]] Delivery Wants() const override { return Delivery::kBatched; }
  void ShuffleSeed(std::int64_t seed, WallTime at) override;
  void CaseStarted(std::string_view name, WallTime at) override;
  void EntryRecorded(std::string_view name, const Message& entry, WallTime at) override;
  void CaseFinished(const CaseResult& result) override;
  // Writes the file and renames it over the path; only the first call does. A failure is
  // kept in Error().
  void RunFinished(const RunResult& result) override;
  void Text(std::string_view /*text*/, WallTime /*at*/) override {}

  // Why writing the file failed ("writing the JUnit report <path>: <reason>"), or empty.
  [[nodiscard]] const std::string& Error() const { return error_; }

  // For a run whose time limit may end the process inside a case: from now until the
  // running case `name` ends, keeps the file rendered as it must read if the case times
  // out with `timedOut` after `caseSeconds` and the run ends at `verdict` (each message the
  // case records extends it). TimeoutTail gives it in pieces, to be written in order to
  // TempFd() and the file then renamed from TempPath() to Path(): all async-signal-safe.
  void PrepareTimeout(std::string_view name, const Message& timedOut, double caseSeconds,
                      const RunResult& verdict);
  // The pieces; views valid until this reporter's next call.
  [[nodiscard]] std::array<std::string_view, kTailPieces> TimeoutTail() const;
  [[nodiscard]] int TempFd() const { return fd_; }
  [[nodiscard]] const char* TempPath() const { return tempPath_.c_str(); }
  [[nodiscard]] const char* Path() const { return path_.c_str(); }

 private:
  struct Counts {
    std::int64_t Tests = 0;
    std::int64_t Failures = 0;
    std::int64_t Errors = 0;
  };

  JunitReporter(std::string path, std::string tempPath, int fd, std::string suite);
  [[nodiscard]] std::string Head(const Counts& counts, double seconds, WallTime start) const;
  void RenderTimeoutHead();

  std::string path_, tempPath_;
  int fd_;
  std::string suite_;
  std::string properties_;
  std::string cases_;  // the finished cases' <testcase> elements
  Counts counts_;
  bool written_ = false;
  std::string error_;

  // The time-out's rendering of the running case, while prepared.
  bool prepared_ = false;
  std::string tailHead_, tailCase_, failureBody_, tailEnd_;  // with cases_: the pieces
  std::string firstMessage_;
  Message timedOut_;
  RunResult verdict_;
};

}  // namespace unittest
