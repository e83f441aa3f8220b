/*
 * Maps every refusal code of the three league enums to a Python exception through constexpr
 * tables, each listing its enum's codes after the success one, in order. ExceptionOf scans the
 * right table, Raise sets that exception with the message and throws, and BindErrorTable copies
 * all entries into one dict on the module. The tables hold the addresses of CPython's exception
 * globals, which are read only when a lookup runs.
 */
#include "errors.hpp"

#include <cstddef>
#include <string_view>

namespace qelt_python {
namespace {

namespace py = pybind11;

// A code, its name in _error_table, and its exception (the address of CPython's global, which
// is set once the interpreter runs).
template <class Code>
struct Entry {
  Code code;
  std::string_view name;
  PyObject* const* exception;
};

using league::RatingsError;
using league::TableError;
using league::ZeroSumStatus;

constexpr Entry<TableError> kTableErrors[] = {
    {TableError::UnknownPlayer, "TableError.UnknownPlayer", &PyExc_IndexError},
    {TableError::SamePlayer, "TableError.SamePlayer", &PyExc_ValueError},
    {TableError::NegativeCount, "TableError.NegativeCount", &PyExc_ValueError},
    {TableError::Overflow, "TableError.Overflow", &PyExc_ValueError},
    {TableError::LengthMismatch, "TableError.LengthMismatch", &PyExc_ValueError},
    {TableError::NotMirrored, "TableError.NotMirrored", &PyExc_ValueError},
    {TableError::DuplicatePlayer, "TableError.DuplicatePlayer", &PyExc_ValueError},
    {TableError::SizeMismatch, "TableError.SizeMismatch", &PyExc_ValueError},
    {TableError::EmptySelection, "TableError.EmptySelection", &PyExc_ValueError},
    {TableError::UnknownWeighting, "TableError.UnknownWeighting", &PyExc_ValueError},
    {TableError::OutOfMemory, "TableError.OutOfMemory", &PyExc_MemoryError},
    {TableError::SolveFailed, "TableError.SolveFailed", &PyExc_ValueError},
    {TableError::Stopped, "TableError.Stopped", &PyExc_ValueError},
    {TableError::InvalidArgument, "TableError.InvalidArgument", &PyExc_ValueError},
};

constexpr Entry<ZeroSumStatus> kZeroSumErrors[] = {
    {ZeroSumStatus::InvalidInput, "ZeroSumStatus.InvalidInput", &PyExc_ValueError},
    {ZeroSumStatus::OutOfMemory, "ZeroSumStatus.OutOfMemory", &PyExc_MemoryError},
    {ZeroSumStatus::Stopped, "ZeroSumStatus.Stopped", &PyExc_ValueError},
};

constexpr Entry<RatingsError> kRatingsErrors[] = {
    {RatingsError::UnknownPlayer, "RatingsError.UnknownPlayer", &PyExc_IndexError},
    {RatingsError::RepeatedPlayer, "RatingsError.RepeatedPlayer", &PyExc_ValueError},
    {RatingsError::BadPrior, "RatingsError.BadPrior", &PyExc_ValueError},
    {RatingsError::BadDrawRule, "RatingsError.BadDrawRule", &PyExc_ValueError},
    {RatingsError::Unbounded, "RatingsError.Unbounded", &PyExc_ValueError},
    {RatingsError::Disconnected, "RatingsError.Disconnected", &PyExc_ValueError},
    {RatingsError::NotConverged, "RatingsError.NotConverged", &PyExc_ValueError},
    {RatingsError::Interrupted, "RatingsError.Interrupted", &PyExc_ValueError},
};

// Every enumerator after the success one is listed, in order: the last one's value counts
// the entries (a code added to an enum without its entry fails to compile).
static_assert(std::size(kTableErrors) == static_cast<std::size_t>(TableError::InvalidArgument));
// This passes only when Stopped's value is 3, the number of entries listed for ZeroSumStatus.
static_assert(std::size(kZeroSumErrors) == static_cast<std::size_t>(ZeroSumStatus::Stopped));
static_assert(std::size(kRatingsErrors) == static_cast<std::size_t>(RatingsError::Interrupted));

template <class Code, std::size_t N>
PyObject* Find(const Entry<Code> (&table)[N], Code code) {
  // The scan is linear. The tables are short: the longest, kTableErrors, has fourteen entries.
  for (const Entry<Code>& e : table) {
    if (e.code == code) {
      // The pointer is followed here, at call time, so the exception object is read after the
      // interpreter has set it.
      return *e.exception;
    }
  }
  return PyExc_SystemError;  // a success code, which no binding raises
}

[[noreturn]] void RaiseWith(PyObject* exception, const std::string& message) {
  // This sets the pending Python error first. Throwing error_already_set then lets pybind11 carry
  // that same error out of the binding as the raised exception. The caller must hold the GIL, as
  // PyErr_SetString requires.
  PyErr_SetString(exception, message.c_str());
  throw py::error_already_set();
}

template <class Code, std::size_t N>
void AddTo(py::dict& out, const Entry<Code> (&table)[N]) {
  for (const Entry<Code>& e : table) {
    // The key is built from the pointer and the size, so it does not depend on the view being
    // NUL-terminated. reinterpret_borrow adds a reference for the dict to own, while the global
    // keeps its own.
    out[py::str(e.name.data(), e.name.size())] = py::reinterpret_borrow<py::object>(*e.exception);
  }
}

}  // namespace

// Each overload is chosen by the code's enum type, which picks that enum's table.
PyObject* ExceptionOf(TableError code) { return Find(kTableErrors, code); }
PyObject* ExceptionOf(ZeroSumStatus code) { return Find(kZeroSumErrors, code); }
PyObject* ExceptionOf(RatingsError code) { return Find(kRatingsErrors, code); }

void Raise(TableError code, const std::string& message) { RaiseWith(ExceptionOf(code), message); }
void Raise(ZeroSumStatus code, const std::string& message) {
  RaiseWith(ExceptionOf(code), message);
}
void Raise(RatingsError code, const std::string& message) { RaiseWith(ExceptionOf(code), message); }

void BindErrorTable(py::module_& m) {
  py::dict table;
  // The keys carry the enum's name, so codes shared by two enums do not overwrite each other:
  // UnknownPlayer is both "TableError.UnknownPlayer" and "RatingsError.UnknownPlayer".
  AddTo(table, kTableErrors);
  AddTo(table, kZeroSumErrors);
  AddTo(table, kRatingsErrors);
  // Assigning the attribute replaces any earlier _error_table on the module.
  m.attr("_error_table") = table;
}

}  // namespace qelt_python
