// Value types and helpers that more than one area's bindings share: the owned Nash result,
// the reprs of doubles and keys, pickling of plain records as tuples, and the check that
// every bound object was constructed before C++ reads it.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <typeinfo>
#include <vector>

#include "arena/arena.hpp"
#include "arena/gate.hpp"
#include "arena/psro.hpp"
#include "arena/winrate.hpp"
#include "convert.hpp"
#include "league/payoff_table.hpp"
#include "mapelites/grid.hpp"
#include "prng/generator.hpp"

namespace qelt_python {

namespace py = pybind11;

// A Nash result that owns its arrays: the mix and a copy of the win rates it was computed
// from (the C++ result views the caller's list, which Python may free).
struct Nash {
  double value = 0;
  py::array_t<double> mix;
  py::array_t<double> winRates;
};

// The owned form of `r`: read-only copies of its mix and win rates.
Nash ToNash(const arena::NashResult& r);

// Python's repr of a double: the shortest text that reads back as the same double.
std::string ReprFloat(double v);

// A niche's four bins as a Python tuple (x, y, z, w).
py::tuple KeyTuple(const mapelites::CellKey& key);

// The elements of a 1-D sequence of numbers `obj` (see ToFloat64Array); ValueError naming
// `what` for any other shape.
std::vector<double> ToDoubles(py::handle obj, const char* what);

// A new tuple type with named fields (collections.namedtuple `name` of `fields`, with
// `doc`), added to `m`: the results of the batch calls, which unpack as plain tuples do
// (`status, value = grid.add(...)`) and read by name (`result.status`), compare and pickle
// as tuples. Call it with the fields' values to make one.
py::object NamedTupleType(py::module_& m, const char* name,
                          std::initializer_list<const char*> fields, const char* doc);

// The state tuple of a pickled record, checked: TypeError naming the class unless `state`
// is a tuple of `size` items.
py::tuple StateTuple(py::handle state, const char* cls, std::size_t size);

// A property of `cls` for the field `field`, read as pybind11 casts it and set through
// `convert(value, "Class.name")`, so that a value of the wrong kind is refused naming the
// property (pybind11's own setter would name none).
template <class Class, class Field, class Convert>
void ConvertedField(py::class_<Class>& cls, const char* name, Field Class::*field,
                    const Convert& convert, const char* doc = "") {
  const std::string what =
      py::str(cls.attr("__name__")).cast<std::string>() + "." + std::string(name);
  cls.def_property(
      name, [field](const Class& c) { return c.*field; },
      [field, what, convert](Class& c, py::handle v) { c.*field = convert(v, what); }, doc);
}

// The conversions ConvertedField most fields take: a str, an int64 count, a double.
inline std::string TextField(py::handle v, const std::string& what) {
  return ToText(v, what.c_str());
}
inline std::int64_t CountField(py::handle v, const std::string& what) {
  return ToInt64(v, what.c_str());
}
inline double NumberField(py::handle v, const std::string& what) {
  return ToDouble(v, what.c_str());
}

// copy.copy (`memo` None) or copy.deepcopy of `self`, a T or an object of a Python subclass
// of T: an object of the same class, equal to it. A T is copied by its C++ copy; a subclass's
// object is made by its class's __new__ and given the state (__setstate__ of __getstate__,
// as unpickling does), and its instance dict comes along (copied deeply for deepcopy).
template <class T>
py::object CopyOf(py::handle self, py::handle memo) {
  const T& value = self.cast<const T&>();
  const py::handle cls = py::type::handle_of(self);
  if (cls.is(py::type::of<T>())) {
    return py::cast(T(value));
  }
  py::object out = cls.attr("__new__")(cls);
  out.attr("__setstate__")(self.attr("__getstate__")());
  if (py::hasattr(self, "__dict__")) {
    py::object members = self.attr("__dict__");
    if (!memo.is_none()) {
      memo[py::int_(reinterpret_cast<std::uintptr_t>(self.ptr()))] = out;
      members = py::module_::import("copy").attr("deepcopy")(members, memo);
    }
    out.attr("__dict__").attr("update")(members);
  }
  return out;
}

// __copy__ and __deepcopy__ of `cls` by CopyOf.
template <class T>
void DefCopies(py::class_<T>& cls) {
  cls.def("__copy__", [](py::handle self) { return CopyOf<T>(self, py::none()); })
      .def(
          "__deepcopy__", [](py::handle self, py::handle memo) { return CopyOf<T>(self, memo); },
          py::arg("memo"));
}

}  // namespace qelt_python

namespace qelt_python {

// TypeError unless `obj`, when it is an instance of the class bound to `type`, holds a C++
// object (its own, constructed, or one it refers to). An object made by Cls.__new__(Cls) without
// __init__ (or with an
// __init__ that never reached the C++ constructor) holds none; pybind11 would hand C++
// uninitialised memory in its place.
void RequireConstructed(py::handle obj, const std::type_info& type);

// The caster of a bound class T that checks RequireConstructed before every conversion of
// a Python object to T (self of a method or property, an argument, an element of a list).
template <class T>
class ConstructedCaster : public py::detail::type_caster_base<T> {
 public:
  bool load(py::handle src, bool convert) {
    if (src) {
      RequireConstructed(src, typeid(T));
    }
    return py::detail::type_caster_base<T>::load(src, convert);
  }
};

}  // namespace qelt_python

// Makes every conversion to the bound class T check that the object was constructed (see
// ConstructedCaster). At global scope, after T's definition and before any binding of T in
// every translation unit that converts to T: the library's classes are declared here, the
// bindings' own structs beside their definitions.
#define QELT_PYTHON_CONSTRUCTED(T)                                      \
  namespace pybind11::detail {                                          \
  template <>                                                           \
  class type_caster<T> : public ::qelt_python::ConstructedCaster<T> {}; \
  }  // namespace pybind11::detail

QELT_PYTHON_CONSTRUCTED(arena::WinRateResult)
QELT_PYTHON_CONSTRUCTED(arena::MatchOutcome)
QELT_PYTHON_CONSTRUCTED(arena::Result)
QELT_PYTHON_CONSTRUCTED(arena::GateConfig)
QELT_PYTHON_CONSTRUCTED(arena::BotRecord)
QELT_PYTHON_CONSTRUCTED(mapelites::Cell)
QELT_PYTHON_CONSTRUCTED(mapelites::Placement)
QELT_PYTHON_CONSTRUCTED(mapelites::ArchiveStats)
QELT_PYTHON_CONSTRUCTED(mapelites::Grid)
QELT_PYTHON_CONSTRUCTED(prng::Generator)
QELT_PYTHON_CONSTRUCTED(league::PayoffTable)
QELT_PYTHON_CONSTRUCTED(qelt_python::Nash)
