// The contract between the runner and a check case: the case table entry and the case
// handle through which a case records what it finds wrong.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "format/format.hpp"

namespace unittest {

// One recorded message. `File` is the base name of the source file of the report call and
// `Line` its line; both are empty/0 for a message the runner records itself. With
// `Captured`, the entry is not a message but bytes the case wrote to its standard output or
// error (one line, its newline kept, or the last part of a line): the runner keeps them with
// the case's messages, in the order written.
struct Message {
  std::string File;
  int Line = 0;
  std::string Text;
  bool Captured = false;
};

// The last component of a '/'-separated path: "a/b/c.cpp" -> "c.cpp". A view into `path`.
[[nodiscard]] std::string_view BaseName(std::string_view path);

// A format string checked against Args at compile time (see format/format.hpp) that also
// captures the file and line of the call it is written in.
template <class... Args>
class LocatedFormat {
 public:
  template <class S>
  requires std::convertible_to<const S&, std::string_view>
  consteval LocatedFormat(const S& text,  // NOLINT(google-explicit-constructor): by design
                          const char* file = __builtin_FILE(), int line = __builtin_LINE())
      : fmt_(text), file_(file), line_(line) {}

  [[nodiscard]] const format::FormatString<Args...>& Format() const { return fmt_; }
  [[nodiscard]] const char* File() const { return file_; }
  [[nodiscard]] int Line() const { return line_; }

 private:
  format::FormatString<Args...> fmt_;
  const char* file_;
  int line_;
};

// The handle a running case records failures through. Recording never stops the case: it
// marks the case failed and returns. With a listener, each message goes to it as it is
// recorded and the handle keeps none (the runner keeps the account); without one, the
// handle keeps them (Messages). Owned by the runner; valid for one run of one case.
// Not thread-safe.
class CaseHandle {
 public:
  // Called with each message as it is recorded.
  using Listener = std::function<void(const Message&)>;

  explicit CaseHandle(std::string_view name, Listener listener = {})
      : name_(name), listener_(std::move(listener)) {}

  // Formats the message with the compile-time checked format string, records it with the
  // call's file and line, and marks the case failed.
  template <class... Args>
  void Reportf(LocatedFormat<std::type_identity_t<Args>...> fmt, const Args&... args) {
    Record(Message{std::string(BaseName(fmt.File())), fmt.Line(),
                   format::Format(fmt.Format(), args...)});
  }

  // Reportf with a ready message.
  void Report(std::string_view message, const char* file = __builtin_FILE(),
              int line = __builtin_LINE()) {
    Record(Message{std::string(BaseName(file)), line, std::string(message)});
  }

  // Records `message` as it stands and marks the case failed.
  void Record(Message message);

  [[nodiscard]] std::string_view Name() const { return name_; }
  [[nodiscard]] bool Failed() const { return recorded_ > 0; }
  // The messages in the order recorded; empty for a handle with a listener.
  [[nodiscard]] std::span<const Message> Messages() const { return messages_; }

 private:
  std::string_view name_;
  Listener listener_;
  std::vector<Message> messages_;
  std::size_t recorded_ = 0;
};

// A case function: builds its inputs, checks the results, records each deviation.
using CaseFunc = void (*)(CaseHandle&);

// One entry of a case table. `Name` views static storage (a literal).
struct CaseEntry {
  std::string_view Name;
  CaseFunc Func = nullptr;
};

// Entries of the runner's other tables. This runner runs none of them: it refuses a
// non-empty table rather than skip it silently (see Runner::Run).
struct BenchmarkEntry {
  std::string_view Name;
  void (*Func)(std::int64_t iterations) = nullptr;
};
struct FuzzTargetEntry {
  std::string_view Name;
  void (*Func)(std::span<const std::uint8_t> input) = nullptr;
};
struct ExampleEntry {
  std::string_view Name;
  void (*Func)() = nullptr;
  std::string_view Output;  // what Func must print
};

// The tables a runner is built from. Views; the tables must outlive the runner.
struct Tables {
  std::span<const CaseEntry> Cases = {};
  std::span<const BenchmarkEntry> Benchmarks = {};
  std::span<const FuzzTargetEntry> FuzzTargets = {};
  std::span<const ExampleEntry> Examples = {};
  // Called in each process that runs cases, before its first case: where a suite opens what
  // its cases share. In a supervised run that is every child the runner starts (a new one
  // after a case that ended its process); with -isolate=false the runner's own process,
  // once. Null (as the driver's tables leave it): none. A set-up that crashes, ends its
  // process or throws fails the case that the process was to start, by that cause.
  void (*ProcessSetUp)() = nullptr;
};

}  // namespace unittest
