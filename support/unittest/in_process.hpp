// Running the cases in this process (-isolate=false), for a debugger, a profiler or
// valgrind: no child process. A case that throws is still failed with a message that names
// the exception. A crash ends the run.
//
// The time limit is still enforced, without a thread: a SIGALRM timer fires at the deadline.
// While a case runs, the runner keeps the end the report would have if the run timed out
// then (the case failed as timed out, the closing line) rendered in advance; the signal
// handler writes it with write(2) and ends the process with exit status 1 (_exit: the case
// cannot be stopped any other way). When the signal comes while the runner itself is
// reporting, the handler only marks the time-out, and the runner reports it as soon as it is
// done, in the ordinary way.
#pragma once

#include "unittest/reporter.hpp"
#include "unittest/schedule.hpp"

namespace unittest {

// Runs `schedule` in this process and reports every case through `reporter`, which writes
// the report in the form `settings` describe to descriptor `fd` and must flush it at every
// event. With a time limit it handles SIGALRM for the length of the run (and restores the
// previous handling after it); a case must not use SIGALRM itself. Ends the process when the
// run passes its time limit (see above). Not reentrant; one thread.
[[nodiscard]] RunTotals RunInProcess(const Schedule& schedule, const RunOptions& options,
                                     Reporter& reporter, const ReportSettings& settings, int fd);

}  // namespace unittest
