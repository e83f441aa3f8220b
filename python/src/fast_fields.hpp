// Read-only fields of the module's value types as CPython getset descriptors, the mechanism
// of the interpreter's own types. A pybind11 property is a Python property whose getter is a
// bound C++ function: each read builds a function call record, looks the C++ type up by its
// type_info (a string hash) and converts through pybind11's casters, about a quarter of a
// microsecond. A getset descriptor checks the instance's type (CPython does that before the
// getter runs) and the getter reads the field and makes the Python value: tens of
// nanoseconds.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <type_traits>

namespace qelt_python {

namespace py = pybind11;

namespace detail_fields {

template <class M>
struct MemberOf;
template <class C, class F>
struct MemberOf<F C::*> {
  using Class = C;
  using Field = F;
};

// The C++ value of `self`, an instance of a registered class C (or of a Python subclass of
// it), or nullptr with TypeError set when its __init__ never ran. The value pointer is set
// once the value is constructed (an owning instance) or referred to (a field returned by
// reference, which constructs no holder), and null before.
template <class C>
const C* ValueOf(PyObject* self) {
  auto* inst = reinterpret_cast<py::detail::instance*>(self);
  if (inst->simple_layout) {
    if (inst->simple_value_holder[0] != nullptr) {
      return static_cast<const C*>(inst->simple_value_holder[0]);
    }
  } else {
    // Several C++ bases (not a layout of this module's classes): pybind11's own lookup.
    const py::detail::value_and_holder vh =
        inst->get_value_and_holder(py::detail::get_type_info(typeid(C)), false);
    if (vh && vh.value_ptr() != nullptr) {
      return static_cast<const C*>(vh.value_ptr());
    }
  }
  PyErr_Format(PyExc_TypeError, "%s object is not initialized (its __init__ was not called)",
               Py_TYPE(self)->tp_name);
  return nullptr;
}

template <class F>
PyObject* ToPython(const F& value) {
  if constexpr (std::is_same_v<F, bool>) {
    return PyBool_FromLong(value ? 1 : 0);
  } else if constexpr (std::is_same_v<F, double>) {
    return PyFloat_FromDouble(value);
  } else if constexpr (std::is_same_v<F, std::int64_t>) {
    return PyLong_FromLongLong(value);
  } else {
    static_assert(std::is_same_v<F, std::string>, "a bool, double, int64 or string field");
    return PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()), nullptr);
  }
}

template <auto Member>
PyObject* Get(PyObject* self, void* /*closure*/) {
  using Traits = MemberOf<decltype(Member)>;
  const typename Traits::Class* value = ValueOf<typename Traits::Class>(self);
  return value == nullptr ? nullptr : ToPython(value->*Member);
}

}  // namespace detail_fields

// Replaces the attribute `name` of `cls`, the registered class of the C++ type that has the
// field `Member` (a bool, double, int64 or std::string), with a read-only getset descriptor
// of that field that keeps the attribute's docstring. `name` must be a string literal (the
// descriptor keeps it). Assigning to the attribute raises AttributeError, as for
// def_readonly.
template <auto Member>
void FastReadonly(py::handle cls, const char* name) {
  using Class = typename detail_fields::MemberOf<decltype(Member)>::Class;
  if (py::detail::get_type_info(reinterpret_cast<PyTypeObject*>(cls.ptr())) !=
      py::detail::get_type_info(typeid(Class))) {
    py::pybind11_fail(std::string("FastReadonly: ") + name + " is not a field of this class");
  }
  // The old docstring, kept alive for the process (the descriptor keeps only its text).
  const py::object oldDoc = cls.attr(name).attr("__doc__");
  const char* doc = PyUnicode_Check(oldDoc.ptr()) != 0 ? PyUnicode_AsUTF8(oldDoc.ptr()) : nullptr;
  oldDoc.inc_ref();
  // One definition per field, alive as long as the process (the descriptor points to it).
  static PyGetSetDef def{name, &detail_fields::Get<Member>, nullptr, doc, nullptr};
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  const py::object descriptor = py::reinterpret_steal<py::object>(PyDescr_NewGetSet(type, &def));
  if (!descriptor) {
    throw py::error_already_set();
  }
  if (PyObject_SetAttrString(cls.ptr(), name, descriptor.ptr()) != 0) {
    throw py::error_already_set();
  }
}

}  // namespace qelt_python
