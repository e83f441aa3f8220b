// The module's hottest scalar paths in the interpreter's own calling conventions: the fields
// of the small value types as getset descriptors (fast_fields.hpp), and win_rate as a
// vectorcall builtin. A pybind11 function call costs about half a microsecond here (argument
// records, a keyword-aware overload dispatch, the caster's type lookup by name), ten times
// the interval it computes. The builtin takes the common call, two int objects in range,
// positionally or by keyword, and hands every other call to the pybind11 function it
// replaces, so that conversions, errors and their messages stay that function's.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "arena/winrate.hpp"
#include "bind_fields.hpp"
#include "bindings.hpp"
#include "fast_fields.hpp"
#include "mapelites/grid.hpp"
#include "values.hpp"

namespace qelt_python {
namespace {

// `obj` as an int64 when it is an exact int within range; false otherwise (and no error).
bool ExactInt64(PyObject* obj, std::int64_t& out) {
  if (!PyLong_CheckExact(obj)) {
    return false;
  }
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(obj, &overflow);
  if (overflow != 0 || (value == -1 && PyErr_Occurred() != nullptr)) {
    PyErr_Clear();
    return false;
  }
  out = value;
  return true;
}

// The two count arguments of win_rate(wins, total) from a fast call, or false when the call
// has another shape (then the slow function decides, with its own errors).
bool WinRateArguments(PyObject* const* args, Py_ssize_t positional, PyObject* kwnames,
                      PyObject*& wins, PyObject*& total) {
  const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  if (positional + keywords != 2) {
    return false;
  }
  PyObject* slots[2] = {positional > 0 ? args[0] : nullptr, positional > 1 ? args[1] : nullptr};
  for (Py_ssize_t k = 0; k < keywords; ++k) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(PyTuple_GET_ITEM(kwnames, k), &size);
    if (text == nullptr) {
      PyErr_Clear();
      return false;
    }
    const std::string_view name(text, static_cast<std::size_t>(size));
    const int slot = name == "wins" ? 0 : name == "total" ? 1 : -1;
    if (slot < 0 || slots[slot] != nullptr) {
      return false;
    }
    slots[slot] = args[positional + k];
  }
  if (slots[0] == nullptr || slots[1] == nullptr) {
    return false;
  }
  wins = slots[0];
  total = slots[1];
  return true;
}

// A new Python object of the registered class of T holding a copy of `value`. As py::cast
// does, without looking the class up by the type's name on every call: the type record is
// found once, at the first call, and pybind11 keeps it for the life of the module.
template <class T>
py::handle NewInstance(const T& value) {
  static const py::detail::type_info* const type = py::detail::get_type_info(typeid(T), true);
  const auto copy = [](const void* from) -> void* { return new T(*static_cast<const T*>(from)); };
  return py::detail::type_caster_generic::cast(&value, py::return_value_policy::copy, {}, type,
                                               copy, nullptr);
}

// win_rate's fast call (METH_FASTCALL | METH_KEYWORDS): `self` is the pybind11 function it
// stands in front of.
PyObject* FastWinRate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* winsObj = nullptr;
  PyObject* totalObj = nullptr;
  std::int64_t wins = 0;
  std::int64_t total = 0;
  if (!WinRateArguments(args, nargs, kwnames, winsObj, totalObj) || !ExactInt64(winsObj, wins) ||
      !ExactInt64(totalObj, total)) {
    return PyObject_Vectorcall(self, args, static_cast<std::size_t>(nargs), kwnames);
  }
  arena::WinRateResult result = arena::WinRate(wins, total);
  try {
    return NewInstance(result).ptr();
  } catch (py::error_already_set& e) {
    e.restore();
    return nullptr;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return nullptr;
  }
}

// Puts a fast-call builtin named `name` in front of the module's function of that name, with
// the same text signature and docstring.
void FrontFunction(py::module_& m, const char* name, _PyCFunctionFastWithKeywords call) {
  const py::object slow = m.attr(name);
  // CPython split the slow function's docstring into these two; the builtin's is rejoined.
  const py::object signature = slow.attr("__text_signature__");
  auto doc = py::str(slow.attr("__doc__")).cast<std::string>();
  if (!signature.is_none()) {
    doc = std::string(name) + signature.cast<std::string>() + "\n--\n\n" + doc;
  }
  // The definition and its docstring live as long as the process: the builtin points to them.
  auto* def =
      new PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(call)),
                      METH_FASTCALL | METH_KEYWORDS, (new std::string(std::move(doc)))->c_str()};
  const auto fast = py::reinterpret_steal<py::object>(
      PyCFunction_NewEx(def, slow.ptr(), m.attr("__name__").ptr()));
  if (!fast) {
    throw py::error_already_set();
  }
  m.attr(name) = fast;
}

}  // namespace

void AddFastPaths(py::module_& m) {
  const py::object winRate = m.attr("WinRate");
  FastReadonly<&arena::WinRateResult::Wins>(winRate, "wins");
  FastReadonly<&arena::WinRateResult::Total>(winRate, "total");
  FastReadonly<&arena::WinRateResult::Rate>(winRate, "rate");
  FastReadonly<&arena::WinRateResult::Lower>(winRate, "lower");
  FastReadonly<&arena::WinRateResult::Upper>(winRate, "upper");
  FastFields<mapelites::Cell>(m.attr("Cell"));
  FastFields<mapelites::Placement>(m.attr("Placement"));
  FastFields<mapelites::ArchiveStats>(m.attr("ArchiveStats"));
  FastReadonly<&Nash::value>(m.attr("Nash"), "value");
  FrontFunction(m, "win_rate", &FastWinRate);
}

}  // namespace qelt_python
