// Running the cases in this process (-isolate=false), for a debugger, a profiler or
// valgrind: no child process. A case runs through the same RunOneCase as in a supervised
// child, so a throw is still failed with a message that names the exception, a case that
// leaves threads running fails, and a forked copy that returns from the case ends at once.
// A crash ends the run. What a case writes goes where the runner's own standard output
// and error go, flushed at the end of each case: it is not captured.
//
// The time limit is still enforced, without a thread and without SIGALRM, which stays the
// cases' own: a POSIX timer (timer_create) delivers a real-time signal, kTimerSignal, to
// this thread at the deadline. While a case runs, the runner keeps the end the report would
// have if the run timed out then (the case failed as timed out, the closing line) rendered
// in advance, in pieces that each new message extends in constant time; the signal handler
// writes them with write(2) and ends the process with exit status 1 (_exit: the case cannot
// be stopped any other way). When the signal comes while the runner itself is reporting,
// the handler only marks the time-out, and the runner reports it as soon as it is done, in
// the ordinary way.
#pragma once

#include "unittest/reporter.hpp"
#include "unittest/run_log.hpp"

namespace unittest {

// The signal of the in-process time limit: SIGRTMAX - 1.
[[nodiscard]] int TimerSignal();

// Runs `schedule` in this process and reports every case through `reporter`, which writes
// the report in the form `settings` describe to descriptor `fd` and must flush it at every
// event. With a time limit it handles TimerSignal() for the length of the run (and
// restores the previous handling after it). Ends the process when the run passes its time
// limit (see above). Not reentrant; one thread.
[[nodiscard]] RunTotals RunInProcess(const Schedule& schedule, const RunOptions& options,
                                     Reporter& reporter, const ReportSettings& settings, int fd);

}  // namespace unittest
