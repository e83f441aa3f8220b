// The child's side of a supervised run: a process forked by the runner that runs the cases
// of the schedule from a given place and streams what happens to the runner (events.hpp).
#pragma once

#include <sys/types.h>

#include "unittest/case_run.hpp"
#include "unittest/run_log.hpp"
#include "unittest/supervised/signals.hpp"

namespace unittest {

// What a child is to do, and with what.
struct ChildPlan {
  const Schedule* Plan = nullptr;
  Cursor From;            // the first case it runs
  bool FailFast = false;  // stop after the first failed case
  int EventFd = -1;       // the pipe's write end to the runner
  int Doorbell = -1;      // the eventfd to ring when that pipe is full, or -1
  int CaptureFd = -1;     // the file its standard output and error go to
  pid_t Parent = 0;       // the runner
  SharedMarks* Marks = nullptr;
  const SignalScope* Signals = nullptr;  // to undo in the child
};

// In the child, just after fork: a process group of its own, death with the runner,
// standard input from /dev/null and standard output and error into the capture file, the
// signal handling as before the run; then the schedule's set-up (Schedule::SetUp), then the
// cases one after another with RunOneCase, sending each event as it happens (into a pipe
// set non-blocking: when it is full the child rings the doorbell and waits for room). A
// set-up that ends the process (or throws: std::terminate) leaves the runner a child that
// ended before its first case. It stops at the schedule's end, after a
// failure with -failfast, or after a case that left its process unfit for another (threads
// left), and ends with _exit. A failed event write (the runner gone, or the case closed the
// stream) is noted in Marks and ends the process. Never returns.
[[noreturn]] void RunChild(const ChildPlan& plan);

}  // namespace unittest
