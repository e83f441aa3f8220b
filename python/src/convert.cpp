#include "convert.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

namespace qelt_python {
namespace {

std::string TypeName(py::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

[[noreturn]] void ThrowType(const char* what, const char* want, py::handle obj) {
  throw py::type_error(std::string(what) + " must be " + want + ", not " + TypeName(obj));
}

// An exact Python int for `obj`: its __index__, or TypeError.
py::object IndexOf(py::handle obj, const char* what) {
  if (PyBool_Check(obj.ptr()) || PyFloat_Check(obj.ptr()) || !PyIndex_Check(obj.ptr())) {
    ThrowType(what, "an integer", obj);
  }
  PyObject* index = PyNumber_Index(obj.ptr());
  if (index == nullptr) {
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(index);
}

[[noreturn]] void ThrowRange(const char* what, py::handle value, const char* range) {
  const std::string message = std::string(what) + " = " + py::repr(value).cast<std::string>() +
                              " is outside the " + range + " range";
  PyErr_SetString(PyExc_OverflowError, message.c_str());
  throw py::error_already_set();
}

// `obj` as a numpy array (numpy.asarray) whose dtype's kind is one of `kinds`, or TypeError
// naming `want`.
py::array ArrayOfKind(py::handle obj, const char* what, const char* want, std::string_view kinds) {
  py::array array = py::array::ensure(obj);
  if (!array) {
    ThrowType(what, want, obj);
  }
  if (kinds.find(array.dtype().kind()) == std::string_view::npos) {
    throw py::type_error(std::string(what) + " must be " + want + ", not an array of " +
                         py::str(array.dtype()).cast<std::string>());
  }
  return array;
}

// `array` as a C-contiguous native array of T: itself when it is one, else a converted copy.
template <class T>
py::array_t<T, py::array::c_style> Native(const py::array& array) {
  auto result = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(array);
  if (!result) {
    throw py::error_already_set();
  }
  return result;
}

}  // namespace

std::int64_t ToInt64(py::handle obj, const char* what) {
  const py::object index = IndexOf(obj, what);
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (overflow != 0) {
    ThrowRange(what, index, "int64");
  }
  if (value == -1 && PyErr_Occurred() != nullptr) {
    throw py::error_already_set();
  }
  return value;
}

std::uint64_t ToUInt64(py::handle obj, const char* what) {
  const py::object index = IndexOf(obj, what);
  if (PyObject_RichCompareBool(index.ptr(), py::int_(0).ptr(), Py_LT) == 1) {
    ThrowRange(what, index, "uint64");
  }
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.ptr());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
    PyErr_Clear();
    ThrowRange(what, index, "uint64");
  }
  return value;
}

double ToDouble(py::handle obj, const char* what) {
  PyObject* o = obj.ptr();
  const PyNumberMethods* number = Py_TYPE(o)->tp_as_number;
  const bool numeric =
      PyFloat_Check(o) || PyIndex_Check(o) || (number != nullptr && number->nb_float != nullptr);
  if (PyBool_Check(o) || !numeric) {
    ThrowType(what, "a number", obj);
  }
  const double value = PyFloat_AsDouble(o);
  if (value == -1.0 && PyErr_Occurred() != nullptr) {
    if (PyErr_ExceptionMatches(PyExc_OverflowError) != 0) {
      PyErr_Clear();
      ThrowRange(what, obj, "float64");
    }
    throw py::error_already_set();
  }
  return value;
}

Int64Array ToInt64Array(py::handle obj, const char* what) {
  const py::array array = ArrayOfKind(obj, what, "an array of integers", "iu");
  if (array.dtype().kind() == 'u' && array.dtype().itemsize() == 8) {
    // Only uint64 holds values an int64 cannot: refuse them rather than wrap them around.
    const auto unsignedArray = Native<std::uint64_t>(array);
    const std::uint64_t* data = unsignedArray.data();
    constexpr auto kLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const auto* beyond =
        std::find_if(data, data + unsignedArray.size(), [](std::uint64_t v) { return v > kLimit; });
    if (beyond != data + unsignedArray.size()) {
      ThrowRange(what, py::int_(*beyond), "int64");
    }
  }
  return Native<std::int64_t>(array);
}

Float64Array ToFloat64Array(py::handle obj, const char* what) {
  return Native<double>(ArrayOfKind(obj, what, "an array of numbers", "fiu"));
}

std::string ShapeText(const py::array& array) {
  std::string text = "(";
  for (py::ssize_t d = 0; d < array.ndim(); ++d) {
    text += (d == 0 ? "" : ", ") + std::to_string(array.shape(d));
  }
  return text + (array.ndim() == 1 ? ",)" : ")");
}

void RequireDims(const py::array& array, py::ssize_t ndim, const char* what, const char* shape) {
  if (array.ndim() != ndim) {
    throw py::value_error(std::string(what) + " must have shape " + shape + ", not " +
                          ShapeText(array));
  }
}

py::array_t<double> ReadOnlyCopy(const double* values, std::size_t count) {
  py::array_t<double> array(static_cast<py::ssize_t>(count));
  if (count != 0) {
    std::memcpy(array.mutable_data(), values, count * sizeof(double));
  }
  array.attr("setflags")(py::arg("write") = false);
  return array;
}

}  // namespace qelt_python
