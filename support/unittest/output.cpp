/*
 * Delivers buffered text to a caller's string or, by write(2) in a loop until every byte is taken,
 * to a descriptor; the destructor flushes.
 */
#include "unittest/output.hpp"

#include <unistd.h>

#include <cerrno>

namespace unittest {

bool WriteAll(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    // A negative descriptor fails at once, without calling write.
    const ssize_t n = fd < 0 ? -1 : write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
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
  (void)WriteAll(fd_, buffer_);  // a refused report has nowhere else to go
  buffer_.clear();
}

}  // namespace unittest
