// The checks and the final solve of a candidate equilibrium of the zero-sum solver: its gap
// measured in extended precision, and the equilibrium solved again on a basis's support.
// Internal to the league library.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "league/stop.hpp"

namespace league::simplex {

using Index = std::size_t;

// A candidate equilibrium: the mixes, the value xᵀ·A·y and the gap, both measured in
// extended precision.
struct Candidate {
  std::vector<double> x, y;
  double value = 0, gap = std::numeric_limits<double>::infinity();
};

// Scales `x` and `y` to sum 1 (each has a positive sum) and measures the pair on `a`: the
// value, kept within the two bounds it lies between in exact arithmetic, and the gap, both
// from sums in long double (64-bit significands), rounded once.
Candidate Measure(const std::vector<double>& a, Index m, Index n, std::vector<double> x,
                  std::vector<double> y, const Poll& poll);

// The equilibrium of the game restricted to `rows` x `cols` (equally many) that makes every
// one of those rows and columns pay the same value: A_IJ·y = v·1, xᵀ·A_IJ = v·1ᵀ, both
// summing to 1, solved by one LU factorisation of the bordered matrix and its transpose,
// each with one step of iterative refinement on a residual computed in long double. Empty
// when that matrix is singular.
std::optional<std::pair<std::vector<double>, std::vector<double>>> SolveOnSupport(
    const std::vector<double>& a, Index m, Index n, const std::vector<Index>& rows,
    const std::vector<Index>& cols, const Poll& poll);

}  // namespace league::simplex
