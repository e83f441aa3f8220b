// The evidence arguments of the grid's calls (bind_grid_evidence.cpp), shared with
// bind_grid.cpp's add and try_place.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mapelites/grid.hpp"
#include "values.hpp"

namespace qelt_python {

namespace py = pybind11;

// The rule of Grid(..., rule=..., confidence=...): None for either keeps its default;
// TypeError / ValueError naming the argument otherwise.
mapelites::RuleOptions RuleArgument(py::handle rule, py::handle confidence);

// A batch's evidence as the library takes it: empty vectors for the defaults (every count
// 1, no variance), so that a call without evidence runs today's path.
struct EvidenceArrays {
  std::vector<std::int64_t> Counts;
  std::vector<double> Variances;
};

// `count` (an int for every row, or an (N,) integer array) and `variance` (None, a number
// for every row, or an (N,) array) for a batch of `n` rows; the errors name `call`'s
// arguments. The values themselves are the library's to check.
EvidenceArrays EvidenceArguments(py::handle count, py::handle variance, py::ssize_t n,
                                 const std::string& call);

// Grid.rule, Grid.confidence, Grid.reevaluate, Grid.reevaluated and ReevaluateResult.
void DefEvidence(py::class_<mapelites::Grid>& grid, py::module_& m);

}  // namespace qelt_python
