// What every class of the module does alike, added once all are registered: construction
// only through the class's own constructor, pickling by every protocol, and equality.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <bit>
#include <cstdint>
#include <string>

#include "bindings.hpp"

namespace qelt_python {
namespace {

namespace py = pybind11;

// Whether the binding of `cls` defines `name` itself (a slot wrapper that pybind11's base
// put in the class's dict, as for __init__, is not the binding's).
bool Defines(const py::handle& cls, const char* name) {
  const py::object members = cls.attr("__dict__");  // the class's own mappingproxy
  if (!members.contains(name)) {
    return false;
  }
  return !PyObject_TypeCheck(members[name].ptr(), &PyWrapperDescr_Type);
}

std::string NameOf(const py::handle& cls) { return cls.attr("__name__").cast<std::string>(); }

// Whether two states (the tuples __getstate__ gives) hold the same value: doubles by their
// bits (a NaN equals itself, -0.0 differs from 0.0), arrays by dtype, shape and bytes,
// sequences and dicts item by item, anything else by its own ==.
bool SameState(const py::handle& a, const py::handle& b) {
  if (PyFloat_CheckExact(a.ptr()) && PyFloat_CheckExact(b.ptr())) {
    return std::bit_cast<std::uint64_t>(PyFloat_AS_DOUBLE(a.ptr())) ==
           std::bit_cast<std::uint64_t>(PyFloat_AS_DOUBLE(b.ptr()));
  }
  if (py::isinstance<py::array>(a) && py::isinstance<py::array>(b)) {
    const auto x = py::reinterpret_borrow<py::array>(a);
    const auto y = py::reinterpret_borrow<py::array>(b);
    return x.dtype().equal(y.dtype()) && x.attr("shape").equal(y.attr("shape")) &&
           x.attr("tobytes")().equal(y.attr("tobytes")());
  }
  const bool tuples = PyTuple_CheckExact(a.ptr()) && PyTuple_CheckExact(b.ptr());
  const bool lists = PyList_CheckExact(a.ptr()) && PyList_CheckExact(b.ptr());
  if (tuples || lists) {
    const auto x = py::reinterpret_borrow<py::sequence>(a);
    const auto y = py::reinterpret_borrow<py::sequence>(b);
    if (x.size() != y.size()) {
      return false;
    }
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!SameState(x[i], y[i])) {
        return false;
      }
    }
    return true;
  }
  if (PyDict_CheckExact(a.ptr()) && PyDict_CheckExact(b.ptr())) {
    const auto x = py::reinterpret_borrow<py::dict>(a);
    const auto y = py::reinterpret_borrow<py::dict>(b);
    if (x.size() != y.size()) {
      return false;
    }
    for (const auto& [key, value] : x) {
      if (!y.contains(key) || !SameState(value, y[key])) {
        return false;
      }
    }
    return true;
  }
  return a.equal(b);
}

py::object NotImplemented() { return py::reinterpret_borrow<py::object>(Py_NotImplemented); }

// A class that the module's calls make but Python cannot (a result): its __init__ refuses
// every call, saying so, where pybind11's would say "No constructor defined!".
void RefuseConstruction(py::object& cls) {
  const std::string name = NameOf(cls);
  cls.attr("__init__") = py::cpp_function(
      [name](const py::handle& /*self*/, const py::args& /*args*/, const py::kwargs& /*kwargs*/) {
        throw py::type_error(name + " objects are made by the module's calls, not by " + name +
                             "()");
      },
      py::name("__init__"), py::is_method(cls));
}

// __reduce__ for every protocol: (copyreg.__newobj__, (cls,), state), which pickle and
// copy both rebuild by cls.__new__(cls) and __setstate__(state). pybind11's own path for
// protocols 0 and 1 (copyreg._reduce_ex) ends the process; a class without a state raises
// TypeError instead.
void AddReduce(py::object& cls) {
  const std::string name = NameOf(cls);
  if (!Defines(cls, "__getstate__")) {
    cls.attr("__reduce__") = py::cpp_function(
        [name](const py::handle& /*self*/) -> py::object {
          throw py::type_error("cannot pickle '" + name + "' object");
        },
        py::name("__reduce__"), py::is_method(cls));
    return;
  }
  const py::object newobj = py::module_::import("copyreg").attr("__newobj__");
  cls.attr("__reduce__") = py::cpp_function(
      [newobj](const py::handle& self) {
        return py::make_tuple(newobj, py::make_tuple(py::type::handle_of(self)),
                              self.attr("__getstate__")());
      },
      py::name("__reduce__"), py::is_method(cls));
}

// == on every value type: a class with a state and no == of its own compares states
// (SameState); a class whose == takes only its own kind answers NotImplemented to any other
// object, so that `cell == 3` is False rather than a TypeError. No hash unless the class
// defines one (the value types are mutable or hold arrays).
void AddEquality(py::object& cls) {
  if (!Defines(cls, "__eq__")) {
    if (!Defines(cls, "__getstate__")) {
      return;  // identity, as object's
    }
    cls.attr("__eq__") = py::cpp_function(
        [](const py::handle& self, const py::handle& other) -> py::object {
          if (!py::type::handle_of(self).is(py::type::handle_of(other))) {
            return NotImplemented();
          }
          return py::bool_(SameState(self.attr("__getstate__")(), other.attr("__getstate__")()));
        },
        py::name("__eq__"), py::is_method(cls));
  } else {
    const py::object existing = cls.attr("__eq__");
    cls.attr("__eq__") = py::cpp_function(
        [](const py::handle& /*self*/, const py::handle& /*other*/) { return NotImplemented(); },
        py::name("__eq__"), py::is_method(cls), py::sibling(existing));
  }
  if (!Defines(cls, "__hash__")) {
    cls.attr("__hash__") = py::none();
  }
}

}  // namespace

void FinishClasses(py::module_& m) {
  for (const auto& [key, value] : py::reinterpret_borrow<py::dict>(m.attr("__dict__"))) {
    if (!PyType_Check(value.ptr()) ||
        py::detail::get_type_info(reinterpret_cast<PyTypeObject*>(value.ptr())) == nullptr) {
      continue;  // not a bound class
    }
    auto cls = py::reinterpret_borrow<py::object>(value);
    if (!Defines(cls, "__init__")) {
      RefuseConstruction(cls);
    }
    if (!Defines(cls, "__reduce__")) {
      AddReduce(cls);
    }
    AddEquality(cls);
  }
}

}  // namespace qelt_python
