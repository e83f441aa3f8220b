// Where the runner writes its report and its errors: a file descriptor, through a buffer of
// its own, or a string (for tests). Plain write(2), no standard streams: a run needs neither
// their static initialisation nor their locale.
#pragma once

#include <atomic>
#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <string_view>

#include "unittest/clocks.hpp"

namespace unittest {

// Writes all of `bytes` to `fd` with write(2), retrying on EINTR and partial writes. Whether
// everything was written (false once the descriptor refuses: closed, full, or -1). Safe to
// call from a signal handler: it touches nothing but its arguments.
bool WriteAll(int fd, std::string_view bytes) noexcept;

// What may cut a report write short. Without any, a write waits as long as its reader does.
struct WriteLimits {
  // A write still waiting for its reader at this time fails, unless the reader took bytes
  // within the last kWriteGrace (so that the line in progress is finished for a slow
  // reader, and the report's last lines after a time-out get their chance).
  std::optional<MonoClock::time_point> Deadline;
  // The signal mask to wait with (ppoll), so that signals the runner keeps blocked can
  // interrupt a wait; null: the mask as it is.
  const sigset_t* WaitMask = nullptr;
  // Nonzero once the run is interrupted: a write then no longer waits for its reader.
  const std::atomic<int>* Interrupted = nullptr;
};

// See WriteLimits::Deadline.
inline constexpr std::chrono::seconds kWriteGrace{1};

class Output {
 public:
  // Writes to `fd`, which it does not own, with write(2) on Flush.
  explicit Output(int fd) : fd_(fd) {}
  // Appends to `text`, which must outlive this output.
  explicit Output(std::string& text) : text_(&text) {}

  Output(Output&& other) noexcept = default;
  Output& operator=(Output&& other) noexcept = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  // Flushes.
  ~Output();

  // The descriptor it writes to; -1 for a string.
  [[nodiscard]] int Fd() const { return fd_; }

  // Buffers `text`; nothing reaches the descriptor before Flush.
  void Write(std::string_view text) { buffer_.append(text); }
  // Writes out the buffer, retrying on EINTR and partial writes, and waiting (poll) while
  // the descriptor takes nothing (a full pipe, or one set non-blocking). With limits, it
  // writes at most a pipe's atomic size at a time after each wait, so that no write(2)
  // blocks past them. A descriptor that refuses (closed, full disk, a reader gone) or a
  // limit that cuts the wait short makes the output failed: the text is lost, later text
  // is dropped, and Error() names the cause.
  void Flush();

  // Sets what may cut later writes short.
  void Limit(const WriteLimits& limits) { limits_ = limits; }
  // Whether a write failed; the cause, as "No space left on device".
  [[nodiscard]] bool Failed() const { return !error_.empty(); }
  [[nodiscard]] const std::string& Error() const { return error_; }

 private:
  bool Send(std::string_view bytes);
  // Waits until the descriptor may take bytes; false (with error_ set) when a limit ends
  // the wait first.
  bool AwaitWritable(bool limited, MonoClock::time_point progress);

  int fd_ = -1;
  std::string* text_ = nullptr;
  std::string buffer_;
  WriteLimits limits_;
  std::string error_;
};

}  // namespace unittest
