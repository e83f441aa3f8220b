// Where the runner writes its report and its errors: a file descriptor, through a buffer of
// its own, or a string (for tests). Plain write(2), no standard streams: a run needs neither
// their static initialisation nor their locale.
#pragma once

#include <string>
#include <string_view>

namespace unittest {

// Writes all of `bytes` to `fd` with write(2), retrying on EINTR and partial writes. Whether
// everything was written (false once the descriptor refuses: closed, full, or -1). Safe to
// call from a signal handler: it touches nothing but its arguments.
bool WriteAll(int fd, std::string_view bytes) noexcept;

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
  // Writes out the buffer: one write(2) when it fits the descriptor at once, retried on
  // EINTR and partial writes. A descriptor that refuses (closed, full disk) loses the text:
  // a report has nowhere else to go.
  void Flush();

 private:
  int fd_ = -1;
  std::string* text_ = nullptr;
  std::string buffer_;
};

}  // namespace unittest
