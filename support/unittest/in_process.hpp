// Running the cases in this process (-isolate=false), for a debugger, a profiler or
// valgrind: no child process. A case that throws is still failed with a message that names
// the exception. The time limit is still enforced: a watchdog thread waits for the deadline
// and, if the run is still going, reports the running case as timed out, closes the report
// and ends the process with exit status 1 (_exit: the case cannot be stopped any other way,
// and nothing of the process may run on while it reports). A crash ends the run.
#pragma once

#include "unittest/reporter.hpp"
#include "unittest/schedule.hpp"

namespace unittest {

// Runs `schedule` in this process and reports every case through `reporter`. With a time
// limit it starts one thread, which reports through `reporter` under a lock shared with the
// cases' reports; `reporter` must flush its output at every event. Ends the process when the
// run passes its time limit (see above). Not reentrant.
[[nodiscard]] RunTotals RunInProcess(const Schedule& schedule, const RunOptions& options,
                                     Reporter& reporter);

}  // namespace unittest
