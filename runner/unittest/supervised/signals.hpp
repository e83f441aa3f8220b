// Signals as the runner names them and handles them.
#pragma once

#include <atomic>
#include <csignal>
#include <string>

namespace unittest {

// "SIGSEGV": the signal's name (SIGRTMIN+N for a real-time signal), or "signal N" for a
// number this system does not define.
[[nodiscard]] std::string SignalName(int signal);

// "signal SIGSEGV (segmentation fault)": the name and what it means, for every signal.
[[nodiscard]] std::string DescribeSignal(int signal);

// The signal handling of a supervised run, for as long as it lives. SIGCHLD, SIGINT,
// SIGTERM and SIGHUP are blocked, and reach their handlers only inside the waits that use
// WaitMask() (ppoll), so that a child's end or stop, or a request to stop, wakes the runner
// with no race. SIGINT, SIGTERM and SIGHUP are noted in Interrupted(); SIGPIPE is ignored,
// so that a reader that went away is a write error. The destructor restores the handling
// and the mask it found. One at a time per process (the handlers reach static storage).
class SignalScope {
 public:
  SignalScope();
  SignalScope(const SignalScope&) = delete;
  SignalScope& operator=(const SignalScope&) = delete;
  ~SignalScope();

  // The mask to wait with: the one found, with the handled signals open.
  [[nodiscard]] const sigset_t* WaitMask() const { return &waitMask_; }
  // The signal that asked the run to stop, or 0.
  [[nodiscard]] static const std::atomic<int>& Interrupted();
  // In a child forked under the scope: the handling and the mask as they were before it,
  // so that the cases run as they would without a runner. Async-signal-safe.
  void RestoreInChild() const;

 private:
  sigset_t oldMask_{};
  sigset_t waitMask_{};
  struct sigaction oldChld_ {};
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
  struct sigaction oldHup_ {};
  struct sigaction oldPipe_ {};
};

}  // namespace unittest
