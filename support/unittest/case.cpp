/*
 * Each case message is stored first, then the stored copy goes to the listener if one is set;
 * BaseName keeps what follows the last '/'.
 */
#include "unittest/case.hpp"

namespace unittest {

void CaseHandle::Record(Message message) {
  messages_.push_back(std::move(message));
  if (listener_) {
    listener_(messages_.back());
  }
}

// A path without '/' comes back whole; one ending in '/' gives an empty view.
std::string_view BaseName(std::string_view path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace unittest
