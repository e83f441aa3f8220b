#include "unittest/output.hpp"

#include <unistd.h>

#include <cerrno>

namespace unittest {

Output::~Output() { Flush(); }

void Output::Flush() {
  if (text_ != nullptr) {
    text_->append(buffer_);
    buffer_.clear();
    return;
  }
  std::string_view rest = buffer_;
  while (fd_ >= 0 && !rest.empty()) {
    const ssize_t n = write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  buffer_.clear();
}

}  // namespace unittest
