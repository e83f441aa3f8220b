/*
 * Names and describes signals, and sets up the signal handling of a supervised run. A table of
 * Linux's standard signals gives names and meanings, and real-time signals are named by their
 * offset from SIGRTMIN. SignalScope blocks the four signals it handles and installs handlers that
 * note a stop request in a static atomic. It also ignores SIGPIPE, and it keeps each previous
 * disposition and the old mask so that RestoreInChild and the destructor can put them back.
 */
#include "unittest/supervised/signals.hpp"

#include <array>
#include <string_view>

#include "format/format.hpp"

namespace unittest {
namespace {

struct Known {
  int Number;
  std::string_view Name;
  std::string_view Meaning;
};

// Every standard signal of Linux, with what it means in the words of its manual.
constexpr std::array<Known, 31> kSignals{{
    {SIGHUP, "SIGHUP", "hangup"},
    {SIGINT, "SIGINT", "interrupt"},
    {SIGQUIT, "SIGQUIT", "quit"},
    {SIGILL, "SIGILL", "illegal instruction"},
    {SIGTRAP, "SIGTRAP", "trace trap"},
    {SIGABRT, "SIGABRT", "aborted"},
    {SIGBUS, "SIGBUS", "bus error"},
    {SIGFPE, "SIGFPE", "floating-point exception"},
    {SIGKILL, "SIGKILL", "killed"},
    {SIGUSR1, "SIGUSR1", "user-defined signal 1"},
    {SIGSEGV, "SIGSEGV", "segmentation fault"},
    {SIGUSR2, "SIGUSR2", "user-defined signal 2"},
    {SIGPIPE, "SIGPIPE", "broken pipe"},
    {SIGALRM, "SIGALRM", "alarm clock"},
    {SIGTERM, "SIGTERM", "terminated"},
#if defined(SIGSTKFLT)
    {SIGSTKFLT, "SIGSTKFLT", "stack fault"},
#else
    {0, "", ""},
#endif
    {SIGCHLD, "SIGCHLD", "child status changed"},
    {SIGCONT, "SIGCONT", "continued"},
    {SIGSTOP, "SIGSTOP", "stopped"},
    {SIGTSTP, "SIGTSTP", "stopped from the terminal"},
    {SIGTTIN, "SIGTTIN", "stopped for terminal input"},
    {SIGTTOU, "SIGTTOU", "stopped for terminal output"},
    {SIGURG, "SIGURG", "urgent I/O condition"},
    {SIGXCPU, "SIGXCPU", "CPU time limit exceeded"},
    {SIGXFSZ, "SIGXFSZ", "file size limit exceeded"},
    {SIGVTALRM, "SIGVTALRM", "virtual timer expired"},
    {SIGPROF, "SIGPROF", "profiling timer expired"},
    {SIGWINCH, "SIGWINCH", "window changed"},
    {SIGIO, "SIGIO", "I/O possible"},
#if defined(SIGPWR)
    {SIGPWR, "SIGPWR", "power failure"},
#else
    {0, "", ""},
#endif
    {SIGSYS, "SIGSYS", "bad system call"},
}};

const Known* Find(int signal) {
  for (const Known& known : kSignals) {
    // Rows for signals this system lacks carry the number 0, and the signal != 0 test keeps a
    // lookup of 0 from matching them.
    if (known.Number == signal && signal != 0) {
      return &known;
    }
  }
  return nullptr;
}

// The handlers reach static storage only.
std::atomic<int> interrupted{0};

// A later stop signal overwrites an earlier one, so only the last is kept.
extern "C" void OnStop(int signal) { interrupted.store(signal); }
extern "C" void OnChild(int /*signal*/) {}  // the wake-up of the wait is all it is for

}  // namespace

std::string SignalName(int signal) {
  if (const Known* known = Find(signal)) {
    return std::string(known->Name);
  }
#if defined(SIGRTMIN)
  // Real-time signals are named by their offset: SIGRTMIN+2 reads "SIGRTMIN+2", and SIGRTMIN
  // itself plainly "SIGRTMIN".
  if (signal >= SIGRTMIN && signal <= SIGRTMAX) {
    return signal == SIGRTMIN ? std::string("SIGRTMIN")
                              : format::Format("SIGRTMIN+%d", signal - SIGRTMIN);
  }
#endif
  return format::Format("signal %d", signal);
}

std::string DescribeSignal(int signal) {
  if (const Known* known = Find(signal)) {
    return format::Format("signal %s (%s)", known->Name, known->Meaning);
  }
#if defined(SIGRTMIN)
  if (signal >= SIGRTMIN && signal <= SIGRTMAX) {
    return format::Format("signal %s (real-time signal %d)", SignalName(signal), signal - SIGRTMIN);
  }
#endif
  // For example, 0, which Find never matches, reads "signal 0 (not a signal of this system)".
  return format::Format("signal %d (not a signal of this system)", signal);
}

SignalScope::SignalScope() {
  // Cleared first so that a signal noted under an earlier scope is not reported as this run's.
  interrupted.store(0);
  sigset_t handled;
  sigemptyset(&handled);
  for (const int s : {SIGCHLD, SIGINT, SIGTERM, SIGHUP}) {
    sigaddset(&handled, s);
  }
  // Blocking comes before the handlers are installed, so none of the four can run a handler
  // outside a wait that opens them.
  sigprocmask(SIG_BLOCK, &handled, &oldMask_);
  waitMask_ = oldMask_;
  for (const int s : {SIGCHLD, SIGINT, SIGTERM, SIGHUP}) {
    sigdelset(&waitMask_, s);
  }
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = OnChild;
  action.sa_flags = SA_RESTART;
  sigaction(SIGCHLD, &action, &oldChld_);
  action.sa_handler = OnStop;
  sigaction(SIGINT, &action, &oldInt_);
  sigaction(SIGTERM, &action, &oldTerm_);
  sigaction(SIGHUP, &action, &oldHup_);
  action.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &action, &oldPipe_);
}

SignalScope::~SignalScope() {
  RestoreInChild();  // the same restoration, in this process
}

void SignalScope::RestoreInChild() const {
  // The handlers are restored before the mask, so a signal left pending from the blocked period
  // goes, once unblocked, to the handler that was there before the scope.
  sigaction(SIGCHLD, &oldChld_, nullptr);
  sigaction(SIGINT, &oldInt_, nullptr);
  sigaction(SIGTERM, &oldTerm_, nullptr);
  sigaction(SIGHUP, &oldHup_, nullptr);
  sigaction(SIGPIPE, &oldPipe_, nullptr);
  sigprocmask(SIG_SETMASK, &oldMask_, nullptr);
}

// Static, so the value can be read without a scope object, just as the handlers write it without
// one.
const std::atomic<int>& SignalScope::Interrupted() { return interrupted; }

}  // namespace unittest
