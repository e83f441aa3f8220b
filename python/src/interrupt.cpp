#include "interrupt.hpp"

namespace qelt_python {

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
  if (!stopped && due()) {
    const PyGILState_STATE gil = PyGILState_Ensure();
    runHandlers();
    PyGILState_Release(gil);
  }
  return stopped;
}

bool Poller::PollWithGil() {
  if (!stopped && due()) {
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
  if (due() && PyErr_CheckSignals() != 0) {
    throw pybind11::error_already_set();
  }
}

}  // namespace qelt_python
