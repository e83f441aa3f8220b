/*
 * Turns case events into report lines on an ostream: verbose mode prints each start and message as
 * it happens, while plain mode prints a case's messages only once it finishes.
 */
#include "unittest/report.hpp"

#include "format/format.hpp"

namespace unittest {

std::string RenderMessage(const Message& message) {
  std::string out = "    ";
  if (!message.File.empty()) {
    out += format::Format("%s:%d: ", message.File, message.Line);
  }
  std::string_view text = message.Text;
  // Drops one trailing newline so no empty indented line follows; e.g. text "a\nb\n" with no file
  // renders as "    a\n        b\n".
  if (!text.empty() && text.back() == '\n') {
    text.remove_suffix(1);
  }
  for (const char c : text) {
    out.push_back(c);
    if (c == '\n') {
      out.append("        ");
    }
  }
  out.push_back('\n');
  return out;
}

void Reporter::ShuffleSeed(std::int64_t seed) {
  // Flushed at once so the seed reaches the reader before any case runs.
  out_ << format::Format("-shuffle %d\n", seed) << std::flush;
}

void Reporter::CaseStarted(std::string_view name) {
  if (verbosity_ == Verbosity::kVerbose) {
    out_ << format::Format("=== RUN   %s\n", name);
  }
}

void Reporter::MessageRecorded(const Message& message) {
  if (verbosity_ == Verbosity::kVerbose) {
    out_ << RenderMessage(message);
  }
}

void Reporter::CaseFinished(const CaseHandle& handle, double seconds) {
  const std::string_view verdict = handle.Failed() ? "FAIL" : "PASS";
  if (verbosity_ == Verbosity::kVerbose || handle.Failed()) {
    out_ << format::Format("--- %s: %s (%.2fs)\n", verdict, handle.Name(), seconds);
  }
  // Plain mode prints the messages here, after the closing line, because MessageRecorded printed
  // nothing.
  if (verbosity_ == Verbosity::kPlain) {
    for (const Message& message : handle.Messages()) {
      out_ << RenderMessage(message);
    }
  }
  out_ << std::flush;
}

void Reporter::RunFinished(bool passed, std::int64_t casesRun) {
  if (casesRun == 0) {
    out_ << "warning: no cases to run\n";
  }
  out_ << (passed ? "PASS\n" : "FAIL\n") << std::flush;
}

}  // namespace unittest
