// Supervised running: the cases run in a child process that the runner watches, so that a
// case that dies of a signal, ends or stops the process, or is still running when the run
// passes its time limit is reported like any failed case.
//
// One child process (child.hpp) runs the cases one after another and streams each case's
// start, every message it records, what it writes and its end to the parent over a pipe
// (events.hpp), as they happen; the parent alone reports. So a child that dies loses
// nothing it has sent, and nothing is printed twice. The parent does not wake for each
// event: it reads the pipe when its wait ends, which is when the child ends or stops, the
// pipe is full (the child rings a doorbell, an eventfd), the run passes its deadline or is
// asked to stop, or, for a report that shows events as they happen, every 4 ms. The parent
// learns of the child's end or stop from its wait status (SIGCHLD wakes its wait), never
// from the pipe (a process the case started may hold the pipe open): it then reads what the
// child sent, kills the
// child's process group and every other descendant (child_watch.hpp: the runner is a child
// subreaper), fails the case that was running with a message that names the cause, and
// starts a new child at the next case. When the run passes its time limit, or SIGINT,
// SIGTERM or SIGHUP arrives, the parent kills the child's processes, fails the running case
// by that, and stops. A report write that fails stops the run too.
//
// POSIX and Linux (fork, pipe, eventfd, ppoll, memfd, PR_SET_CHILD_SUBREAPER). Cost over a
// run in this process: one fork and one wait for the run, one more of each per case that
// dies, a few small writes and fstat calls per case in the child, and one read of the pipe
// per wake-up of the parent.
#pragma once

#include "unittest/reporter.hpp"
#include "unittest/run_log.hpp"

namespace unittest {

// Runs `schedule` in supervised child processes and reports every case through `reporter`,
// which must flush its output at every event (so that a child holds none of it). A case
// that throws is failed with a message that names the exception; one that dies, ends or
// stops the process, times out or is interrupted as described above. Returns the totals,
// with the interrupting signal, if any. Flushes the C standard streams before each fork.
// Forks and kills every child process of this process after each child: call it while the
// process runs a single thread and has no children of its own. Not reentrant.
[[nodiscard]] RunTotals RunSupervised(const Schedule& schedule, const RunOptions& options,
                                      Reporter& reporter);

}  // namespace unittest
