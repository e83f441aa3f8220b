// Ctrl-C for the module's long calls. A call that runs its work without the GIL hands the
// work a Poller; the work calls it between chunks, and at most every few milliseconds the
// poller takes the GIL back for a moment to run Python's signal handlers. Once a handler
// raises (KeyboardInterrupt for Ctrl-C), the poller answers true and the work stops at once,
// having changed nothing the caller can see; the call then raises that exception.
//
//   Poller poll;  // GIL held
//   std::optional<R> r;
//   {
//     const py::gil_scoped_release release;
//     r = Work(..., poll.Stop());  // returns nothing once stopped
//   }
//   poll.RaiseIfStopped();  // GIL held again: rethrows the handler's exception
//
// The tests reach every poll through qelt._qelt._testing (BindTesting): they count the polls,
// make the k-th one send SIGINT to the process (a real signal, raised from inside the work,
// so no test waits on the clock for a call to be somewhere), or make it wait until another
// Python thread says so (which that thread can only do if the call let the GIL go).
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <functional>

namespace qelt_python {

class Poller {
 public:
  // How often, at most, the work gives the GIL back to the signal handlers.
  static constexpr std::chrono::milliseconds kPeriod{2};

  // Made with the GIL held, in the thread that will run the work.
  Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;
  // Drops an exception that was never raised (the call failed otherwise first).
  ~Poller();

  // Called by the work without the GIL, as often as it likes (a clock read when the period
  // has not passed): true once a signal handler raised, and from then on.
  bool operator()();

  // The poller as the stop callback the library's stoppable calls take.
  std::function<bool()> Stop() {
    return [this] { return (*this)(); };
  }

  // With the GIL held, after the work: raises (throws error_already_set with) the signal
  // handler's exception if one raised; otherwise nothing.
  void RaiseIfStopped();

  // With the GIL held, from a loop that keeps the GIL: runs the signal handlers when the
  // period has passed and throws their exception at once.
  void CheckWithGil();

  // With the GIL held, for work that keeps the GIL and must undo itself before the call
  // raises: runs the signal handlers when the period has passed and answers true once one
  // raised (its exception kept for RaiseIfStopped).
  bool PollWithGil();

  // PollWithGil as the stop callback of such work.
  std::function<bool()> StopWithGil() {
    return [this] { return PollWithGil(); };
  }

 private:
  // Counts this poll for the test hook; true when the hook raised SIGINT at it, so that the
  // handlers run now whatever the period says.
  static bool hooked();
  // Whether the period has passed since the last turn (and if so, starts the next one).
  bool due();
  // With the GIL held: runs the signal handlers, keeping an exception one raises.
  void runHandlers();

  std::chrono::steady_clock::time_point next;
  bool stopped = false;
  PyObject* type = nullptr;  // the handler's exception, fetched, until RaiseIfStopped
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
};

}  // namespace qelt_python
