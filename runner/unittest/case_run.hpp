// Running one case, the same way in a supervised child and in the runner's own process: the
// case runs inside a try/catch, what it records and writes goes to a sink as it happens, and
// afterwards the process is checked for what a case must not leave behind (a forked copy
// that returned from the case, threads still running). The outcome is decided here for
// everything the case's own process can see; its death, a stop or a time-out is seen by
// whoever watches that process (RunLog::Fail).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "unittest/case.hpp"
#include "unittest/reporter.hpp"

namespace unittest {

// What one run of one case reports, in order: Started, any Recorded and Wrote calls, then
// Finished. A sink that cannot deliver (the reader is gone) may end the process.
class CaseSink {
 public:
  CaseSink() = default;
  CaseSink(const CaseSink&) = delete;
  CaseSink& operator=(const CaseSink&) = delete;
  virtual ~CaseSink() = default;

  virtual void Started() = 0;
  // A message the case recorded, or one of the runner's own about the case.
  virtual void Recorded(const Message& message) = 0;
  // Bytes the case wrote to its standard output or error (captured runs only).
  virtual void Wrote(std::string_view bytes) = 0;
  virtual void Finished(Outcome outcome, double seconds) = 0;
};

// Passes what the capture file `fd` holds past `taken` (the bytes already passed on) to
// `each`, in chunks far below an event frame's limit, and advances `taken`. Stops at the
// file's end or at a read error. One fstat(2) when nothing new was written.
void ReadCaptured(int fd, std::int64_t& taken, const std::function<void(std::string_view)>& each);

// Marks that the processes of one run share (a page mapped MAP_SHARED, so that a forked
// copy's mark reaches its original, and a child's reaches its supervisor). Lock-free atomics
// only, so that they work across processes.
struct SharedMarks {
  std::atomic<std::int64_t> CopyReturned{-1};  // the sequence number of a case that a forked
                                               // copy of the process returned from
  std::atomic<int> StreamError{0};             // errno of a child's event write that failed
};
static_assert(std::atomic<std::int64_t>::is_always_lock_free &&
              std::atomic<int>::is_always_lock_free);

// A fresh SharedMarks on a page of its own, or null when it cannot be mapped (then a copy
// that returns from a case still ends at once, but its case cannot be told). Release it
// with UnmapSharedMarks.
[[nodiscard]] SharedMarks* MapSharedMarks();
void UnmapSharedMarks(SharedMarks* marks);

// The process that runs cases, as RunOneCase checks it. Open it in that process (after the
// fork, for a child): it holds descriptors of its own process. Not copyable.
class CaseProcess {
 public:
  // `marks` may be null; `captureFd` is the file that the process's standard output and
  // error write to, to be read back after each write the case may have made, or -1 when
  // they are not captured.
  CaseProcess(SharedMarks* marks, int captureFd);
  CaseProcess(const CaseProcess&) = delete;
  CaseProcess& operator=(const CaseProcess&) = delete;
  ~CaseProcess();

  // The process's threads now, or -1 when it cannot tell. One fstat(2). Counts a thread
  // that has begun its exit (a joined one, for a while) too.
  [[nodiscard]] int Threads() const;
  // The threads now that have not begun their exit, or -1 when it cannot tell: a read of
  // the task folder and of each thread's stat file.
  [[nodiscard]] int RunningThreads() const;
  // The threads a case may leave: those of the process when it was opened, or as the last
  // case left them (in this process a case that left threads fails once, not every case
  // after it).
  [[nodiscard]] int ThreadsBefore() const { return threadsBefore_; }
  void SetThreadsBefore(int threads) { threadsBefore_ = threads; }
  // Flushes the C standard streams and passes what the case wrote since the last call on to
  // `sink` (nothing without capture). One fstat(2) when nothing was written.
  void Drain(CaseSink& sink);

  [[nodiscard]] SharedMarks* Marks() const { return marks_; }
  [[nodiscard]] pid_t Pid() const { return pid_; }

 private:
  SharedMarks* marks_;
  int captureFd_;
  std::int64_t captured_ = 0;  // bytes of the capture file already passed on
  int taskFd_ = -1;            // /proc/<pid>/task, whose link count follows the threads
  int threadsBefore_ = -1;
  pid_t pid_;
};

// Runs `entry` as the case with sequence number `seq` (unique in the run) in this process
// and reports it through `sink`; returns the outcome it passed to Finished. A thrown
// exception is recorded with its type and what() (kThrew). A forked copy of the process
// that returns from the case, or records a message, ends at once (_exit) without a word to
// `sink`; its original fails the case (kForked) when the copy returned before the
// original's check ended (a case that forks waits up to kCopyGrace for its copies to
// return or end). A case that returns with more threads than it started with fails
// (kLeftThreads): its process must not run another case.
Outcome RunOneCase(const CaseEntry& entry, std::int64_t seq, CaseProcess& process, CaseSink& sink);

// Calls `setUp` (a process's set-up, before its first case; null: nothing). noexcept: an
// exception that leaves it ends the process (std::terminate) rather than unwind into the
// runner's frames.
void RunSetUp(void (*setUp)()) noexcept;

// How long the check after a case that called fork(2) waits for the copies to return from
// the case or end. Only such a case pays it, and only while a copy runs on.
inline constexpr int kCopyGraceMs = 250;

// The message of a case that threw the exception being handled: its type and, for a
// std::exception, what() says (or that it gave no text).
[[nodiscard]] std::string DescribeCurrentException();

// Whether the run stops after a case with `outcome`: -failfast after any failure.
[[nodiscard]] constexpr bool StopsRun(Outcome outcome, bool failFast) {
  return failFast && outcome != Outcome::kPassed;
}

}  // namespace unittest
