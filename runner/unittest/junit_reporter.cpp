// The JUnit XML report (see junit.hpp).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "format/format.hpp"
#include "unittest/junit.hpp"

namespace unittest {
namespace {

// Closes the testsuite and testsuites that Head opens; both the final document and the time-out's
// end finish with it.
constexpr std::string_view kFooter = "  </testsuite>\n</testsuites>\n";

// The error's type for an outcome that is not a plain pass or failure; empty for those.
std::string_view ErrorType(Outcome outcome) {
  switch (outcome) {
    case Outcome::kPassed:
    case Outcome::kFailed:
      return "";
    case Outcome::kThrew:
      return "threw";
    case Outcome::kDied:
      return "died";
    case Outcome::kExited:
      return "exited";
    case Outcome::kStopped:
      return "stopped";
    case Outcome::kTimedOut:
      return "timed out";
    case Outcome::kForked:
      return "forked";
    case Outcome::kLeftThreads:
      return "left threads";
    case Outcome::kStreamUnreadable:
      return "stream unreadable";
    case Outcome::kInterrupted:
      return "interrupted";
  }
  // Reached only for a value outside the listed enumerators.
  return "error";
}

// Whether `m` is a message the case recorded (it has a source file), not one of the
// runner's own and not captured output.
bool FromCase(const Message& m) { return !m.Captured && !m.File.empty(); }
// The runner's own messages: not captured and without a source file. With FromCase and Captured
// this puts every entry in exactly one group.
bool FromRunner(const Message& m) { return !m.Captured && m.File.empty(); }

// A message as a line of an element's body.
std::string BodyLine(const Message& m) { return XmlText(MessageLine(m)) + "\n"; }

std::string Seconds(double seconds) { return format::Format("%.6f", seconds); }

// The line's only newline is its last character, since the name and suite are escaped as
// attributes; RenderTimeoutHead relies on this to cut it back.
std::string CaseOpen(std::string_view name, std::string_view suite, double seconds) {
  return "    <testcase name=\"" + XmlText(name, true) + "\" classname=\"" + XmlText(suite, true) +
         "\" time=\"" + Seconds(seconds) + "\">\n";
}

// Left open, so that the message lines can follow as its body before kFailureClose.
std::string FailureOpen(const Message& first) {
  return R"(      <failure message=")" + XmlText(MessageLine(first), true) + R"(" type="failed">)";
}

constexpr std::string_view kFailureClose = "</failure>\n";

std::string ErrorElement(std::string_view type, std::string_view cause, const std::string& body) {
  return "      <error message=\"" + XmlText(cause, true) + "\" type=\"" + XmlText(type, true) +
         "\">" + body + "</error>\n";
}

constexpr std::string_view kCaseClose = "    </testcase>\n";

// The testcase of a run whose filters selected no case.
constexpr std::string_view kRefusedName = "selection";
constexpr std::string_view kRefusedType = "no case selected";

// Goes back the elapsed seconds from the end: a run that ended at 12:00:10 after 10.0 seconds
// started at 12:00:00.
WallTime StartOf(const RunResult& r) {
  return r.At -
         std::chrono::duration_cast<WallTime::duration>(std::chrono::duration<double>(r.Seconds));
}

}  // namespace

std::string XmlText(std::string_view text, bool attribute) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const char c = text.front();
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      const std::string_view character = TakeUtf8(text);
      // U+FFFE and U+FFFF are well-formed UTF-8 but not XML characters.
      const bool notXml = character == "\xef\xbf\xbe" || character == "\xef\xbf\xbf";
      out.append(character.empty() || notXml ? kReplacementCharacter : character);
      continue;
    }
    text.remove_prefix(1);
    switch (c) {
      case '&':
        out.append("&amp;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      case '"':
        // Quotes and tab and newline need references only inside attributes, where a parser would
        // otherwise turn the whitespace into spaces.
        out.append(attribute ? "&quot;" : "\"");
        break;
      case '\t':
        out.append(attribute ? "&#9;" : "\t");
        break;
      case '\n':
        out.append(attribute ? "&#10;" : "\n");
        break;
      case '\r':
        out.append("&#13;");  // a raw one would read back as a newline
        break;
      default:
        if (byte < 0x20) {
          out.append(kReplacementCharacter);  // XML 1.0 has no way to write it
        } else {
          out.push_back(c);
        }
    }
  }
  return out;
}

std::variant<std::unique_ptr<JunitReporter>, std::string> JunitReporter::Create(
    const std::string& path, std::string suite) {
  const auto refuse = [&path](const std::string& why) {
    return "cannot write the JUnit report " + path + ": " + why;
  };
  if (path.empty()) {
    return refuse("the path is empty");
  }
  struct stat info {};
  // A directory is refused here because the rename at the end could not replace it.
  if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    return refuse("it is a directory");
  }
  // Beside the path, so that the rename at the end replaces it in one step.
  std::string temp = path + ".tmp-XXXXXX";
  // mkostemp replaces the six X with a unique suffix and creates the file exclusively; O_CLOEXEC
  // keeps the descriptor out of programs the run executes.
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    return refuse(std::strerror(errno));
  }
  // The permissions a file created in the ordinary way would get (mkostemp gives 0600).
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  return std::unique_ptr<JunitReporter>(
      new JunitReporter(path, std::move(temp), fd, std::move(suite)));
}

JunitReporter::JunitReporter(std::string path, std::string tempPath, int fd, std::string suite)
    : path_(std::move(path)), tempPath_(std::move(tempPath)), fd_(fd), suite_(std::move(suite)) {}

JunitReporter::~JunitReporter() {
  if (fd_ >= 0) {
    close(fd_);
  }
  // A written report was renamed, or unlinked on failure, so only an unwritten one leaves a
  // temporary file to remove.
  if (!written_) {
    unlink(tempPath_.c_str());
  }
}

void JunitReporter::ShuffleSeed(std::int64_t seed, WallTime /*at*/) {
  // Head places it after the testsuite's opening line, in the final file and in the time-out's
  // rendering alike.
  properties_ = format::Format(
      "    <properties>\n      <property name=\"shuffle\" value=\"%d\"/>\n    </properties>\n",
      seed);
}

void JunitReporter::CaseStarted(std::string_view /*name*/, WallTime /*at*/) {}

void JunitReporter::EntryRecorded(std::string_view /*name*/, const Message& entry,
                                  WallTime /*at*/) {
  // Outside a prepared time-out nothing is kept, because CaseFinished builds the case from its
  // entries; captured output and runner messages never join the failure body.
  if (!prepared_ || !FromCase(entry)) {
    return;
  }
  // The first message sets the failure's message attribute and adds a failure to the counts, so
  // the head and the case's opening are rendered again.
  if (firstMessage_.empty()) {
    firstMessage_ = MessageLine(entry);
    RenderTimeoutHead();
  }
  failureBody_ += BodyLine(entry);
}

void JunitReporter::CaseFinished(const CaseResult& result) {
  // The case ended on its own, so the time-out rendering no longer applies.
  prepared_ = false;
  std::string failure, runner, out;
  const Message* first = nullptr;
  for (const Message& m : result.Entries) {
    if (m.Captured) {
      out += XmlText(m.Text);
    } else if (FromCase(m)) {
      first = first != nullptr ? first : &m;
      failure += BodyLine(m);
    } else if (FromRunner(m)) {
      runner += BodyLine(m);
    }
  }
  ++counts_.Tests;
  cases_ += CaseOpen(result.Name, suite_, result.Seconds);
  if (first != nullptr) {
    ++counts_.Failures;
    cases_ += FailureOpen(*first) + failure + std::string(kFailureClose);
  }
  if (const std::string_view type = ErrorType(result.Result); !type.empty()) {
    ++counts_.Errors;
    // The error's message is the first runner message, or the outcome's own name when the runner
    // wrote none.
    const auto cause = std::find_if(result.Entries.begin(), result.Entries.end(), FromRunner);
    cases_ += ErrorElement(
        type, cause != result.Entries.end() ? MessageLine(*cause) : std::string(type), runner);
  }
  if (!out.empty()) {
    cases_ += "      <system-out>" + out + "</system-out>\n";
  }
  cases_ += kCaseClose;
}

std::string JunitReporter::Head(const Counts& counts, double seconds, WallTime start) const {
  // The same totals go on testsuites and on its single testsuite, which holds every case.
  const std::string totals =
      format::Format(R"(tests="%d" failures="%d" errors="%d" skipped="0" time="%s")", counts.Tests,
                     counts.Failures, counts.Errors, Seconds(seconds));
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites " + totals +
         ">\n  <testsuite name=\"" + XmlText(suite_, true) + "\" " + totals + " timestamp=\"" +
         Rfc3339(start) + "\">\n" + properties_;
}

void JunitReporter::RunFinished(const RunResult& result) {
  if (written_) {
    return;
  }
  // Set before writing, so a second call does nothing and the destructor never unlinks after a
  // write was tried.
  written_ = true;
  prepared_ = false;
  if (!result.Refusal.empty()) {
    // No case ran because the filters selected none: one testcase that carries the
    // refusal as its error, so that a dashboard shows the run red and says why.
    ++counts_.Tests;
    ++counts_.Errors;
    cases_ += CaseOpen(kRefusedName, suite_, 0) +
              ErrorElement(kRefusedType, result.Refusal, XmlText(result.Refusal) + "\n") +
              std::string(kCaseClose);
  }
  const std::string document =
      Head(counts_, result.Seconds, StartOf(result)) + cases_ + std::string(kFooter);
  // Cleared first, so the error kept is the write's errno if it set one, else close's, else EIO.
  errno = 0;
  const bool whole = WriteAll(fd_, document);
  const int writeError = errno;
  const bool closed = close(fd_) == 0;
  // The descriptor is closed either way, so the destructor must not close it again.
  fd_ = -1;
  if (!whole || !closed) {
    error_ = std::strerror(writeError != 0 ? writeError : errno != 0 ? errno : EIO);
  } else if (rename(tempPath_.c_str(), path_.c_str()) != 0) {
    error_ = std::strerror(errno);
  }
  if (!error_.empty()) {
    unlink(tempPath_.c_str());
    error_ = "writing the JUnit report " + path_ + ": " + error_;
  }
}

void JunitReporter::PrepareTimeout(std::string_view name, const Message& timedOut,
                                   double caseSeconds, const RunResult& verdict) {
  // Keeps the time-out message and the run's closing verdict, then renders the pieces with no case
  // message yet.
  prepared_ = true;
  timedOut_ = timedOut;
  verdict_ = verdict;
  firstMessage_.clear();
  failureBody_.clear();
  tailCase_ = CaseOpen(name, suite_, caseSeconds);
  RenderTimeoutHead();
}

// The head, the running case's opening and the end, as the time-out would leave them with
// the messages recorded so far.
void JunitReporter::RenderTimeoutHead() {
  const bool failed = !firstMessage_.empty();
  // The running case counts as one more test and one more error (timed out), and as one more
  // failure once it has recorded a message.
  const Counts counts{counts_.Tests + 1, counts_.Failures + (failed ? 1 : 0), counts_.Errors + 1};
  tailHead_ = Head(counts, verdict_.Seconds, StartOf(verdict_));
  // Cuts tailCase_ back to the testcase opening line, dropping any failure opening an earlier
  // rendering appended.
  const std::size_t caseOpenEnd = tailCase_.find('\n') + 1;
  tailCase_.resize(caseOpenEnd);
  tailEnd_.clear();
  if (failed) {
    tailCase_ += FailureOpen(Message{"", 0, firstMessage_});
    // The failure opened in tailCase_ is closed at the start of tailEnd_, after failureBody_ has
    // been written between them.
    tailEnd_ = kFailureClose;
  }
  tailEnd_ +=
      ErrorElement(ErrorType(Outcome::kTimedOut), MessageLine(timedOut_), BodyLine(timedOut_)) +
      std::string(kCaseClose) + std::string(kFooter);
}

std::array<std::string_view, JunitReporter::kTailPieces> JunitReporter::TimeoutTail() const {
  // Written in this order they make the whole document: head, the finished cases, the running
  // case's opening, its failure lines, then the close of its failure, its error and the file.
  return {tailHead_, cases_, tailCase_, failureBody_, tailEnd_};
}

}  // namespace unittest
