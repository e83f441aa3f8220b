/*
 * Checks and re-solves a candidate equilibrium of a zero-sum game whose m x n payoffs lie
 * row-major in a. Measure scores a pair of mixes by the best pure replies against each, so its gap
 * closes only at an equilibrium. SolveOnSupport finds the mixes that make every row and column of
 * a square support pay alike. Both ask poll between steps, and poll throws StopRequested when the
 * caller asks to stop.
 */
#include "league/support_solve.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "league/dense_lu.hpp"
#include "league/kernels.hpp"

namespace league::simplex {

Candidate Measure(const std::vector<double>& a, Index m, Index n, std::vector<double> x,
                  std::vector<double> y, const Poll& poll) {
  normalise(x);
  normalise(y);
  // colPayoff accumulates xᵀ·A; upper is the best row's payoff against y, and together they
  // bracket the value.
  std::vector<long double> colPayoff(n, 0.0L);
  long double upper = -std::numeric_limits<long double>::infinity();
  long double value = 0;
  for (Index i = 0; i < m; ++i) {
    if (i % 256 == 0) {
      poll();
    }
    const double* r = a.data() + i * n;
    long double s = 0;
    for (Index j = 0; j < n; ++j) {
      s += static_cast<long double>(r[j]) * y[j];
    }
    upper = std::max(upper, s);
    value += s * x[i];
    if (x[i] != 0.0) {
      const long double xi = x[i];
      for (Index j = 0; j < n; ++j) {
        colPayoff[j] += xi * r[j];
      }
    }
  }
  // For matching pennies with x = y = (1/2, 1/2), every row and column pays 0, so the value is 0
  // and the gap is 0.
  const long double lower = *std::min_element(colPayoff.begin(), colPayoff.end());
  Candidate c{std::move(x), std::move(y),
              static_cast<double>(std::clamp(value, std::min(lower, upper), upper)),
              static_cast<double>(std::max(0.0L, upper - lower))};
  return c;
}

std::optional<std::pair<std::vector<double>, std::vector<double>>> SolveOnSupport(
    const std::vector<double>& a, Index m, Index n, const std::vector<Index>& rows,
    const std::vector<Index>& cols, const Poll& poll) {
  const Index k = rows.size();
  // The system is bordered: a -1 column after the k support columns and a final row of k ones,
  // with 0 in the corner.
  const Index size = k + 1;
  const Index stride = paddedLength(size);
  std::vector<double> lu(size * stride, 0.0);
  for (Index r = 0; r < k; ++r) {
    const double* src = a.data() + rows[r] * n;
    for (Index c = 0; c < k; ++c) {
      lu[r * stride + c] = src[cols[c]];
    }
    lu[r * stride + k] = -1.0;
  }
  for (Index c = 0; c < k; ++c) {
    lu[k * stride + c] = 1.0;
  }
  // The factorisation overwrites lu, so the unfactorised copy is kept for the residuals.
  const std::vector<double> original = lu;
  std::vector<Index> perm;
  if (!dense::FactoriseLu(lu, size, stride, perm, poll)) {
    return std::nullopt;
  }
  const auto solve = [&](const std::vector<double>& b) {
    return dense::SolveLu(lu, size, stride, perm, b);
  };
  const auto solveTransposed = [&](const std::vector<double>& b) {
    return dense::SolveLuTransposed(lu, size, stride, perm, b);
  };
  // b - M·z (or b - Mᵀ·z) in long double, rounded once per entry.
  const auto residual = [&](const std::vector<double>& b, const std::vector<double>& z,
                            bool transposed) {
    std::vector<double> res(size, 0.0);
    for (Index r = 0; r < size; ++r) {
      long double s = b[r];
      for (Index c = 0; c < size; ++c) {
        const double e = transposed ? original[c * stride + r] : original[r * stride + c];
        s -= static_cast<long double>(e) * z[c];
      }
      res[r] = static_cast<double>(s);
    }
    return res;
  };
  std::vector<double> unit(size, 0.0);
  unit[k] = 1.0;
  // z = (y, v) solves A_IJ·y - v·1 = 0 with y summing to 1. For A = [[1,-1],[-1,1]], this gives y
  // = (1/2, 1/2) and v = 0.
  std::vector<double> z = solve(unit);
  const std::vector<double> dz = solve(residual(unit, z, false));
  poll();
  std::vector<double> minusUnit(size, 0.0);
  minusUnit[k] = -1.0;
  // Solving with the transpose and -1 in the border gives t = (x, -v), so xᵀ·A_IJ = v·1ᵀ and x
  // sums to 1.
  std::vector<double> t = solveTransposed(minusUnit);
  const std::vector<double> dt = solveTransposed(residual(minusUnit, t, true));
  std::vector<double> x(m, 0.0);
  std::vector<double> y(n, 0.0);
  for (Index c = 0; c < k; ++c) {
    // Each mix takes one refinement step, and weights rounded below 0 become 0.
    y[cols[c]] = std::max(0.0, z[c] + dz[c]);
    x[rows[c]] = std::max(0.0, t[c] + dt[c]);
  }
  const auto positive = [](const std::vector<double>& v) {
    return std::any_of(v.begin(), v.end(), [](double e) { return e > 0.0; });
  };
  // If either mix has no positive weight left, the support gives no answer.
  if (!positive(x) || !positive(y)) {
    return std::nullopt;
  }
  return std::make_pair(std::move(x), std::move(y));
}

}  // namespace league::simplex
