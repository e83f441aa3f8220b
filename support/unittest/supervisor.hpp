// Supervised running: the cases run in a child process that the runner watches, so that a
// case that dies of a signal, ends the process, or is still running when the run passes its
// time limit is reported like any failed case.
//
// One child process runs the cases one after another and streams each case's start, every
// message it records and its end to the parent over a pipe (events.hpp), as they happen;
// the parent alone reports. So a child that dies loses nothing it has sent, and nothing is
// printed twice. The parent learns of the child's end from its exit status, never from the
// pipe (a process the case started may hold the pipe open): it then reads what the child
// sent, kills the child's process group (so that what the case started dies with it), fails
// the case that was running with a message that names the cause (the signal, or the exit
// status), and starts a new child at the next case. When the run passes its time limit, the
// parent kills the child's whole process group, fails the running case with a message that
// names it and the limit, and stops.
//
// POSIX only (fork, pipe, poll; a pidfd on Linux). Cost over a run in this process: one fork
// and one wait for the run, one more of each per case that dies, and a few small writes per
// case in the child and reads in the parent.
#pragma once

#include "unittest/reporter.hpp"
#include "unittest/schedule.hpp"

namespace unittest {

// Runs `schedule` in supervised child processes and reports every case through `reporter`,
// which must flush its output at every event (so that a child holds none of it). A case
// that throws is failed with a message that names the exception; one that dies, ends the
// process or times out as described above. Flushes the C standard streams before each fork.
// Forks: call it while the process runs a single thread. Not reentrant.
[[nodiscard]] RunTotals RunSupervised(const Schedule& schedule, const RunOptions& options,
                                      Reporter& reporter);

}  // namespace unittest
