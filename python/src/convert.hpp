// Conversion of Python arguments for the module's functions: strict, with errors that name
// the argument. A count is an integer (int, a numpy integer, anything with __index__), never
// a float, a string or a bool; a number is a float or an integer; an array argument is
// anything numpy turns into an array of the right kind, copied only when its layout (order,
// byte order, width) is not already the native contiguous one.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "prng/generator.hpp"

namespace qelt_python {

namespace py = pybind11;

// A C-contiguous native array of int64 or float64.
using Int64Array = py::array_t<std::int64_t, py::array::c_style>;
using Float64Array = py::array_t<double, py::array::c_style>;

// How the errors name the argument `arg` of the call whose arguments are being converted on
// this thread: "win_rate(): wins" for "wins" inside win_rate(). The call's part comes from its
// signature (signatures.cpp sets it around every call of the module's functions and
// methods), so a converter is given the argument's name alone, as its py::arg spells it;
// outside a call, or for a name that already says its call ("GateBatch.reasons.index(): x"),
// `arg` as it is. Every converter below names its argument `what` through this; a message
// about the call as a whole is prefixed the same way (Label(status.Message)).
std::string Label(std::string_view arg);

// While alive, `call` ("record()", "Grid()", "Grid.from_bytes()") is the call whose
// arguments this thread converts (nullptr: none); the one before comes back when it ends,
// so that a call made while converting another (an __index__ in Python) names its own.
class CallScope {
 public:
  explicit CallScope(const char* call) noexcept;
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  const char* previous_;
};

// The value of `obj` as an int64. `what` names the argument in the errors (see Label). TypeError
// for anything that is not an integer (a float, a string, a bool, None); OverflowError for an
// integer outside the int64 range.
std::int64_t ToInt64(py::handle obj, const char* what);

// The value of `obj` as a uint64, for seeds: TypeError as ToInt64, OverflowError outside
// 0 ..< 2**64.
std::uint64_t ToUInt64(py::handle obj, const char* what);

// The UTF-8 bytes of the str `obj`, or nothing when UTF-8 cannot encode it (a lone
// surrogate, as os.fsdecode and the surrogateescape handler leave for undecodable bytes).
// Leaves no Python error set.
std::optional<std::string> Utf8(py::handle str);

// The UTF-8 text of `obj`: TypeError naming `what` unless it is a str, ValueError naming it
// for a str that UTF-8 cannot encode (see Utf8).
std::string ToText(py::handle obj, const char* what);

// The value of `obj` as a double: a float, an integer (rounded to the nearest double) or an
// object with __float__. TypeError for a string, a bool, None and other objects;
// OverflowError for an integer beyond the doubles' range.
double ToDouble(py::handle obj, const char* what);

// `obj` as a C-contiguous native int64 array of any shape: integer arrays of any width and
// byte order convert exactly; TypeError for a float, bool, string or object array (or
// anything numpy cannot make an array of); OverflowError for a uint64 value above the int64
// range. Copies only when `obj` is not already such an array; MemoryError naming `what`
// when that copy cannot be had (see RequireMemory), refused by size before anything is
// allocated (a broadcast view of 10**10 elements is never materialised).
Int64Array ToInt64Array(py::handle obj, const char* what);

// `obj` as a C-contiguous native float64 array of any shape: float and integer arrays
// convert as numpy's astype(float64) does; TypeError for bool, complex, string or object
// arrays. Copies only when `obj` is not already such an array, with ToInt64Array's
// MemoryError.
Float64Array ToFloat64Array(py::handle obj, const char* what);

// The items of the sequence `obj` (a list, a tuple, anything with len and integer indexing,
// but not a str, bytes or a mapping), each converted by `item` as item(element, index):
// TypeError naming `what` for anything else, MemoryError naming it (RequireMemory, for
// `itemBytes` a kept item) before anything is reserved for a length no memory holds.
template <class T, class Convert>
std::vector<T> ToVector(py::handle obj, const char* what, std::uint64_t itemBytes,
                        const Convert& item);

// `obj` as ToFloat64Array makes it, for an argument of one row of `columns` numbers per item
// (shape (N, columns); 0 for a row length the call does not fix): an empty list, or any
// input other than an array that holds no value, is the empty batch, of shape (0, columns).
// The shape is the caller's to check.
Float64Array ToFloat64Rows(py::handle obj, const char* what, py::ssize_t columns);

// The bytes one request may ask for in this process: the smallest of the machine's
// physical memory and what is left under the soft limits on address space (ulimit -v) and
// data. A request above it cannot be had without swapping the machine to a halt or failing
// anyway.
std::uint64_t MemoryLimit();

// MemoryError naming `what` unless `count` items of `itemBytes` bytes each (the product
// taken without wrapping) fit in MemoryLimit(). Called before a call allocates memory
// whose size an argument fixes, so that a refused call allocates nothing.
void RequireMemory(const char* what, std::uint64_t count, std::uint64_t itemBytes);

// The generator a call that draws uses: `rng` itself when it is a qelt.Generator (the draws
// advance its state), or a new generator seeded with `rng`, kept in `seeded`, when `rng` is
// an integer seed in 0 ..< 2**64 (numpy's convention: a seed or a generator). TypeError
// naming `what` for anything else, saying what to pass instead of a numpy generator;
// OverflowError for a seed outside the uint64 range.
prng::Generator& ToGenerator(py::handle rng, const char* what,
                             std::optional<prng::Generator>& seeded);

// ValueError unless `array` has `ndim` dimensions; `shape` names the expected shape in the
// message, as "(N, 4)".
void RequireDims(const py::array& array, py::ssize_t ndim, const char* what, const char* shape);

// The shape of `array` as numpy prints it: "(3,)", "(2, 5)", "()".
std::string ShapeText(const py::array& array);

// A new array of shape (n,) that owns `values`, each converted to Out (an enum to its
// integer, a 0/1 byte to a bool).
template <class Out, class T>
py::array_t<Out> ArrayOf(const std::vector<T>& values) {
  py::array_t<Out> out(static_cast<py::ssize_t>(values.size()));
  Out* data = out.mutable_data();
  for (std::size_t i = 0; i < values.size(); ++i) {
    data[i] = static_cast<Out>(values[i]);
  }
  return out;
}

template <class T, class Convert>
std::vector<T> ToVector(py::handle obj, const char* what, std::uint64_t itemBytes,
                        const Convert& item) {
  PyObject* o = obj.ptr();
  if (PySequence_Check(o) == 0 || PyUnicode_Check(o) != 0 || PyBytes_Check(o) != 0 ||
      PyByteArray_Check(o) != 0 || PyDict_Check(o) != 0) {
    throw py::type_error(Label(what) + " must be a list, not " + Py_TYPE(o)->tp_name);
  }
  const Py_ssize_t size = PySequence_Size(o);
  if (size < 0) {
    if (PyErr_ExceptionMatches(PyExc_TypeError) != 0) {  // no length (a 0-d array)
      PyErr_Clear();
      throw py::type_error(Label(what) + " must be a list, not " + Py_TYPE(o)->tp_name +
                           " without a length");
    }
    throw py::error_already_set();
  }
  RequireMemory(what, static_cast<std::uint64_t>(size), itemBytes);
  std::vector<T> out;
  out.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyObject* element = PySequence_GetItem(o, i);
    if (element == nullptr) {
      throw py::error_already_set();
    }
    const auto owned = py::reinterpret_steal<py::object>(element);
    out.push_back(item(owned, static_cast<std::size_t>(i)));
  }
  return out;
}

// A new float64 array that owns a copy of `values`, read-only.
py::array_t<double> ReadOnlyCopy(const double* values, std::size_t count);

}  // namespace qelt_python
