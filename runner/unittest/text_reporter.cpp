// The plain and verbose text report (see reporter.hpp).
#include "format/format.hpp"
#include "unittest/reporter.hpp"

namespace unittest {
namespace {

// In verbose mode case starts and messages are written as they arrive; in plain mode a case's
// messages are written only when it finishes, under its line. Every method flushes after it
// writes.
class TextReporter final : public Reporter {
 public:
  TextReporter(Output& out, Verbosity verbosity) : out_(out), verbosity_(verbosity) {}

  [[nodiscard]] Delivery Wants() const override {
    // Live delivery is asked for only in verbose mode, the one mode that writes starts and
    // messages as they happen.
    return verbosity_ == Verbosity::kVerbose ? Delivery::kLive : Delivery::kBatched;
  }

  void ShuffleSeed(std::int64_t seed, WallTime /*at*/) override {
    out_.Write(format::Format("-shuffle %d\n", seed));
    out_.Flush();
  }

  void CaseStarted(std::string_view name, WallTime /*at*/) override {
    if (verbosity_ == Verbosity::kVerbose) {
      out_.Write(format::Format("=== RUN   %s\n", name));
      out_.Flush();
    }
  }

  void EntryRecorded(std::string_view /*name*/, const Message& entry, WallTime /*at*/) override {
    if (verbosity_ == Verbosity::kVerbose) {
      out_.Write(RenderMessage(entry));
      out_.Flush();
    }
  }

  void CaseFinished(const CaseResult& result) override {
    // A passing case shows its line in the plain report only to carry what it wrote.
    if (verbosity_ == Verbosity::kVerbose || result.Failed() || !result.Entries.empty()) {
      out_.Write(CaseLine(result.Name, result.Failed(), result.Seconds));
    }
    // Verbose mode has already written each message in EntryRecorded, so only the plain report
    // writes them here.
    if (verbosity_ == Verbosity::kPlain) {
      for (const Message& entry : result.Entries) {
        out_.Write(RenderMessage(entry));
      }
    }
    out_.Flush();
  }

  void RunFinished(const RunResult& result) override {
    if (!result.Refusal.empty()) {
      return;  // a usage error: its line is on the error output, and nothing ran
    }
    // The warning does not replace the verdict: PASS or FAIL still follows, taken from
    // result.Passed.
    if (result.CasesRun == 0) {
      out_.Write("warning: no cases to run\n");
    }
    out_.Write(result.Passed ? "PASS\n" : "FAIL\n");
    out_.Flush();
  }

  void Text(std::string_view text, WallTime /*at*/) override {
    out_.Write(text);
    out_.Flush();
  }

 private:
  Output& out_;
  Verbosity verbosity_;
};

}  // namespace

std::unique_ptr<Reporter> MakeTextReporter(Output& out, Verbosity verbosity) {
  return std::make_unique<TextReporter>(out, verbosity);
}

std::unique_ptr<Reporter> MakeReporter(const ReportSettings& settings, Output& out) {
  return settings.Format == ReportFormat::kJson ? MakeJsonReporter(out)
                                                : MakeTextReporter(out, settings.Verbose);
}

std::string CaseLine(std::string_view name, bool failed, double seconds) {
  // For example, a failed case "Foo" that took 1.234 seconds gives "--- FAIL: Foo (1.23s)\n".
  return format::Format("--- %s: %s (%.2fs)\n", failed ? "FAIL" : "PASS", name, seconds);
}

std::string MessageLine(const Message& message) {
  std::string_view text = message.Text;
  // One trailing newline is dropped so that RenderMessage's own closing newline leaves no blank
  // line: "x\n" becomes "x".
  if (!text.empty() && text.back() == '\n') {
    text.remove_suffix(1);
  }
  // With no file the text stands alone; otherwise it reads like "a.cpp:12: text".
  if (message.File.empty()) {
    return std::string(text);
  }
  return format::Format("%s:%d: %s", message.File, message.Line, text);
}

std::string RenderMessage(const Message& message) {
  // The first line is indented four spaces and every later line eight: "a\nb" becomes "    a\n
  // b\n".
  std::string out = "    ";
  for (const char c : MessageLine(message)) {
    out.push_back(c);
    if (c == '\n') {
      out.append("        ");
    }
  }
  out.push_back('\n');
  return out;
}

}  // namespace unittest
