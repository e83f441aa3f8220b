// Value types and helpers that more than one area's bindings share: the owned Nash result,
// the reprs of doubles and keys, and pickling of plain records as tuples.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "arena/psro.hpp"
#include "mapelites/grid.hpp"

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

// The state tuple of a pickled record, checked: TypeError naming the class unless `state`
// is a tuple of `size` items.
py::tuple StateTuple(py::handle state, const char* cls, std::size_t size);

}  // namespace qelt_python
