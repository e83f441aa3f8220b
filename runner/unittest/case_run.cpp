#include "unittest/case_run.hpp"

#include <cxxabi.h>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <typeinfo>

#include "format/format.hpp"
#include "unittest/clocks.hpp"

namespace unittest {
namespace {

// How many times this process has forked, counted by a pthread_atfork handler: a handler
// reaches nothing but static storage. It only grows; a case compares it before and after.
std::atomic<std::uint64_t> forks{0};

extern "C" void CountFork() { forks.fetch_add(1, std::memory_order_relaxed); }

// Registers the counter once per process.
void CountForks() {
  static const bool kRegistered = pthread_atfork(nullptr, &CountFork, nullptr) == 0;
  (void)kRegistered;
}

std::string Demangle(const char* name) {
  int status = 0;
  const std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(name);
}

// Runs the case inside a try/catch; whether an exception left it (recorded through `handle`).
bool RunGuarded(const CaseEntry& entry, CaseHandle& handle) {
  try {
    entry.Func(handle);
    return false;
  } catch (...) {
    handle.Record(Message{"", 0, DescribeCurrentException()});
    return true;
  }
}

// After a case that forked: waits until a copy has marked that it returned from case `seq`,
// or no child process is left, or the grace has passed. Reaps the children that ended (the
// case has returned; they are nobody's to wait for now). Whether a copy returned.
bool AwaitCopies(const SharedMarks* marks, std::int64_t seq) {
  const auto until = MonoClock::now() + std::chrono::milliseconds(kCopyGraceMs);
  for (;;) {
    if (marks != nullptr && marks->CopyReturned.load(std::memory_order_acquire) == seq) {
      return true;
    }
    int status = 0;
    const pid_t reaped = waitpid(-1, &status, WNOHANG);
    if (reaped > 0) {
      continue;
    }
    if ((reaped < 0 && errno != EINTR) || MonoClock::now() >= until) {
      // No children left: a copy marks before it ends, so the mark is final now.
      return marks != nullptr && marks->CopyReturned.load(std::memory_order_acquire) == seq;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// The threads beyond `before` that are still running. The link count of the task folder is
// the cheap first look; only when it shows more threads are they read one by one, since a
// thread whose pthread_join has returned is still listed until the kernel has finished its
// exit (the join returns early in that exit, and the rest can take milliseconds on a busy
// machine or when the thread had files of its own to close).
int ExtraThreads(const CaseProcess& process, int before) {
  if (before < 0 || process.Threads() <= before) {
    return 0;
  }
  const int running = process.RunningThreads();
  return running > before ? running - before : 0;
}

// Whether the line of /proc/<pid>/task/<tid>/stat in `stat` is that of a thread that has
// begun its exit (PF_EXITING in the flags, the ninth field; the name in parentheses, the
// second, may hold spaces and parentheses, so the fields are counted after the last ')').
bool IsExiting(std::string_view stat) {
  constexpr unsigned long kExiting = 0x4;  // PF_EXITING, set before the join can return
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) {
    return false;
  }
  std::string_view rest = stat.substr(close + 1);
  for (int field = 3; field < 9; ++field) {  // state, ppid, pgrp, session, tty, tpgid
    const std::size_t space = rest.find(' ', 1);
    if (space == std::string_view::npos) {
      return false;
    }
    rest = rest.substr(space);
  }
  rest.remove_prefix(1);
  unsigned long flags = 0;
  const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), flags);
  return ec == std::errc() && (flags & kExiting) != 0;
}

}  // namespace

SharedMarks* MapSharedMarks() {
  void* page =
      mmap(nullptr, sizeof(SharedMarks), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  return page == MAP_FAILED ? nullptr : new (page) SharedMarks();
}

void UnmapSharedMarks(SharedMarks* marks) {
  if (marks != nullptr) {
    marks->~SharedMarks();
    munmap(marks, sizeof(SharedMarks));
  }
}

CaseProcess::CaseProcess(SharedMarks* marks, int captureFd)
    : marks_(marks), captureFd_(captureFd), pid_(getpid()) {
  CountForks();
  // The process's own task folder, by number: /proc/self would follow a forked copy.
  taskFd_ = open(format::Format("/proc/%d/task", static_cast<int>(pid_)).c_str(),
                 O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  threadsBefore_ = Threads();
}

CaseProcess::~CaseProcess() {
  if (taskFd_ >= 0) {
    close(taskFd_);
  }
}

int CaseProcess::Threads() const {
  struct stat info {};
  // The task folder links to itself, its parent and each thread's folder.
  if (taskFd_ < 0 || fstat(taskFd_, &info) != 0 || info.st_nlink < 3) {
    return -1;
  }
  return static_cast<int>(info.st_nlink) - 2;
}

int CaseProcess::RunningThreads() const {
  if (taskFd_ < 0) {
    return -1;
  }
  // A descriptor of its own for the listing: closedir closes it.
  const int listFd = openat(taskFd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* list = listFd >= 0 ? fdopendir(listFd) : nullptr;
  if (list == nullptr) {
    if (listFd >= 0) {
      close(listFd);
    }
    return Threads();
  }
  int running = 0;
  std::array<char, 512> line{};
  while (const dirent* entry = readdir(list)) {
    if (entry->d_name[0] == '.') {
      continue;
    }
    const int statFd =
        openat(taskFd_, format::Format("%s/stat", entry->d_name).c_str(), O_RDONLY | O_CLOEXEC);
    if (statFd < 0) {
      continue;  // released since the listing was read
    }
    const ssize_t got = pread(statFd, line.data(), line.size(), 0);
    close(statFd);
    if (got > 0 && !IsExiting(std::string_view(line.data(), static_cast<std::size_t>(got)))) {
      ++running;
    }
  }
  closedir(list);
  return running;
}

void ReadCaptured(int fd, std::int64_t& taken, const std::function<void(std::string_view)>& each) {
  struct stat info {};
  if (fd < 0 || fstat(fd, &info) != 0) {
    return;
  }
  constexpr std::size_t kChunk = std::size_t{1} << 16;
  std::string chunk;
  while (taken < info.st_size) {
    chunk.resize(std::min<std::size_t>(kChunk, static_cast<std::size_t>(info.st_size - taken)));
    const ssize_t got = pread(fd, chunk.data(), chunk.size(), taken);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return;
    }
    chunk.resize(static_cast<std::size_t>(got));
    taken += got;
    each(chunk);
  }
}

void CaseProcess::Drain(CaseSink& sink) {
  std::fflush(nullptr);
  ReadCaptured(captureFd_, captured_, [&sink](std::string_view bytes) { sink.Wrote(bytes); });
}

void RunSetUp(void (*setUp)()) noexcept {
  if (setUp != nullptr) {
    setUp();
  }
}

std::string DescribeCurrentException() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  std::string text = "case threw an exception of type ";
  text += type != nullptr ? Demangle(type->name()) : std::string("unknown");
  try {
    throw;
  } catch (const std::exception& e) {
    const char* what = e.what();
    if (what != nullptr) {
      text += ": ";
      text += what;
    } else {
      text += " without a text (what() gave a null pointer)";
    }
  } catch (...) {  // NOLINT(bugprone-empty-catch): the type alone names it
  }
  return text;
}

Outcome RunOneCase(const CaseEntry& entry, std::int64_t seq, CaseProcess& process, CaseSink& sink) {
  const pid_t self = process.Pid();
  // Leaves a forked copy at once and silently; only the original speaks.
  const auto leaveIfCopy = [&process, self, seq] {
    if (getpid() != self) {
      if (process.Marks() != nullptr) {
        process.Marks()->CopyReturned.store(seq, std::memory_order_release);
      }
      _exit(0);
    }
  };
  sink.Started();
  const int threadsBefore = process.ThreadsBefore();
  const std::uint64_t forksBefore = forks.load(std::memory_order_relaxed);
  CaseHandle handle(entry.Name, [&](const Message& m) {
    leaveIfCopy();
    process.Drain(sink);
    sink.Recorded(m);
  });
  const auto start = MonoClock::now();
  const bool threw = RunGuarded(entry, handle);
  const double seconds = SecondsBetween(start, MonoClock::now());
  leaveIfCopy();
  process.Drain(sink);

  Outcome outcome = threw ? Outcome::kThrew : handle.Failed() ? Outcome::kFailed : Outcome::kPassed;
  if (forks.load(std::memory_order_relaxed) != forksBefore && AwaitCopies(process.Marks(), seq)) {
    sink.Recorded(Message{"", 0,
                          "case forked a process that returned from the case (the copy was "
                          "ended at once)"});
    outcome = Outcome::kForked;
  }
  if (const int extra = ExtraThreads(process, threadsBefore); extra > 0) {
    process.SetThreadsBefore(threadsBefore + extra);
    sink.Recorded(Message{
        "", 0, format::Format("case left %d thread%s running", extra, extra == 1 ? "" : "s")});
    outcome = Outcome::kLeftThreads;
  }
  sink.Finished(outcome, seconds);
  return outcome;
}

}  // namespace unittest
