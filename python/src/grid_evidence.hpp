// The evidence arguments of the grid's calls (bind_grid_evidence.cpp), shared with
// bind_grid.cpp's add and try_place.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "convert.hpp"
#include "mapelites/grid.hpp"
#include "values.hpp"

namespace qelt_python {

namespace py = pybind11;

// The rule of Grid(..., rule=..., confidence=...): None for either keeps its default;
// TypeError / ValueError naming the argument otherwise.
mapelites::RuleOptions RuleArgument(py::handle rule, py::handle confidence);

// A batch's evidence as the library takes it: empty spans for the defaults (every count 1,
// no variance), so that a call without evidence runs today's path. An array argument is
// read in place (no copy); a scalar is spread into a vector of its own. The spans point
// into the owners below, whose buffers a move keeps.
struct EvidenceArrays {
  std::span<const std::int64_t> Counts;
  std::span<const double> Variances;
  Int64Array CountArray;
  Float64Array VarianceArray;
  std::vector<std::int64_t> SpreadCounts;
  std::vector<double> SpreadVariances;
};

// `count` (an int for every row, or an (N,) integer array) and `variance` (None, a number
// for every row, or an (N,) array) for a batch of `n` rows; the errors name the arguments
// of the call being converted (Label). The values themselves are the library's to check.
EvidenceArrays EvidenceArguments(py::handle count, py::handle variance, py::ssize_t n);

// Grid.rule, Grid.confidence, Grid.reevaluate, Grid.reevaluated and ReevaluateResult.
void DefEvidence(py::class_<mapelites::Grid>& grid, py::module_& m);

}  // namespace qelt_python
