#include "values.hpp"

#include "convert.hpp"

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
  return {array.data(), array.data() + array.size()};
}

py::tuple StateTuple(py::handle state, const char* cls, std::size_t size) {
  if (!py::isinstance<py::tuple>(state) || py::len(state) != size) {
    throw py::type_error(std::string(cls) + ": cannot unpickle this state (want a tuple of " +
                         std::to_string(size) + " items)");
  }
  return py::reinterpret_borrow<py::tuple>(state);
}

}  // namespace qelt_python
