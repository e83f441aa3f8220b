// The one translation from the library's refusal codes to Python's exceptions: every binding
// that turns a refused call into an exception raises it through Raise, so that a code means
// the same exception in every call (OutOfMemory is MemoryError wherever it comes from). The
// table is exposed to the tests as qelt._qelt._error_table, which a test holds against the
// exception table of docs/python.md.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "league/payoff_table.hpp"
#include "league/ratings.hpp"
#include "league/zero_sum.hpp"

namespace qelt_python {

// The Python exception of each code, for a code that is not its enum's success (None, Solved):
// IndexError for an unknown player, MemoryError for memory that could not be had, ValueError
// for every other refusal (a stop is raised by the Poller, as the signal handler's own
// exception, before a binding looks at the code).
PyObject* ExceptionOf(league::TableError code);
PyObject* ExceptionOf(league::ZeroSumStatus code);
PyObject* ExceptionOf(league::RatingsError code);

// Raises ExceptionOf(code) with `message` (the call's name already in front: Label).
[[noreturn]] void Raise(league::TableError code, const std::string& message);
[[noreturn]] void Raise(league::ZeroSumStatus code, const std::string& message);
[[noreturn]] void Raise(league::RatingsError code, const std::string& message);

// Adds _error_table to `m`: {"TableError.UnknownPlayer": IndexError, ...}, every refusal code
// of every enum above with its exception.
void BindErrorTable(pybind11::module_& m);

}  // namespace qelt_python
