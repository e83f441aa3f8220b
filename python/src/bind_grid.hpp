// The parts of Grid's binding that its files share (bind_grid.cpp, bind_grid_reads.cpp).
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <span>

#include "mapelites/grid.hpp"
#include "values.hpp"

namespace qelt_python {

namespace py = pybind11;

// ValueError naming the refused descriptor of (a, e, x, f), if the grid refuses one.
void RequireAccepted(const mapelites::Grid& g, const std::array<double, 4>& v, const char* what);

// `obj` as a float64 array of shape (N, 4), or ValueError / TypeError naming `what`.
Float64Array BehaviourRows(py::handle obj, const char* what);

// A read-only view of a C-contiguous array's values, without a copy.
template <class T>
std::span<const T> View(const py::array_t<T, py::array::c_style>& a) {
  return {a.data(), static_cast<std::size_t>(a.size())};
}

// The calls that read the archive (bind_grid_reads.cpp): stats, best_elite, sample_elites,
// get_many, get, behavior_to_cell, elites, to_arrays and heatmap_array.
void DefReads(py::class_<mapelites::Grid>& grid, const py::object& eliteArrays,
              const py::object& cellArrays, const py::object& elite);

}  // namespace qelt_python
