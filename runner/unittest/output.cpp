/*
 * Sends report text out through a buffer: Write only appends, and Flush hands the buffer either to
 * the string or to Send, which loops over write(2) until every byte is taken. With limits set,
 * Send polls before each write and writes at most PIPE_BUF bytes, and AwaitWritable records why a
 * wait ended. Once error_ is set the output stays failed, and later Flushes discard their text.
 * WriteAll is a separate loop with no buffer, error text or limits.
 */
#include "unittest/output.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "unittest/clocks.hpp"

namespace unittest {

bool WriteAll(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = fd < 0 ? -1 : write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // A write that takes zero bytes counts as a refusal, so the loop cannot spin without progress.
    if (n <= 0) {
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Output::~Output() { Flush(); }

void Output::Flush() {
  if (text_ != nullptr) {
    text_->append(buffer_);
    buffer_.clear();
    return;
  }
  if (!Failed() && !buffer_.empty()) {
    (void)Send(buffer_);
  }
  buffer_.clear();
}

bool Output::AwaitWritable(bool limited, MonoClock::time_point progress) {
  for (;;) {
    std::optional<timespec> wait;  // none: as long as the reader takes
    if (limits_.Interrupted != nullptr && limits_.Interrupted->load() != 0) {
      wait = timespec{};  // a run that is stopping waits for no reader
    } else if (limits_.Deadline) {
      // The grace extends the deadline while the reader keeps up: deadline at 10s and last
      // progress at 9.5s gives a wait until 10.5s.
      wait = TimeLeft(std::max(*limits_.Deadline, progress + kWriteGrace));
    }
    pollfd ready{fd_, POLLOUT, 0};
    // Without limits there is no timeout and the current mask, so ppoll waits as long as the
    // reader does.
    const int n = ppoll(&ready, 1, wait ? &*wait : nullptr, limited ? limits_.WaitMask : nullptr);
    if (n > 0) {
      return true;  // writable, or an error that the write will name
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      error_ = std::strerror(errno);
    } else if (limits_.Interrupted != nullptr && limits_.Interrupted->load() != 0) {
      error_ = "the reader took nothing before the run was interrupted";
    } else {
      error_ = "the reader took nothing before the run passed its time limit";
    }
    return false;
  }
}

bool Output::Send(std::string_view bytes) {
  const bool limited =
      limits_.Deadline || limits_.WaitMask != nullptr || limits_.Interrupted != nullptr;
  auto progress = MonoClock::now();  // when the reader last took bytes
  while (!bytes.empty()) {
    if (limited && !AwaitWritable(true, progress)) {
      return false;
    }
    // After a wait, at most what a pipe takes at once without blocking.
    const std::size_t size = limited ? std::min<std::size_t>(bytes.size(), PIPE_BUF) : bytes.size();
    const ssize_t n = write(fd_, bytes.data(), size);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // Only a non-blocking descriptor gives EAGAIN; a limited send retries through the poll at the
    // loop's top.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!limited && !AwaitWritable(false, progress)) {
        return false;
      }
      continue;
    }
    if (n < 0) {
      error_ = std::strerror(errno);
      return false;
    }
    if (n == 0) {
      error_ = "the descriptor took no bytes";
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    // Each accepted chunk restarts the grace period.
    progress = MonoClock::now();
  }
  return true;
}

}  // namespace unittest
