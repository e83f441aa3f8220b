#include "values.hpp"

#include "convert.hpp"

#include <string>
#include <typeinfo>

namespace qelt_python {

Nash ToNash(const arena::NashResult& r) {
  return Nash{r.NashValue, ReadOnlyCopy(r.OpponentMix.data(), r.OpponentMix.size()),
              ReadOnlyCopy(r.WinRatePerOpponent.data(), r.WinRatePerOpponent.size())};
}

std::string ReprFloat(double v) { return py::repr(py::float_(v)).cast<std::string>(); }

py::tuple KeyTuple(const mapelites::CellKey& key) {
  return py::make_tuple(key[0], key[1], key[2], key[3]);
}

std::vector<double> ToDoubles(py::handle obj, const char* what) {
  const Float64Array array = ToFloat64Array(obj, what);
  RequireDims(array, 1, what, "(N,)");
  RequireMemory(what, static_cast<std::uint64_t>(array.size()), sizeof(double));
  return {array.data(), array.data() + array.size()};
}

py::object NamedTupleType(py::module_& m, const char* name,
                          std::initializer_list<const char*> fields, const char* doc) {
  py::list names;
  for (const char* field : fields) {
    names.append(field);
  }
  py::object type = py::module_::import("collections")
                        .attr("namedtuple")(name, names, py::arg("module") = m.attr("__name__"));
  type.attr("__doc__") = doc;
  m.add_object(name, type);
  return type;
}

py::tuple StateTuple(py::handle state, const char* cls, std::size_t size) {
  if (!py::isinstance<py::tuple>(state) || py::len(state) != size) {
    throw py::type_error(std::string(cls) + ": cannot unpickle this state (want a tuple of " +
                         std::to_string(size) + " items)");
  }
  return py::reinterpret_borrow<py::tuple>(state);
}

void RequireConstructed(py::handle obj, const std::type_info& type) {
  const py::detail::type_info* info = py::detail::get_type_info(type);
  if (info == nullptr || !PyObject_TypeCheck(obj.ptr(), info->type)) {
    return;  // not this class: the caster refuses it as it would any other object
  }
  auto* instance = reinterpret_cast<py::detail::instance*>(obj.ptr());
  const py::detail::value_and_holder v = instance->get_value_and_holder(info, false);
  // An object pybind11 made holds a registered value: its own (constructed) or one it refers
  // to (a field returned by reference, whose holder is never constructed). Only __new__
  // without __init__ leaves an instance unregistered.
  if (v.inst != nullptr && !v.instance_registered()) {
    const auto name =
        py::handle(reinterpret_cast<PyObject*>(info->type)).attr("__name__").cast<std::string>();
    throw py::type_error("this " + name + " was made by " + name +
                         ".__new__ without __init__ and holds nothing to use");
  }
}

}  // namespace qelt_python
