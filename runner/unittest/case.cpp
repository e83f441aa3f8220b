/*
 * Record keeps or forwards a case's messages and counts each one toward Failed; BaseName strips
 * directories from source paths.
 */
#include "unittest/case.hpp"

namespace unittest {

void CaseHandle::Record(Message message) {
  ++recorded_;
  if (listener_) {
    listener_(message);
  } else {
    messages_.push_back(std::move(message));
  }
}

std::string_view BaseName(std::string_view path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace unittest
