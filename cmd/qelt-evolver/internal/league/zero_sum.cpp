#include "league/zero_sum.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "league/kernels.hpp"

namespace league {
namespace {

using Index = std::size_t;

// Reduced costs above -kOptimality count as optimal: the objective row is O(1) on the
// normalised matrix, and a violation this small moves the gap far below its bound.
constexpr double kOptimality = 1e-12;
// Entries of the entering column at or below this are not pivots: a smaller pivot would
// amplify the tableau's rounding errors beyond what the final solve can repair.
constexpr double kPivot = 1e-9;
// Harris's ratio test lets a basic variable go this far below 0, so that among nearly tied
// rows the largest pivot can be taken.
constexpr double kFeasibility = 1e-12;
// Consecutive pivots that do not raise the objective before Bland's rule takes over. Runs
// this long are rare (games of small integers have them; random games of doubles next to
// never) and short under Bland's rule, which ends every run that exact arithmetic would.
constexpr int kStallPivots = 8;

// The simplex method on max 1ᵀu subject to B·u + s = 1, u, s >= 0, as a condensed tableau:
// one row per basic variable (m rows) and the objective row (row m), one column per
// nonbasic variable (n columns) and the right-hand side (column n). Variables are labelled
// 0..n-1 for u and n..n+m-1 for the slacks s. In dictionary form row i reads
// x_rowVar[i] = t[i][n] - sum_j t[i][j] * x_colVar[j], and the objective row holds the
// negated reduced costs and the objective itself. Rows are padded to a whole number of
// vector lanes so that every row starts aligned.
class Simplex {
 public:
  // The tableau of B = (a - lo) * inverseRange + 1, written straight into its rows: A mapped
  // affinely onto [1, 2], which changes no equilibrium and keeps the value positive, so that
  // the program has an optimum.
  Simplex(const std::vector<double>& a, Index m, Index n, double lo, double inverseRange)
      : m_(m),
        n_(n),
        stride_(paddedLength(n + 1)),
        t_((m + 1) * stride_, 0.0),
        pivotRow_(stride_, 0.0),
        norms_(stride_, 0.0),
        column_(m + 1),
        rhs_(m + 1),
        rowVar_(m),
        colVar_(n) {
    for (Index i = 0; i < m; ++i) {
      double* r = row(i);
      const double* src = a.data() + i * n;
      for (Index j = 0; j < n; ++j) {
        r[j] = (src[j] - lo) * inverseRange + 1.0;
      }
      r[n] = 1.0;
      rowVar_[i] = n + i;
      accumulateSquares(r, norms_.data(), stride_);
    }
    double* objective = row(m);
    std::fill(objective, objective + n, -1.0);
    for (Index j = 0; j < n; ++j) {
      colVar_[j] = j;
    }
  }

  // Pivots until no column improves the objective or `maxPivots` pivots are spent. Returns
  // false when the pivots ran out or no row bounds an improving column (neither happens in
  // exact arithmetic: the program is bounded because B > 0, and the anti-cycling rule ends).
  bool run(Index maxPivots) {
    int stalled = 0;
    for (Index pivots = 0; pivots < maxPivots; ++pivots) {
      const bool bland = stalled >= kStallPivots;
      const std::optional<Index> q = bland ? blandColumn() : steepestColumn();
      if (!q) {
        return true;
      }
      gatherColumn(*q);
      const std::optional<Index> p = bland ? blandRow() : harrisRow();
      if (!p) {
        return false;
      }
      const double before = row(m_)[n_];
      pivot(*p, *q);
      // The objective is row(m)[n]; a pivot that does not raise it is degenerate.
      stalled = row(m_)[n_] > before ? 0 : stalled + 1;
    }
    return false;
  }

  // The primal solution u (by variable) and the duals w of the constraints, clamped at 0.
  [[nodiscard]] std::vector<double> primal() const {
    std::vector<double> u(n_, 0.0);
    for (Index i = 0; i < m_; ++i) {
      if (rowVar_[i] < n_) {
        u[rowVar_[i]] = std::max(0.0, row(i)[n_]);
      }
    }
    return u;
  }
  [[nodiscard]] std::vector<double> dual() const {
    std::vector<double> w(m_, 0.0);
    const double* objective = row(m_);
    for (Index j = 0; j < n_; ++j) {
      if (colVar_[j] >= n_) {
        w[colVar_[j] - n_] = std::max(0.0, objective[j]);
      }
    }
    return w;
  }
  // The final basis: the columns of the game that are basic and the rows whose slack is
  // not, both ascending; equally many.
  [[nodiscard]] std::pair<std::vector<Index>, std::vector<Index>> support() const {
    std::vector<Index> cols;
    std::vector<Index> rows;
    for (const Index v : rowVar_) {
      if (v < n_) {
        cols.push_back(v);
      }
    }
    for (const Index v : colVar_) {
      if (v >= n_) {
        rows.push_back(v - n_);
      }
    }
    std::sort(cols.begin(), cols.end());
    std::sort(rows.begin(), rows.end());
    return {cols, rows};
  }

 private:
  double* row(Index i) { return t_.data() + i * stride_; }
  [[nodiscard]] const double* row(Index i) const { return t_.data() + i * stride_; }

  // Steepest edge: the improving column with the largest squared reduced cost per squared
  // length of its edge (1 + the column's squared norm); the first such column on ties.
  [[nodiscard]] std::optional<Index> steepestColumn() const {
    const double* objective = row(m_);
    std::optional<Index> best;
    double bestScore = 0;
    for (Index j = 0; j < n_; ++j) {
      const double r = objective[j];
      if (r < -kOptimality) {
        const double score = r * r / (1.0 + norms_[j]);
        if (!best || score > bestScore) {
          best = j;
          bestScore = score;
        }
      }
    }
    return best;
  }

  // Bland: the improving column of the lowest variable label.
  [[nodiscard]] std::optional<Index> blandColumn() const {
    const double* objective = row(m_);
    std::optional<Index> best;
    for (Index j = 0; j < n_; ++j) {
      if (objective[j] < -kOptimality && (!best || colVar_[j] < colVar_[*best])) {
        best = j;
      }
    }
    return best;
  }

  // Copies column q and the right-hand side into contiguous buffers: one pass down the
  // tableau's rows instead of one per use (each row is a cache line apart from the next).
  void gatherColumn(Index q) {
    for (Index i = 0; i <= m_; ++i) {
      column_[i] = row(i)[q];
      rhs_[i] = std::max(0.0, row(i)[n_]);
    }
  }

  // Harris's two-pass ratio test on the gathered column: the largest bound on the step with
  // every basic variable allowed kFeasibility below 0, then among the rows whose exact ratio
  // lies within it the one with the largest pivot (the first on ties).
  [[nodiscard]] std::optional<Index> harrisRow() const {
    double limit = std::numeric_limits<double>::infinity();
    for (Index i = 0; i < m_; ++i) {
      const double a = column_[i];
      if (a > kPivot) {
        limit = std::min(limit, (rhs_[i] + kFeasibility) / a);
      }
    }
    std::optional<Index> best;
    for (Index i = 0; i < m_; ++i) {
      const double a = column_[i];
      if (a > kPivot && rhs_[i] / a <= limit && (!best || a > column_[*best])) {
        best = i;
      }
    }
    return best;
  }

  // Bland: the smallest exact ratio, ties to the basic variable of the lowest label.
  [[nodiscard]] std::optional<Index> blandRow() const {
    std::optional<Index> best;
    double bestRatio = 0;
    for (Index i = 0; i < m_; ++i) {
      const double a = column_[i];
      if (a > kPivot) {
        const double ratio = rhs_[i] / a;
        if (!best || ratio < bestRatio || (ratio == bestRatio && rowVar_[i] < rowVar_[*best])) {
          best = i;
          bestRatio = ratio;
        }
      }
    }
    return best;
  }

  // Exchanges the basic variable of row p with the nonbasic variable of column q (gathered
  // in column_), and recomputes the squared column norms on the way (one pass over the
  // tableau).
  void pivot(Index p, Index q) {
    double* pr = row(p);
    const double a = pr[q];
    for (Index j = 0; j <= n_; ++j) {
      pivotRow_[j] = pr[j] / a;
    }
    // The pivot column is rewritten after each row's elimination, so the row that is
    // subtracted holds 0 there.
    pivotRow_[q] = 0.0;
    std::fill(norms_.begin(), norms_.end(), 0.0);
    for (Index i = 0; i <= m_; ++i) {
      double* r = row(i);
      if (i == p) {
        std::copy(pivotRow_.begin(), pivotRow_.end(), r);
        r[q] = 1.0 / a;
        accumulateSquares(r, norms_.data(), stride_);
        continue;
      }
      const double f = column_[i];
      if (i == m_) {
        if (f != 0.0) {
          subtractMultiple(r, pivotRow_.data(), f, stride_);
          r[q] = -f / a;
        }
        continue;
      }
      if (f != 0.0) {
        eliminateRow(r, pivotRow_.data(), f, norms_.data(), stride_);
        r[q] = -f / a;
      } else {
        accumulateSquares(r, norms_.data(), stride_);
      }
    }
    // Column q changed after the squares were taken: its new entries are -f / a, and 1 / a
    // in row p.
    double nq = 0;
    for (Index i = 0; i < m_; ++i) {
      const double e = i == p ? 1.0 / a : -column_[i] / a;
      nq += e * e;
    }
    norms_[q] = nq;
    std::swap(rowVar_[p], colVar_[q]);
  }

  Index m_, n_, stride_;
  std::vector<double> t_;
  std::vector<double> pivotRow_;
  std::vector<double> norms_;   // squared norm of each column over the m constraint rows
  std::vector<double> column_;  // the entering column, as gathered before the pivot
  std::vector<double> rhs_;     // the right-hand side, clamped at 0, gathered with it
  std::vector<Index> rowVar_;
  std::vector<Index> colVar_;
};

// A candidate equilibrium with its payoffs: rowPayoff = A·y, colPayoff = xᵀ·A.
struct Candidate {
  std::vector<double> x, y;
  double value = 0, gap = 0;
};

// Scales `v` to sum 1 (it has a positive sum) and measures the pair on `a`: the value
// xᵀ·A·y, kept within the two bounds it lies between in exact arithmetic, and the gap.
Candidate measure(const std::vector<double>& a, Index m, Index n, std::vector<double> x,
                  std::vector<double> y) {
  normalise(x);
  normalise(y);
  std::vector<double> rowPayoff(m, 0.0);
  std::vector<double> colPayoff(paddedLength(n), 0.0);
  for (Index i = 0; i < m; ++i) {
    const double* r = a.data() + i * n;
    rowPayoff[i] = dot(r, y.data(), n);
    if (x[i] != 0.0) {
      subtractMultiple(colPayoff.data(), r, -x[i], n);
    }
  }
  double value = 0;
  for (Index i = 0; i < m; ++i) {
    value += x[i] * rowPayoff[i];
  }
  const double upper = *std::max_element(rowPayoff.begin(), rowPayoff.end());
  const double lower =
      *std::min_element(colPayoff.begin(), colPayoff.begin() + static_cast<std::ptrdiff_t>(n));
  Candidate c{std::move(x), std::move(y), std::clamp(value, std::min(lower, upper), upper),
              std::max(0.0, upper - lower)};
  return c;
}

// The equilibrium of the game restricted to `rows` x `cols` (equally many) that makes every
// one of those rows and columns pay the same value: A_IJ·y = v·1, xᵀ·A_IJ = v·1ᵀ, both
// summing to 1, solved by one LU factorisation of the bordered matrix and its transpose.
// Empty when that matrix is singular.
std::optional<std::pair<std::vector<double>, std::vector<double>>> solveOnSupport(
    const std::vector<double>& a, Index m, Index n, const std::vector<Index>& rows,
    const std::vector<Index>& cols) {
  const Index k = rows.size();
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
  std::vector<Index> perm(size);
  for (Index r = 0; r < size; ++r) {
    perm[r] = r;
  }
  for (Index c = 0; c < size; ++c) {
    Index best = c;
    for (Index r = c + 1; r < size; ++r) {
      if (std::abs(lu[r * stride + c]) > std::abs(lu[best * stride + c])) {
        best = r;
      }
    }
    if (lu[best * stride + c] == 0.0) {
      return std::nullopt;
    }
    if (best != c) {
      std::swap_ranges(lu.begin() + static_cast<std::ptrdiff_t>(c * stride),
                       lu.begin() + static_cast<std::ptrdiff_t>((c + 1) * stride),
                       lu.begin() + static_cast<std::ptrdiff_t>(best * stride));
      std::swap(perm[c], perm[best]);
    }
    const double* pivotRow = lu.data() + c * stride;
    for (Index r = c + 1; r < size; ++r) {
      double* target = lu.data() + r * stride;
      const double f = target[c] / pivotRow[c];
      target[c] = f;
      if (f != 0.0) {
        subtractMultiple(target + c + 1, pivotRow + c + 1, f, size - c - 1);
      }
    }
  }
  auto at = [&](Index r, Index c) { return lu[r * stride + c]; };
  // M·z = e_k: forward with L (unit), back with U.
  std::vector<double> z(size, 0.0);
  for (Index r = 0; r < size; ++r) {
    double s = perm[r] == k ? 1.0 : 0.0;
    for (Index c = 0; c < r; ++c) {
      s -= at(r, c) * z[c];
    }
    z[r] = s;
  }
  for (Index r = size; r-- > 0;) {
    double s = z[r];
    for (Index c = r + 1; c < size; ++c) {
      s -= at(r, c) * z[c];
    }
    z[r] = s / at(r, r);
  }
  // Mᵀ·t = -e_k, with Mᵀ = Uᵀ·Lᵀ·P: forward with Uᵀ, back with Lᵀ, then undo P.
  std::vector<double> s(size, 0.0);
  s[k] = -1.0;
  for (Index r = 0; r < size; ++r) {
    double v = s[r];
    for (Index c = 0; c < r; ++c) {
      v -= at(c, r) * s[c];
    }
    s[r] = v / at(r, r);
  }
  for (Index r = size; r-- > 0;) {
    double v = s[r];
    for (Index c = r + 1; c < size; ++c) {
      v -= at(c, r) * s[c];
    }
    s[r] = v;
  }
  std::vector<double> t(size, 0.0);
  for (Index r = 0; r < size; ++r) {
    t[perm[r]] = s[r];
  }
  std::vector<double> x(m, 0.0);
  std::vector<double> y(n, 0.0);
  for (Index c = 0; c < k; ++c) {
    y[cols[c]] = std::max(0.0, z[c]);
    x[rows[c]] = std::max(0.0, t[c]);
  }
  const auto positive = [](const std::vector<double>& v) {
    return std::any_of(v.begin(), v.end(), [](double e) { return e > 0.0; });
  };
  if (!positive(x) || !positive(y)) {
    return std::nullopt;
  }
  return std::make_pair(std::move(x), std::move(y));
}

ZeroSumResult failure(std::string error) {
  ZeroSumResult r;
  r.Error = std::move(error);
  return r;
}

// `a` times 2^e, exactly (rounded only where the result is subnormal).
double timesPowerOfTwo(double a, int e) { return std::ldexp(a, e); }

}  // namespace

ZeroSumResult SolveZeroSum(std::span<const double> payoff, std::int64_t rows, std::int64_t cols) {
  if (rows < 1 || cols < 1) {
    return failure("the payoff matrix has an empty dimension (" + std::to_string(rows) + " x " +
                   std::to_string(cols) + ")");
  }
  const auto m = static_cast<Index>(rows);
  const auto n = static_cast<Index>(cols);
  if (n > payoff.size() / m || m * n != payoff.size()) {
    return failure("the payoff has " + std::to_string(payoff.size()) + " entries, not " +
                   std::to_string(rows) + " x " + std::to_string(cols));
  }
  double maxAbs = 0;
  for (Index e = 0; e < payoff.size(); ++e) {
    if (!std::isfinite(payoff[e])) {
      return failure("the payoff matrix has a non-finite entry (" + std::to_string(payoff[e]) +
                     ") at row " + std::to_string(e / n) + ", column " + std::to_string(e % n));
    }
    maxAbs = std::max(maxAbs, std::abs(payoff[e]));
  }
  const double lo = *std::min_element(payoff.begin(), payoff.end());
  const double hi = *std::max_element(payoff.begin(), payoff.end());
  if (lo == hi) {
    ZeroSumResult r;
    r.RowMix.assign(m, 1.0 / static_cast<double>(m));
    r.ColMix.assign(n, 1.0 / static_cast<double>(n));
    r.Value = lo;
    return r;
  }

  // The game scaled by a power of two so that max |A| lies in [0.5, 1): exact, so this is
  // the same game, and every tolerance below is relative to the matrix's own scale.
  int exponent = 0;
  (void)std::frexp(maxAbs, &exponent);
  std::vector<double> a(payoff.size());
  if (exponent > -1000 && exponent < 1000) {
    const double factor = std::ldexp(1.0, -exponent);
    for (Index e = 0; e < a.size(); ++e) {
      a[e] = payoff[e] * factor;
    }
  } else {
    for (Index e = 0; e < a.size(); ++e) {
      a[e] = timesPowerOfTwo(payoff[e], -exponent);
    }
  }
  const double scaledLo = timesPowerOfTwo(lo, -exponent);
  const double inverseRange = 1.0 / (timesPowerOfTwo(hi, -exponent) - scaledLo);
  Simplex simplex(a, m, n, scaledLo, inverseRange);
  if (!simplex.run(50 * (m + n) + 1000)) {
    return failure("the simplex method did not converge on this payoff matrix");
  }
  Candidate best = measure(a, m, n, simplex.dual(), simplex.primal());
  const auto [supportCols, supportRows] = simplex.support();
  if (auto refined = solveOnSupport(a, m, n, supportRows, supportCols)) {
    Candidate c = measure(a, m, n, std::move(refined->first), std::move(refined->second));
    if (c.gap <= best.gap) {
      best = std::move(c);
    }
  }
  ZeroSumResult r;
  r.RowMix = std::move(best.x);
  r.ColMix = std::move(best.y);
  r.Value = std::clamp(timesPowerOfTwo(best.value, exponent), lo, hi);
  r.Gap = timesPowerOfTwo(best.gap, exponent);
  return r;
}

}  // namespace league
