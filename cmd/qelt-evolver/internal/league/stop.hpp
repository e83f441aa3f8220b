// The one adaptor through which the league's solvers ask their caller whether to stop.
// Internal to the league library.
#pragma once

#include <functional>

namespace league {

// Thrown by Poll::operator() when the caller asks to stop; caught where the call began, which
// then reports that it was stopped.
struct StopRequested {};

// The caller's stop callback (an empty one never stops), asked between steps. Once it has said
// stop, every later question says so without calling it again, so that code which unwinds by
// return values rather than by StopRequested sees the same answer all the way out. Holds a
// reference to the callback: it must outlive the Poll. Asked on the calling thread only.
class Poll {
 public:
  explicit Poll(const std::function<bool()>& ask) : ask_(ask) {}

  // Throws StopRequested when the caller asks to stop.
  void operator()() const {
    if (Stopped()) {
      throw StopRequested{};
    }
  }

  // Whether the caller asks to stop (asking it unless it already has).
  [[nodiscard]] bool Stopped() const {
    if (!stopped_ && ask_) {
      stopped_ = ask_();
    }
    return stopped_;
  }

 private:
  const std::function<bool()>& ask_;
  mutable bool stopped_ = false;
};

}  // namespace league
