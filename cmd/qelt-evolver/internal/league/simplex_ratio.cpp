// The ratio tests: which row leaves in the primal simplex (Harris's two passes, Bland's rule)
// and which column enters in the dual simplex.

#include "league/simplex.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <optional>

namespace league::simplex {

// The first pass finds the smallest ratio with each right-hand side relaxed by kFeasibility. The
// second pass takes, among rows whose unrelaxed ratio stays within that limit, the largest entry
// (the first such row on ties), so it pivots on a steadier element. Returns empty when no entry
// exceeds pivotTolerance_.
std::optional<Index> Simplex::harrisRow() const {
  double limit = std::numeric_limits<double>::infinity();
  for (Index i = 0; i < m_; ++i) {
    const double a = column_[i];
    if (a > pivotTolerance_) {
      limit = std::min(limit, (rhs_[i] + kFeasibility) / a);
    }
  }
  std::optional<Index> best;
  for (Index i = 0; i < m_; ++i) {
    const double a = column_[i];
    if (a > pivotTolerance_ && rhs_[i] / a <= limit && (!best || a > column_[*best])) {
      best = i;
    }
  }
  return best;
}

// Takes the strict minimum ratio and breaks ties by the smaller variable in rowVar_, as Bland's
// rule needs.
std::optional<Index> Simplex::blandRow() const {
  std::optional<Index> best;
  double bestRatio = 0;
  for (Index i = 0; i < m_; ++i) {
    const double a = column_[i];
    if (a > pivotTolerance_) {
      const double ratio = rhs_[i] / a;
      if (!best || ratio < bestRatio || (ratio == bestRatio && rowVar_[i] < rowVar_[*best])) {
        best = i;
        bestRatio = ratio;
      }
    }
  }
  return best;
}

// Uses the same two passes on the leaving row's entries below -pivotTolerance_, with reduced costs
// clamped at 0 and relaxed by kOptimality. It picks the most negative entry.
std::optional<Index> Simplex::dualColumn(const double* leaving) const {
  const double* objective = objWork_.data();
  double limit = std::numeric_limits<double>::infinity();
  for (Index j = 0; j < n_; ++j) {
    if (leaving[j] < -pivotTolerance_) {
      limit = std::min(limit, (std::max(0.0, objective[j]) + kOptimality) / -leaving[j]);
    }
  }
  std::optional<Index> q;
  for (Index j = 0; j < n_; ++j) {
    if (leaving[j] < -pivotTolerance_ && std::max(0.0, objective[j]) / -leaving[j] <= limit &&
        (!q || leaving[j] < leaving[*q])) {
      q = j;
    }
  }
  return q;
}

}  // namespace league::simplex
