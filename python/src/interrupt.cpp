#include "interrupt.hpp"

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <mutex>

#include "bindings.hpp"

namespace qelt_python {

namespace py = pybind11;

namespace {

// The test hook (BindTesting). Every poll of every Poller counts; the numbers are 1-based and
// 0 means "none". Atomic because calls may run in several threads at once.
std::atomic<std::int64_t> polls{0};
std::atomic<std::int64_t> stopAt{0};
std::atomic<std::int64_t> waitAt{0};
std::atomic<bool> atOnce{true};  // the handlers run at the stopping poll, not the next due one
// stop_at_cpu: the first poll once the process's CPU time reaches stopCpu (negative: none),
// for work whose poll count depends on how its threads share it out.
std::atomic<double> stopCpu{-1};
// The process's CPU time (time.process_time's clock) at the first poll and at the stopping
// poll: what a test compares with its call's own CPU time, which load does not stretch.
std::atomic<double> firstCpu{-1};
std::atomic<double> signalCpu{-1};

double ProcessCpu() {
  timespec t{};
  (void)clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The poll that waits (waitAt) and the thread that lets it go (release()).
std::mutex gate;
std::condition_variable changed;
bool waiting = false;   // the poll is waiting
bool released = false;  // release() was called while it waited
bool letGo = false;     // the last waiting poll was let go by release(), not by the time-out

// The time-out of a waiting poll: reached only when no other thread can call release(),
// because the call keeps the GIL; the poll then goes on, and let_go() says false.
constexpr std::chrono::seconds kWaitLimit{30};

void WaitForRelease() {
  std::unique_lock<std::mutex> lock(gate);
  waiting = true;
  released = false;
  changed.notify_all();
  letGo = changed.wait_for(lock, kWaitLimit, [] { return released; });
  waiting = false;
  changed.notify_all();
}

}  // namespace

bool Poller::hooked() {
  const std::int64_t k = polls.fetch_add(1, std::memory_order_relaxed) + 1;
  if (k == 1) {
    firstCpu.store(ProcessCpu());
  }
  if (k == waitAt.load(std::memory_order_relaxed)) {
    WaitForRelease();
  }
  const double cpuMark = stopCpu.load(std::memory_order_relaxed);
  const bool cpuReached = cpuMark >= 0 && ProcessCpu() >= cpuMark;
  if (cpuReached) {
    stopCpu.store(-1);
  }
  if (k == stopAt.load(std::memory_order_relaxed) || cpuReached) {
    // Python's own handler notes the signal; the handlers run at this poll or, when the
    // test says so, at the next one the period makes due, as for a Ctrl-C from outside.
    signalCpu.store(ProcessCpu());
    (void)std::raise(SIGINT);
    return atOnce.load();
  }
  return false;
}

Poller::Poller() : next(std::chrono::steady_clock::now() + kPeriod) {}

Poller::~Poller() {
  if (type != nullptr || value != nullptr || traceback != nullptr) {
    const PyGILState_STATE gil = PyGILState_Ensure();
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    PyGILState_Release(gil);
  }
}

bool Poller::due() {
  const auto now = std::chrono::steady_clock::now();
  if (now < next) {
    return false;
  }
  next = now + kPeriod;
  return true;
}

void Poller::runHandlers() {
  if (PyErr_CheckSignals() != 0) {
    PyErr_Fetch(&type, &value, &traceback);
    stopped = true;
  }
}

bool Poller::operator()() {
  const bool now = hooked();
  if (!stopped && (due() || now)) {
    const PyGILState_STATE gil = PyGILState_Ensure();
    runHandlers();
    PyGILState_Release(gil);
  }
  return stopped;
}

bool Poller::PollWithGil() {
  const bool now = hooked();
  if (!stopped && (due() || now)) {
    runHandlers();
  }
  return stopped;
}

void Poller::RaiseIfStopped() {
  if (!stopped) {
    return;
  }
  PyErr_Restore(type, value, traceback);
  type = value = traceback = nullptr;
  throw pybind11::error_already_set();
}

void Poller::CheckWithGil() {
  const bool now = hooked();
  if ((due() || now) && PyErr_CheckSignals() != 0) {
    throw pybind11::error_already_set();
  }
}

void BindTesting(py::module_& m) {
  py::module_ t = m.def_submodule(
      "_testing",
      "For the module's own tests only, not part of the API: a hook in the Ctrl-C poll of "
      "every long call. Polls are counted in every thread from 1 on; reset() sets the count "
      "to 0 and disarms the hook.");
  t.def(
      "reset",
      [] {
        stopAt.store(0);
        stopCpu.store(-1);
        waitAt.store(0);
        polls.store(0);
        firstCpu.store(-1);
        signalCpu.store(-1);
        const std::lock_guard<std::mutex> lock(gate);
        letGo = false;
      },
      "Sets the poll count to 0 and disarms stop_at_poll and wait_at_poll.");
  t.def(
      "polls", [] { return polls.load(); }, "The polls counted since reset().");
  t.def(
      "stop_at_poll",
      [](std::int64_t k, bool now) {
        atOnce.store(now);
        stopAt.store(k);
      },
      py::arg("k"), py::arg("at_once") = true,
      "Makes poll k (counted since reset(), 0: none) raise SIGINT in the process, as a Ctrl-C "
      "that lands there would, and run the signal handlers at once (at_once=False: when the "
      "poller's period makes them due).");
  t.def(
      "stop_at_cpu",
      [](double seconds, bool now) {
        atOnce.store(now);
        stopCpu.store(ProcessCpu() + seconds);
      },
      py::arg("seconds"), py::arg("at_once") = true,
      "As stop_at_poll, at the first poll once the process has spent `seconds` more of CPU "
      "time from now: for work whose poll count depends on how its threads share it out.");
  t.def(
      "first_poll_cpu", [] { return firstCpu.load(); },
      "time.process_time() at the first poll since reset(); -1 before it.");
  t.def(
      "signal_cpu", [] { return signalCpu.load(); },
      "time.process_time() when stop_at_poll's poll raised SIGINT; -1 before it.");
  t.def(
      "wait_at_poll", [](std::int64_t k) { waitAt.store(k); }, py::arg("k"),
      "Makes poll k (0: none) wait, in the thread of the call and without taking the GIL, "
      "until release() is called, or 30 s when no thread can call it.");
  t.def(
      "release",
      [] {
        {
          const py::gil_scoped_release noGil;
          std::unique_lock<std::mutex> lock(gate);
          if (!changed.wait_for(lock, kWaitLimit, [] { return waiting; })) {
            return false;
          }
        }  // takes the GIL back: while the poll waits, only if its call let the GIL go
        const py::gil_scoped_release noGil;
        std::unique_lock<std::mutex> lock(gate);
        if (!waiting) {
          return false;  // the poll waited its time out: the GIL came only after
        }
        released = true;
        changed.notify_all();
        changed.wait(lock, [] { return !waiting; });
        return true;
      },
      "From another thread: waits until the poll of wait_at_poll waits, takes the GIL (which "
      "it can only while that poll waits if the call let the GIL go), lets the poll go on and "
      "returns True; False when no poll waited within 30 s or the GIL came too late.");
  t.def(
      "let_go",
      [] {
        const std::lock_guard<std::mutex> lock(gate);
        return letGo;
      },
      "Whether the last poll that waited was let go by release() (false: by the time-out).");
}

}  // namespace qelt_python
