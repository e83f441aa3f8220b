// Supervised running: the cases run in a child process that the runner watches, so that a
// case that dies of a signal, ends the process, or is still running when the run passes its
// time limit is reported like any failed case.
//
// One child process runs the cases one after another and streams each case's start, every
// message it records and its end to the parent over a pipe, as they happen; the parent
// alone writes the report. So a child that dies loses nothing it has sent, and nothing is
// printed twice. When the child dies inside a case, the parent fails that case with a
// message that names the cause (the signal, or the exit status) and starts a new child at the
// next case. When the run passes its time limit, the parent kills the child's whole process
// group, fails the running case with a message that names it and the limit, and stops.
//
// POSIX only (fork, pipe, poll). Cost: one fork for the run, one more per case that dies,
// and a few small writes per case.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>

#include "unittest/case.hpp"
#include "unittest/options.hpp"
#include "unittest/report.hpp"

namespace unittest {

// What to run: `Cases` in order, `Rounds` times over. Views; the entries must outlive the run.
struct Schedule {
  std::span<const CaseEntry* const> Cases;
  std::int64_t Rounds = 1;
};

// How to run it.
struct SuperviseOptions {
  bool FailFast = false;                // stop after the first failed case
  std::chrono::nanoseconds Timeout{0};  // limit of the whole run; 0 or below: none
  // Verbose, the parent reads each event as it comes, so that the report is live; plain, it
  // reads them in batches (at the child's end, and every 50 ms), as the plain report prints
  // a case only once it has ended.
  Verbosity Verbose = Verbosity::kPlain;
};

// The tally of a run.
struct RunTotals {
  bool Passed = true;         // no case failed
  std::int64_t CasesRun = 0;  // cases that started, whatever their end
};

// Runs `schedule` in supervised child processes and reports every case through `reporter`.
// A case that throws is failed with a message that names the exception; one that dies,
// ends the process or times out as described above. Before it starts a child it flushes
// the report and the standard streams, so that the child holds no unwritten output.
// Forks: call it while the process runs a single thread. Not reentrant.
[[nodiscard]] RunTotals RunSupervised(const Schedule& schedule, const SuperviseOptions& options,
                                      Reporter& reporter);

}  // namespace unittest
