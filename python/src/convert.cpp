#include "convert.hpp"

// First, so that every conversion to a bound class here (the generator of ToGenerator)
// checks that the object was constructed, as in every other file of the module.
#include "values.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

namespace qelt_python {
namespace {

// The call whose arguments this thread converts, as CallScope set it.
thread_local const char* tCall = nullptr;

std::string TypeName(py::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

[[noreturn]] void ThrowType(const char* what, const char* want, py::handle obj) {
  throw py::type_error(Label(what) + " must be " + want + ", not " + TypeName(obj));
}

// An exact Python int for `obj`: its __index__, or TypeError.
py::object IndexOf(py::handle obj, const char* what) {
  if (PyBool_Check(obj.ptr()) || PyFloat_Check(obj.ptr()) || !PyIndex_Check(obj.ptr())) {
    ThrowType(what, "an integer", obj);
  }
  PyObject* index = PyNumber_Index(obj.ptr());
  if (index == nullptr) {
    // An object whose __index__ refuses (a numpy array of other than one integer): named.
    if (PyErr_ExceptionMatches(PyExc_TypeError) != 0) {
      PyErr_Clear();
      ThrowType(what, "an integer", obj);
    }
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(index);
}

[[noreturn]] void ThrowRange(const char* what, py::handle value, const char* range) {
  const std::string message = Label(what) + " = " + py::repr(value).cast<std::string>() +
                              " is outside the " + range + " range";
  PyErr_SetString(PyExc_OverflowError, message.c_str());
  throw py::error_already_set();
}

[[noreturn]] void ThrowMemory(const std::string& message) {
  PyErr_SetString(PyExc_MemoryError, message.c_str());
  throw py::error_already_set();
}

// `bytes` in GiB with one decimal, as the memory errors print sizes.
std::string GiB(long double bytes) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1Lf GiB", bytes / (1024.0L * 1024.0L * 1024.0L));
  return text;
}

// The Python error numpy left when it could not make an array, raised again with `what`
// in front: MemoryError stays MemoryError, TypeError and ValueError (an object numpy cannot
// convert, a ragged list) become TypeError naming `want`, anything else (KeyboardInterrupt
// from a long conversion, an error of the caller's own __array__) propagates unchanged.
[[noreturn]] void RethrowArrayError(const char* what, const char* want, py::handle obj) {
  py::error_already_set error;
  if (error.matches(PyExc_MemoryError)) {
    ThrowMemory(Label(what) + ": " + py::str(error.value()).cast<std::string>());
  }
  if (error.matches(PyExc_TypeError) || error.matches(PyExc_ValueError)) {
    ThrowType(what, want, obj);
  }
  error.restore();
  throw py::error_already_set();
}

// `obj` as a numpy array (numpy.asarray) whose dtype's kind is one of `kinds`, or TypeError
// naming `want`.
py::array ArrayOfKind(py::handle obj, const char* what, const char* want, std::string_view kinds) {
  py::array array;
  if (py::isinstance<py::array>(obj)) {
    array = py::reinterpret_borrow<py::array>(obj);
  } else {
    // An empty list (or nested empty lists) holds no value, so has no dtype of its own:
    // numpy's float64 for it is no reason to refuse it as an array of another kind.
    // A sequence's length is a floor of the elements numpy would allocate for it (before
    // it reads one): a huge one (range(10**15)) is refused by size, naming `what`.
    if (PySequence_Check(obj.ptr()) != 0 && PyUnicode_Check(obj.ptr()) == 0 &&
        PyBytes_Check(obj.ptr()) == 0) {
      const Py_ssize_t length = PySequence_Size(obj.ptr());
      if (length < 0) {
        PyErr_Clear();  // no length: numpy decides what the object is
      } else {
        RequireMemory(what, static_cast<std::uint64_t>(length), sizeof(double));
      }
    }
    // numpy.asarray, with the error kept (py::array::ensure would clear it).
    PyObject* made =
        py::detail::npy_api::get().PyArray_FromAny_(obj.ptr(), nullptr, 0, 0, 0, nullptr);
    if (made == nullptr) {
      RethrowArrayError(what, want, obj);
    }
    array = py::reinterpret_steal<py::array>(made);
    if (array.size() == 0) {
      return array;
    }
  }
  if (kinds.find(array.dtype().kind()) == std::string_view::npos) {
    throw py::type_error(Label(what) + " must be " + want + ", not an array of " +
                         py::str(array.dtype()).cast<std::string>());
  }
  return array;
}

// `array` as a C-contiguous native array of T: itself when it is one, else a converted copy,
// refused by size (MemoryError naming `what`) before the copy is allocated.
template <class T>
py::array_t<T, py::array::c_style> Native(const py::array& array, const char* what) {
  using Target = py::array_t<T, py::array::c_style | py::array::forcecast>;
  if (Target::check_(array)) {
    return py::reinterpret_borrow<Target>(array);
  }
  RequireMemory(what, static_cast<std::uint64_t>(array.size()), sizeof(T));
  constexpr int kFlags = static_cast<int>(py::detail::npy_api::NPY_ARRAY_ENSUREARRAY_) |
                         static_cast<int>(py::array::c_style) |
                         static_cast<int>(py::array::forcecast);
  PyObject* copy = py::detail::npy_api::get().PyArray_FromAny_(
      array.ptr(), py::dtype::of<T>().release().ptr(), 0, 0, kFlags, nullptr);
  if (copy == nullptr) {
    RethrowArrayError(what, "an array of numbers", array);
  }
  return py::reinterpret_steal<Target>(copy);
}

}  // namespace

std::optional<std::string> Utf8(py::handle str) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str.ptr(), &size);
  if (data == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(data, static_cast<std::size_t>(size));
}

std::string ToText(py::handle obj, const char* what) {
  if (PyUnicode_Check(obj.ptr()) == 0) {
    ThrowType(what, "a str", obj);
  }
  std::optional<std::string> text = Utf8(obj);
  if (!text) {
    throw py::value_error(Label(what) + " must be a str that UTF-8 can encode, not " +
                          py::repr(obj).cast<std::string>() + " (it holds a lone surrogate)");
  }
  return std::move(*text);
}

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
    // An object whose __float__ refuses (a numpy array of more than one element): named.
    if (PyErr_ExceptionMatches(PyExc_TypeError) != 0 ||
        PyErr_ExceptionMatches(PyExc_ValueError) != 0) {
      PyErr_Clear();
      ThrowType(what, "a number", obj);
    }
    throw py::error_already_set();
  }
  return value;
}

Int64Array ToInt64Array(py::handle obj, const char* what) {
  const py::array array = ArrayOfKind(obj, what, "an array of integers", "iu");
  if (array.dtype().kind() == 'u' && array.dtype().itemsize() == 8) {
    // Only uint64 holds values an int64 cannot: refuse them rather than wrap them around.
    const auto unsignedArray = Native<std::uint64_t>(array, what);
    const std::uint64_t* data = unsignedArray.data();
    constexpr auto kLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const auto* beyond =
        std::find_if(data, data + unsignedArray.size(), [](std::uint64_t v) { return v > kLimit; });
    if (beyond != data + unsignedArray.size()) {
      ThrowRange(what, py::int_(*beyond), "int64");
    }
  }
  return Native<std::int64_t>(array, what);
}

Float64Array ToFloat64Array(py::handle obj, const char* what) {
  return Native<double>(ArrayOfKind(obj, what, "an array of numbers", "fiu"), what);
}

Float64Array ToFloat64Rows(py::handle obj, const char* what, py::ssize_t columns) {
  Float64Array array = ToFloat64Array(obj, what);
  if (!py::isinstance<py::array>(obj) && array.size() == 0 && array.ndim() == 1) {
    return Float64Array(std::vector<py::ssize_t>{0, columns});
  }
  return array;
}

std::uint64_t MemoryLimit() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGE_SIZE);
  std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
  if (pages > 0 && pageSize > 0) {
    limit = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
  }
  // Under a limit, what is left of it: the address space or data this process already
  // maps counts against it (/proc/self/statm: total pages, resident, shared, text, lib,
  // data and stack).
  std::uint64_t mapped = 0;
  std::uint64_t data = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    unsigned long long total = 0;
    unsigned long long skip = 0;
    unsigned long long dataPages = 0;
    if (std::fscanf(statm, "%llu %llu %llu %llu %llu %llu", &total, &skip, &skip, &skip, &skip,
                    &dataPages) == 6 &&
        pageSize > 0) {
      mapped = total * static_cast<std::uint64_t>(pageSize);
      data = dataPages * static_cast<std::uint64_t>(pageSize);
    }
    std::fclose(statm);
  }
  for (const auto& [resource, used] :
       {std::pair{RLIMIT_AS, mapped}, std::pair{RLIMIT_DATA, data}}) {
    rlimit r{};
    if (getrlimit(resource, &r) == 0 && r.rlim_cur != RLIM_INFINITY) {
      limit = std::min<std::uint64_t>(limit, r.rlim_cur > used ? r.rlim_cur - used : 0);
    }
  }
  return limit;
}

void RequireMemory(const char* what, std::uint64_t count, std::uint64_t itemBytes) {
  // Small requests are left to the allocator: reading the limits costs system calls.
  constexpr std::uint64_t kAlwaysTried = std::uint64_t{1} << 26;
  const bool wraps =
      itemBytes != 0 && count > std::numeric_limits<std::uint64_t>::max() / itemBytes;
  const std::uint64_t bytes = wraps ? 0 : count * itemBytes;
  if (!wraps && bytes <= kAlwaysTried) {
    return;
  }
  const std::uint64_t limit = MemoryLimit();
  if (!wraps && bytes <= limit) {
    return;
  }
  const long double need = static_cast<long double>(count) * static_cast<long double>(itemBytes);
  ThrowMemory(Label(what) + ": " + std::to_string(count) + " items of " +
              std::to_string(itemBytes) + " bytes need " + GiB(need) + ", more than the " +
              GiB(static_cast<long double>(limit)) + " this process can have");
}

std::string Label(std::string_view arg) {
  if (tCall == nullptr || arg.find("(): ") != std::string_view::npos) {
    return std::string(arg);
  }
  return std::string(tCall).append(": ").append(arg);
}

CallScope::CallScope(const char* call) noexcept : previous_(tCall) { tCall = call; }

CallScope::~CallScope() { tCall = previous_; }

prng::Generator& ToGenerator(py::handle rng, const char* what,
                             std::optional<prng::Generator>& seeded) {
  if (py::isinstance<prng::Generator>(rng)) {
    return rng.cast<prng::Generator&>();
  }
  if (PyIndex_Check(rng.ptr()) && !PyBool_Check(rng.ptr())) {
    seeded.emplace(ToUInt64(rng, what));
    return *seeded;
  }
  std::string message =
      Label(what) + " must be a qelt.Generator or an int seed, not " + TypeName(rng);
  const py::object random = py::module_::import("numpy.random");
  if (py::isinstance(rng, random.attr("Generator")) ||
      py::isinstance(rng, random.attr("RandomState")) ||
      py::isinstance(rng, random.attr("SeedSequence"))) {
    message +=
        " (numpy's generators draw other numbers than the arena's: pass qelt.Generator(seed), "
        "or the seed itself)";
  }
  throw py::type_error(message);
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
    throw py::value_error(Label(what) + " must have shape " + shape + ", not " + ShapeText(array));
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
