// The Python side of a value type's field list (mapelites/fields.hpp): read-only properties,
// the repr, ==, pickling and the `_fields` tuple (which the stub's test compares the stub
// with), all from FieldsOf<T>, so that a new field needs no change here.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "convert.hpp"
#include "fast_fields.hpp"
#include "mapelites/fields.hpp"
#include "values.hpp"

namespace qelt_python {

namespace detail_bind_fields {

template <class F>
std::string ReprValue(const F& v) {
  if constexpr (std::is_same_v<F, double>) {
    return ReprFloat(v);
  } else {
    return std::to_string(v);
  }
}

// `obj` converted strictly to a field of type F; the errors name `what`.
template <class F>
F Convert(py::handle obj, const std::string& what) {
  if constexpr (std::is_same_v<F, double>) {
    return ToDouble(obj, what.c_str());
  } else {
    static_assert(std::is_same_v<F, std::int64_t>, "a field is an int64 or a double");
    return ToInt64(obj, what.c_str());
  }
}

// The fields every value states: those before the first optional one.
template <class T>
std::size_t RequiredFields() {
  std::size_t n = 0;
  bool optional = false;
  mapelites::ForEachField<T>([&](const auto& field) {
    optional = optional || field.Optional;
    n += optional ? 0 : 1;
  });
  return n;
}

// How many leading fields of `v` its repr and pickle state: every field up to the last one
// that is not an optional field at its default.
template <class T>
std::size_t StatedFields(const T& v) {
  std::size_t n = 0;
  std::size_t i = 0;
  mapelites::ForEachField<T>([&](const auto& field) {
    ++i;
    if (!field.Optional || !mapelites::AtDefault(field, v)) {
      n = i;
    }
  });
  return n;
}

}  // namespace detail_bind_fields

// "Name(field=value, ...)": every field up to the last one not at its optional default.
template <class T>
std::string ReprFields(const T& v, const char* name) {
  std::string out = std::string(name) + "(";
  const std::size_t stated = detail_bind_fields::StatedFields(v);
  std::size_t i = 0;
  mapelites::ForEachField<T>([&](const auto& field) {
    if (i < stated) {
      out += (i > 0 ? ", " : "") + std::string(field.Name) + "=" +
             detail_bind_fields::ReprValue(v.*field.Member);
    }
    ++i;
  });
  return out + ")";
}

// The pickle state of `v`: its fields as a tuple, up to the last one not at its optional
// default (so a value that never set an optional field pickles as it did before the field).
template <class T>
py::tuple FieldState(const T& v) {
  const std::size_t stated = detail_bind_fields::StatedFields(v);
  py::tuple out(stated);
  std::size_t i = 0;
  mapelites::ForEachField<T>([&](const auto& field) {
    if (i < stated) {
      out[i] = py::cast(v.*field.Member);
    }
    ++i;
  });
  return out;
}

// The fields of `items` (the leading ones; the rest keep `v`'s values) converted strictly
// into `v`, the errors naming "<what>: <field>".
template <class T>
void SetFields(T& v, const py::tuple& items, const std::string& what) {
  std::size_t i = 0;
  mapelites::ForEachField<T>([&](const auto& field) {
    using F = std::remove_cvref_t<decltype(v.*field.Member)>;
    if (i < items.size()) {
      v.*field.Member = detail_bind_fields::Convert<F>(items[i], what + ": " + field.Name);
    }
    ++i;
  });
}

// The value of a pickle state that FieldState wrote: `start` (the type's other members) with
// the state's fields; TypeError naming `cls` for a state of another shape.
template <class T>
T FromFieldState(py::handle state, const char* cls, T start) {
  const std::size_t required = detail_bind_fields::RequiredFields<T>();
  const std::size_t all = mapelites::kFieldCount<T>;
  if (!py::isinstance<py::tuple>(state) || py::len(state) < required || py::len(state) > all) {
    const std::string want = required == all
                                 ? std::to_string(all)
                                 : std::to_string(required) + " to " + std::to_string(all);
    throw py::type_error(std::string(cls) + ": cannot unpickle this state (want a tuple of " +
                         want + " items)");
  }
  SetFields(start, py::reinterpret_borrow<py::tuple>(state), std::string(cls) + " state");
  return start;
}

// Defines on `cls` a read-only property per field, `_fields` (the names in order), __eq__
// (SameFields: doubles by their bits) and __repr__ (ReprFields). Pickling stays the caller's,
// who knows the type's other members (FieldState, FromFieldState).
template <class T>
void DefFields(py::class_<T>& cls, const char* name) {
  py::tuple names(mapelites::kFieldCount<T>);
  std::size_t i = 0;
  mapelites::ForEachField<T>([&](const auto& field) {
    cls.def_readonly(field.Name, field.Member);
    names[i++] = py::str(field.Name);
  });
  cls.attr("_fields") = names;
  cls.def("__eq__", [](const T& a, const T& b) { return mapelites::SameFields(a, b); });
  cls.def("__repr__", [name](const T& v) { return ReprFields(v, name); });
}

// Replaces every field's property of T's registered class with a fast getter (FastReadonly).
template <class T>
void FastFields(py::handle cls) {
  [&cls]<std::size_t... I>(std::index_sequence<I...>) {
    (FastReadonly<std::get<I>(mapelites::FieldsOf<T>::kList).Member>(
         cls, std::get<I>(mapelites::FieldsOf<T>::kList).Name),
     ...);
  }
  (std::make_index_sequence<mapelites::kFieldCount<T>>{});
}

}  // namespace qelt_python
