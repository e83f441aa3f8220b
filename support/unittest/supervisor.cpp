#include "unittest/supervisor.hpp"

#include <cxxabi.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>

#include "format/format.hpp"
#include "unittest/options.hpp"

namespace unittest {
namespace {

using Clock = std::chrono::steady_clock;

std::string Demangle(const char* name) {
  int status = 0;
  const std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(name);
}

// Names the exception being handled: its type and, for a std::exception, what() says.
std::string DescribeCurrentException() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  std::string text = "case threw an exception of type ";
  text += type != nullptr ? Demangle(type->name()) : std::string("unknown");
  try {
    throw;
  } catch (const std::exception& e) {
    text += ": ";
    text += e.what();
  } catch (...) {  // NOLINT(bugprone-empty-catch): the type alone names it
  }
  return text;
}

// The signal's name and what it means, for the fatal signals a case may die of.
std::string DescribeSignal(int signal) {
  struct Known {
    int Number;
    std::string_view Name;
    std::string_view Meaning;
  };
  static constexpr std::array<Known, 10> kKnown{{
      {SIGSEGV, "SIGSEGV", "segmentation fault"},
      {SIGABRT, "SIGABRT", "aborted"},
      {SIGFPE, "SIGFPE", "floating-point exception"},
      {SIGBUS, "SIGBUS", "bus error"},
      {SIGILL, "SIGILL", "illegal instruction"},
      {SIGTRAP, "SIGTRAP", "trace trap"},
      {SIGSYS, "SIGSYS", "bad system call"},
      {SIGKILL, "SIGKILL", "killed"},
      {SIGTERM, "SIGTERM", "terminated"},
      {SIGPIPE, "SIGPIPE", "broken pipe"},
  }};
  for (const Known& known : kKnown) {
    if (known.Number == signal) {
      return format::Format("signal %s (%s)", known.Name, known.Meaning);
    }
  }
  return format::Format("signal %d", signal);
}

// Why a child process ended, from its wait status.
std::string DescribeEnd(int status) {
  if (WIFSIGNALED(status)) {
    return "died of " + DescribeSignal(WTERMSIG(status));
  }
  return format::Format("ended the process with exit status %d", WEXITSTATUS(status));
}

// ---- The stream of events from the child to the parent.
//
// Each event is a frame: its length (4 bytes, native order), its tag, then the fields. Both
// ends are the same program on the same machine, so no byte order or versioning is needed.

enum class Tag : char {
  kStarted = 'S',   // the next case of the schedule started
  kMessage = 'M',   // it recorded a message: line (int32), file, text (length-prefixed)
  kFinished = 'F',  // it returned: elapsed seconds (double)
  kDone = 'D',      // the child ran its part of the schedule and exits
};

template <class T>
void Put(std::string& frame, const T& value) {
  std::array<char, sizeof(T)> bytes{};
  std::memcpy(bytes.data(), &value, sizeof(T));
  frame.append(bytes.data(), bytes.size());
}

void PutText(std::string& frame, std::string_view text) {
  Put(frame, static_cast<std::uint32_t>(text.size()));
  frame.append(text);
}

// Reads the fields of a frame in order; a frame that runs short reads as zeros and empty
// texts, and marks the reader bad.
class FieldReader {
 public:
  explicit FieldReader(std::string_view bytes) : bytes_(bytes) {}

  template <class T>
  T Get() {
    T value{};
    if (bytes_.size() < sizeof(T)) {
      ok_ = false;
      bytes_ = {};
      return value;
    }
    std::memcpy(&value, bytes_.data(), sizeof(T));
    bytes_.remove_prefix(sizeof(T));
    return value;
  }

  std::string GetText() {
    const auto size = Get<std::uint32_t>();
    if (bytes_.size() < size) {
      ok_ = false;
      bytes_ = {};
      return {};
    }
    std::string text(bytes_.substr(0, size));
    bytes_.remove_prefix(size);
    return text;
  }

  [[nodiscard]] bool Ok() const { return ok_; }

 private:
  std::string_view bytes_;
  bool ok_ = true;
};

// The child's end: one write per event, so that an event is in the pipe before the case
// goes on (and perhaps dies).
class EventWriter {
 public:
  explicit EventWriter(int fd) : fd_(fd) {}

  void Started() { Send(Frame(Tag::kStarted)); }
  void Recorded(const Message& message) {
    std::string frame = Frame(Tag::kMessage);
    Put(frame, static_cast<std::int32_t>(message.Line));
    PutText(frame, message.File);
    PutText(frame, message.Text);
    Send(std::move(frame));
  }
  void Finished(double seconds) {
    std::string frame = Frame(Tag::kFinished);
    Put(frame, seconds);
    Send(std::move(frame));
  }
  void Done() { Send(Frame(Tag::kDone)); }

 private:
  static std::string Frame(Tag tag) {
    std::string frame(sizeof(std::uint32_t), '\0');
    frame.push_back(static_cast<char>(tag));
    return frame;
  }

  void Send(std::string frame) const {
    const auto length = static_cast<std::uint32_t>(frame.size() - sizeof(std::uint32_t));
    std::memcpy(frame.data(), &length, sizeof(length));
    std::string_view rest = frame;
    while (!rest.empty()) {
      const ssize_t n = write(fd_, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        _exit(1);  // the parent is gone: nobody is left to report to
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  int fd_;
};

// One event as the parent reads it.
struct Event {
  Tag Kind = Tag::kDone;
  Message Recorded;    // kMessage
  double Seconds = 0;  // kFinished
};

// How promptly the parent reads the child's events. Live (the verbose report): at once, so
// that each line appears as the case records it. Batched (the plain report, which prints a
// case only when it ends): when the child ends, and every kDrainTick meanwhile, which saves
// a wake-up of the parent per event.
enum class Reading { kLive, kBatched };
constexpr std::chrono::milliseconds kDrainTick{50};

// The parent's end of the pipe: reads what the child sent, without blocking, and cuts it
// into events. End-of-file says nothing about the child (a process the case started may
// hold the write end): the child's end is learnt from its exit status (ChildWatch).
class EventReader {
 public:
  explicit EventReader(int fd) : fd_(fd) {}

  // The next whole event that has been read; false when none is complete yet.
  bool Take(Event& event) {
    const std::string_view rest = std::string_view(buffer_).substr(taken_);
    std::uint32_t length = 0;
    if (rest.size() < sizeof(length)) {
      return false;
    }
    std::memcpy(&length, rest.data(), sizeof(length));
    if (rest.size() - sizeof(length) < length) {
      return false;
    }
    FieldReader fields(rest.substr(sizeof(length), length));
    event = Event{};
    event.Kind = static_cast<Tag>(fields.Get<char>());
    if (event.Kind == Tag::kMessage) {
      event.Recorded.Line = fields.Get<std::int32_t>();
      event.Recorded.File = fields.GetText();
      event.Recorded.Text = fields.GetText();
    } else if (event.Kind == Tag::kFinished) {
      event.Seconds = fields.Get<double>();
    }
    taken_ += sizeof(length) + length;
    return fields.Ok();
  }

  // Reads what the pipe holds now. Returns false once every writer has closed it.
  bool Drain() {
    if (taken_ > 0) {
      buffer_.erase(0, taken_);
      taken_ = 0;
    }
    for (;;) {
      std::array<char, 1 << 16> chunk{};
      const ssize_t got = read(fd_, chunk.data(), chunk.size());
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        return false;
      }
      if (got < 0) {
        return true;
      }
      buffer_.append(chunk.data(), static_cast<std::size_t>(got));
    }
  }

 private:
  int fd_;
  std::string buffer_;
  std::size_t taken_ = 0;  // bytes of buffer_ already returned as events
};

// Whether a child process has ended, from its exit status: a pidfd that becomes readable
// when it ends (Linux 5.3 and later), or else a check every kChildTick. The check does not
// reap the child, so that its process group stays valid until it is killed.
constexpr std::chrono::milliseconds kChildTick{10};
class ChildWatch {
 public:
  explicit ChildWatch(pid_t pid) : pid_(pid) {
#if defined(SYS_pidfd_open)
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#endif
  }
  ChildWatch(const ChildWatch&) = delete;
  ChildWatch& operator=(const ChildWatch&) = delete;
  ~ChildWatch() {
    if (pidfd_ >= 0) {
      close(pidfd_);
    }
  }

  // The descriptor to poll for the child's end, or -1 (then poll at most kChildTick).
  [[nodiscard]] int Fd() const { return pidfd_; }

  // Whether the child has ended (it stays a zombie until Reap).
  [[nodiscard]] bool Ended() const {
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
      if (errno != EINTR) {
        return true;  // no such child: nothing is left to wait for
      }
    }
    return info.si_pid == pid_;
  }

  // Kills the child's whole process group (whatever the case started), then reaps the
  // child and returns its wait status. The child is killed too if it still runs. While the
  // child is unreaped its id, and so its group's, cannot be reused.
  int KillGroupAndReap() const {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
  }

  // Waits for the child to end by itself, then kills its group and reaps it.
  int AwaitEnd() const {
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    return KillGroupAndReap();
  }

 private:
  pid_t pid_;
  int pidfd_ = -1;
};

// ---- The schedule.

// A place in the schedule: the round and the case within it.
struct Cursor {
  std::int64_t Round = 0;
  std::size_t Index = 0;

  [[nodiscard]] bool AtEnd(const Schedule& s) const { return s.Cases.empty() || Round >= s.Rounds; }
  [[nodiscard]] const CaseEntry& Entry(const Schedule& s) const { return *s.Cases[Index]; }
  void Advance(const Schedule& s) {
    if (++Index == s.Cases.size()) {
      Index = 0;
      ++Round;
    }
  }
};

// Runs one case inside a try/catch; a thrown exception becomes a recorded message.
void RunCase(const CaseEntry& entry, CaseHandle& handle) {
  try {
    entry.Func(handle);
  } catch (...) {
    handle.Record(Message{"", 0, DescribeCurrentException()});
  }
}

// The child: runs the schedule from `from` and streams what happens to `fd`. Never returns.
[[noreturn]] void RunChild(const Schedule& schedule, Cursor from, bool failFast, Reading reading,
                           int fd, pid_t parent) {
  // A process group of its own, so that a timeout kills whatever the case started too.
  setpgid(0, 0);
#if defined(__linux__)
  // Die with the parent, so that a killed runner leaves no case running.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) {
    _exit(1);
  }
#else
  (void)parent;
#endif
  EventWriter events(fd);
  for (Cursor at = from; !at.AtEnd(schedule); at.Advance(schedule)) {
    const CaseEntry& entry = at.Entry(schedule);
    if (reading == Reading::kLive) {
      events.Started();  // batched, the parent infers the running case: the next one
    }
    CaseHandle handle(entry.Name, [&events](const Message& m) { events.Recorded(m); });
    const auto start = Clock::now();
    RunCase(entry, handle);
    events.Finished(std::chrono::duration<double>(Clock::now() - start).count());
    if (failFast && handle.Failed()) {
      break;
    }
  }
  events.Done();
  // _exit, not exit: the parent's buffers and destructors are not the child's to run.
  _exit(0);
}

void FlushAll(Reporter& reporter) {
  reporter.Flush();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
}

// The parent's view of one run.
class Supervisor {
 public:
  Supervisor(const Schedule& schedule, const SuperviseOptions& options, Reporter& reporter)
      : schedule_(schedule), options_(options), reporter_(reporter) {
    const auto now = Clock::now();
    // No deadline for a limit beyond the clock's range (or none asked for).
    if (options.Timeout > std::chrono::nanoseconds::zero() &&
        options.Timeout < Clock::time_point::max() - now) {
      deadline_ = now + std::chrono::duration_cast<Clock::duration>(options.Timeout);
    }
  }

  RunTotals Run() {
    while (!stopped_ && !next_.AtEnd(schedule_)) {
      RunOneChild();
    }
    return totals_;
  }

 private:
  void RunOneChild() {
    FlushAll(reporter_);
    std::array<int, 2> pipeFds{};
    if (pipe2(pipeFds.data(), O_CLOEXEC) != 0) {
      FailUnstarted(
          format::Format("could not start a process for the case: %s", std::strerror(errno)));
      return;
    }
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
      const int error = errno;
      close(pipeFds[0]);
      close(pipeFds[1]);
      FailUnstarted(
          format::Format("could not start a process for the case: %s", std::strerror(error)));
      return;
    }
    if (pid == 0) {
      close(pipeFds[0]);
      RunChild(schedule_, next_, options_.FailFast, reading_, pipeFds[1], parent);
    }
    close(pipeFds[1]);
    setpgid(pid, pid);  // also here, so the group exists before any kill below
    fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
#if defined(F_SETPIPE_SZ)
    // Room for many events between two batched reads; the default size stays otherwise.
    fcntl(pipeFds[0], F_SETPIPE_SZ, 1 << 20);
#endif
    caseStart_ = Clock::now();
    Watch(pid, pipeFds[0]);
    close(pipeFds[0]);
  }

  // Follows one child until it ends or the run times out.
  void Watch(pid_t pid, int fd) {
    const ChildWatch child(pid);
    EventReader reader(fd);
    bool pipeOpen = true;
    for (;;) {
      if (TakeAll(reader)) {  // the end of the schedule, or -failfast
        child.AwaitEnd();
        return;
      }
      if (child.Ended()) {
        // Everything the child wrote is in the pipe by now; read it before naming the cause.
        reader.Drain();
        if (TakeAll(reader)) {
          child.KillGroupAndReap();
          return;
        }
        const std::string end = DescribeEnd(child.KillGroupAndReap());
        EnsureRunning();
        running_->Record(Message{"", 0, "case " + end});
        FinishRunning(SecondsSinceStart());
        return;
      }
      if (!WaitForChild(child, pipeOpen ? fd : -1)) {
        child.KillGroupAndReap();
        EnsureRunning();
        running_->Record(
            Message{"", 0,
                    format::Format("%s timed out: still running when the run passed -timeout %s",
                                   running_->Name(), FormatDuration(options_.Timeout))});
        FinishRunning(SecondsSinceStart());
        stopped_ = true;
        return;
      }
      pipeOpen = reader.Drain() && pipeOpen;
    }
  }

  // Applies every whole event read so far; true when one of them was the child's last.
  bool TakeAll(EventReader& reader) {
    Event event;
    while (reader.Take(event)) {
      if (event.Kind == Tag::kDone) {
        return true;
      }
      Apply(event);
    }
    return false;
  }

  // Waits until the child may have ended or sent something worth reading now: the pipe has
  // data (live reading; `pipeFd` -1 once it is closed), the child ended, or the batch tick
  // passed. False when the run's deadline passed first.
  bool WaitForChild(const ChildWatch& child, int pipeFd) {
    for (;;) {
      auto wait = reading_ == Reading::kLive ? std::chrono::milliseconds::max() : kDrainTick;
      if (child.Fd() < 0) {
        wait = std::min(wait, std::chrono::milliseconds(kChildTick));
      }
      if (deadline_) {
        const auto left = *deadline_ - Clock::now();
        if (left <= Clock::duration::zero()) {
          return false;
        }
        // Rounded up, so that the wait never ends before the deadline.
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(left));
      }
      const int waitMs = wait == std::chrono::milliseconds::max()
                             ? -1
                             : static_cast<int>(std::min<std::int64_t>(wait.count(), INT_MAX));
      std::array<pollfd, 2> ready{{
          {child.Fd(), POLLIN, 0},
          {reading_ == Reading::kLive ? pipeFd : -1, POLLIN, 0},
      }};
      const int n = poll(ready.data(), ready.size(), waitMs);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n == 0 && deadline_ && Clock::now() >= *deadline_) {
        return false;
      }
      return true;
    }
  }

  void Apply(const Event& event) {
    switch (event.Kind) {
      case Tag::kStarted:
        caseStart_ = Clock::now();
        EnsureRunning();
        break;
      case Tag::kMessage:
        EnsureRunning();
        running_->Record(event.Recorded);
        break;
      case Tag::kFinished:
        EnsureRunning();
        FinishRunning(event.Seconds);
        break;
      case Tag::kDone:
        break;
    }
  }

  // The next case of the schedule is the running one: the child runs the cases in order, so
  // the first event after a case's end (or the child's start) belongs to the next case.
  void EnsureRunning() {
    if (running_) {
      return;
    }
    const CaseEntry& entry = next_.Entry(schedule_);
    running_.emplace(entry.Name, [this](const Message& m) { reporter_.MessageRecorded(m); });
    reporter_.CaseStarted(entry.Name);
  }

  void FinishRunning(double seconds) {
    reporter_.CaseFinished(*running_, seconds);
    ++totals_.CasesRun;
    if (running_->Failed()) {
      totals_.Passed = false;
      stopped_ = stopped_ || options_.FailFast;
    }
    running_.reset();
    next_.Advance(schedule_);
    caseStart_ = Clock::now();  // where the next case starts, as near as the parent can tell
  }

  // Fails the next case, which never got to start, with `why`.
  void FailUnstarted(const std::string& why) {
    EnsureRunning();
    running_->Record(Message{"", 0, why});
    FinishRunning(0);
  }

  [[nodiscard]] double SecondsSinceStart() const {
    return std::chrono::duration<double>(Clock::now() - caseStart_).count();
  }

  const Schedule& schedule_;
  const SuperviseOptions& options_;
  Reporter& reporter_;
  Reading reading_ = options_.Verbose == Verbosity::kVerbose ? Reading::kLive : Reading::kBatched;
  std::optional<Clock::time_point> deadline_;
  Cursor next_;
  std::optional<CaseHandle> running_;
  Clock::time_point caseStart_;
  RunTotals totals_;
  bool stopped_ = false;
};

}  // namespace

RunTotals RunSupervised(const Schedule& schedule, const SuperviseOptions& options,
                        Reporter& reporter) {
  return Supervisor(schedule, options, reporter).Run();
}

}  // namespace unittest
