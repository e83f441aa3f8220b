// The runner's report on standard output:
//
//   plain     a failed case gives "--- FAIL: <name> (<seconds>s)" and then its messages;
//             a passing case gives no line.
//   verbose   each case opens with "=== RUN   <name>", its messages appear as they are
//             recorded, and it closes with "--- PASS: ..." or "--- FAIL: ...".
//
// Each message line reads "    <file>:<line>: <text>"; further lines of a multi-line text
// are indented by eight spaces. The report ends with "PASS" or "FAIL". The stream is
// flushed at the end of every case, so a report cut short keeps every finished case.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "unittest/case.hpp"
#include "unittest/options.hpp"

namespace unittest {

// The lines of one message as the report prints them, each ending in a newline.
[[nodiscard]] std::string RenderMessage(const Message& message);

// Writes the report of one run to `out`, which it does not own.
class Reporter {
 public:
  Reporter(std::ostream& out, Verbosity verbosity) : out_(out), verbosity_(verbosity) {}

  // "-shuffle <seed>", before the first case of a shuffled run.
  void ShuffleSeed(std::int64_t seed);
  // Verbose: "=== RUN   <name>". Plain: nothing.
  void CaseStarted(std::string_view name);
  // Verbose: the message at once, as the case records it. Plain: nothing yet.
  void MessageRecorded(const Message& message);
  // The case's closing line ("--- PASS" in verbose mode only, "--- FAIL" always, with the
  // elapsed `seconds`); in plain mode a failed case's messages follow it. Flushes.
  void CaseFinished(const CaseHandle& handle, double seconds);
  // The closing line; warns first when no case ran.
  void RunFinished(bool passed, std::int64_t casesRun);
  // Writes out whatever the stream still buffers.
  void Flush() { out_.flush(); }

 private:
  std::ostream& out_;
  Verbosity verbosity_;
};

}  // namespace unittest
