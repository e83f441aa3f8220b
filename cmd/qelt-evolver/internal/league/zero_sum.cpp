#include "league/zero_sum.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "league/kernels.hpp"
#include "prng/splitmix.hpp"

namespace league {
namespace {

using Index = std::size_t;

// Reduced costs above -kOptimality count as optimal: the objective row is O(1) on the
// normalised matrix, and a violation this small moves the gap far below its bound.
constexpr double kOptimality = 1e-12;
// Entries of the entering column (or, in the dual simplex, of the leaving row) at or below
// this are not pivots: a smaller pivot would amplify the tableau's rounding errors beyond
// what the final solve can repair.
constexpr double kPivot = 1e-9;
// The pivot tolerance grows tenfold with each drift of the tableau, up to this.
constexpr double kLargestPivotTolerance = 1e-6;
// Harris's ratio test lets a basic variable go this far below 0, so that among nearly tied
// rows the largest pivot can be taken.
constexpr double kFeasibility = 1e-12;
// Consecutive pivots that do not raise the objective before Bland's rule takes over. With
// the perturbed right-hand side such runs are rare; Bland's rule ends every run that exact
// arithmetic would.
constexpr int kStallPivots = 8;
// The right-hand side 1 of row i is solved first as 1 + delta * (1 + xi_i), and the cost 1 of
// column j as 1 + delta * (1 + zeta_j), xi and zeta fixed hashes in [0, 1): distinct values
// make every vertex of a tied game (0/1 games, round robins, small integers) nondegenerate,
// so that neither the primal nor the dual simplex stalls on it. The first attempt takes
// kPerturbation, large against the tolerances (ties of large games are broken firmly); a
// game whose answer then misses the bound is solved again with kFinePerturbation, which
// leaves alone the structure of entries spread over many orders of magnitude.
constexpr double kPerturbation = 1e-7;
constexpr double kFinePerturbation = 1e-10;
// Times the tableau is rebuilt from the original matrix when its answer misses the bound,
// and when a pivot shows that its rounding has drifted.
constexpr int kRepairs = 4;
constexpr int kRefreshes = 50;
// Relative to max |A|: a gap this small ends the solve at once; one up to kAcceptedGap is
// returned when the remaining stages do no better, and a larger one sends the tableau to be
// rebuilt (the contract's bound is 1e-9).
constexpr double kGoodGap = 1e-13;
constexpr double kAcceptedGap = 5e-10;
// A's value counts as plainly positive (so that A is solved unshifted and keeps its zeros)
// when a simple lower bound on it reaches this fraction of max |A|.
constexpr double kUnshiftedValue = 0x1p-12;

// Thrown by Poll when the caller asks to stop; caught in SolveZeroSum only.
struct StopRequested {};

// The caller's stop callback, asked between steps.
class Poll {
 public:
  explicit Poll(const ZeroSumStop& stop) : stop_(stop) {}
  void operator()() const {
    if (stop_ && stop_()) {
      throw StopRequested{};
    }
  }

 private:
  const ZeroSumStop& stop_;
};

// 1 + delta * (1 + xi), xi in [0, 1) a fixed hash of `key`.
double perturbedOne(std::uint64_t key, double delta) {
  const std::uint64_t h = prng::SplitMix64Finalize((key + 1) * prng::SplitMix64Gamma);
  return 1.0 + delta * (1.0 + static_cast<double>(h >> 11U) * 0x1p-53);
}

// The matrix of the linear program: B = A (scaled) itself, or A mapped affinely onto [1, 2]
// by B = (A - lo) * inverseRange + 1, which changes no equilibrium and makes the value
// positive, so that the program has an optimum.
struct Program {
  const std::vector<double>& a;
  Index m, n;
  bool shifted;
  double lo, inverseRange;
  double perturbation;  // delta above

  // The perturbed right-hand side of constraint i and the perturbed cost of column j.
  [[nodiscard]] double rhs(Index i) const { return perturbedOne(i, perturbation); }
  [[nodiscard]] double cost(Index j) const {
    return perturbedOne((std::uint64_t{1} << 40U) + j, perturbation);
  }

  [[nodiscard]] double b(Index i, Index j) const {
    const double e = a[i * n + j];
    return shifted ? (e - lo) * inverseRange + 1.0 : e;
  }
};

// LU factorisation with partial pivoting of a k x k matrix in rows of `stride` doubles, in
// place: L (unit, below the diagonal) and U; perm[r] is the original row now at r. False
// when a pivot is exactly 0.
bool factorise(std::vector<double>& lu, Index k, Index stride, std::vector<Index>& perm,
               const Poll& poll) {
  perm.resize(k);
  for (Index r = 0; r < k; ++r) {
    perm[r] = r;
  }
  for (Index c = 0; c < k; ++c) {
    if (c % 64 == 0) {
      poll();
    }
    Index best = c;
    for (Index r = c + 1; r < k; ++r) {
      if (std::abs(lu[r * stride + c]) > std::abs(lu[best * stride + c])) {
        best = r;
      }
    }
    if (lu[best * stride + c] == 0.0) {
      return false;
    }
    if (best != c) {
      std::swap_ranges(lu.begin() + static_cast<std::ptrdiff_t>(c * stride),
                       lu.begin() + static_cast<std::ptrdiff_t>((c + 1) * stride),
                       lu.begin() + static_cast<std::ptrdiff_t>(best * stride));
      std::swap(perm[c], perm[best]);
    }
    const double* pivotRow = lu.data() + c * stride;
    for (Index r = c + 1; r < k; ++r) {
      double* target = lu.data() + r * stride;
      const double f = target[c] / pivotRow[c];
      target[c] = f;
      if (f != 0.0) {
        subtractMultiple(target + c + 1, pivotRow + c + 1, f, k - c - 1);
      }
    }
  }
  return true;
}

// The simplex method on max cᵀu subject to B·u + s = b, u, s >= 0, as a condensed tableau:
// one row per basic variable (m rows), the working objective row (row m) and the true
// objective row (row m + 1); one column per nonbasic variable (n columns), the working
// right-hand side (column n) and the true right-hand side (column n + 1). The working ones
// start perturbed (c = 1 + small distinct amounts, b likewise), so that no vertex is primal
// or dual degenerate, and every pivot carries the true ones along, so that each perturbation
// is taken away exactly by copying. Variables are labelled 0..n-1 for u and n..n+m-1 for the
// slacks s. In dictionary form row i reads x_rowVar[i] = t[i][n] - sum_j t[i][j] *
// x_colVar[j], and an objective row holds the negated reduced costs and the objective
// itself. Rows are padded to a whole number of vector lanes so that every row starts
// aligned.
class Simplex {
 public:
  // The slack basis (s basic, u = 0), feasible for every right-hand side >= 0.
  Simplex(const Program& p, const Poll& poll)
      : p_(p),
        poll_(poll),
        m_(p.m),
        n_(p.n),
        stride_(paddedLength(p.n + 2)),
        t_((p.m + 2) * stride_, 0.0),
        pivotRow_(stride_, 0.0),
        norms_(stride_, 0.0),
        column_(p.m + 2),
        rhs_(p.m + 2),
        rowVar_(p.m),
        colVar_(p.n) {
    for (Index i = 0; i < m_; ++i) {
      if (i % 256 == 0) {
        poll_();
      }
      double* r = row(i);
      for (Index j = 0; j < n_; ++j) {
        r[j] = p_.b(i, j);
      }
      r[n_] = p_.rhs(i);
      r[n_ + 1] = 1.0;
      rowVar_[i] = n_ + i;
    }
    double* objective = row(m_);
    double* trueObjective = row(m_ + 1);
    for (Index j = 0; j < n_; ++j) {
      objective[j] = -p_.cost(j);
      trueObjective[j] = -1.0;
      colVar_[j] = j;
    }
    recomputeNorms();
  }

  // The stages of a solve from the current (perturbed) tableau: after each, `accept` is
  // asked whether the basis's answer is good enough, and the solve ends when it is.
  // 1. the primal simplex on the perturbed program; 2. the right-hand side's perturbation
  // taken away and feasibility restored by the dual simplex (still nondegenerate, the costs
  // being perturbed); 3. the costs' perturbation taken away and optimality restored by the
  // primal simplex, then both polished in turn. Returns whether `accept` ever said yes.
  template <class Accept>
  bool stages(const Accept& accept) {
    if (primal() && accept()) {
      return true;
    }
    unperturbRhs();
    if (dual() && accept()) {
      return true;
    }
    unperturbCosts();
    return polish() && accept();
  }

  // Rebuilds the tableau of the current basis from the program's matrix itself (so the
  // rounding the pivots accumulated is gone), perturbed again. False when the basis matrix
  // is singular in floating point.
  bool rebuild() {
    rhsPerturbed_ = true;
    costsPerturbed_ = true;
    return rebuildTableau();
  }

  // The primal solution u (by variable) and the duals w of the constraints, clamped at 0.
  [[nodiscard]] std::vector<double> primalSolution() const {
    std::vector<double> u(n_, 0.0);
    for (Index i = 0; i < m_; ++i) {
      if (rowVar_[i] < n_) {
        u[rowVar_[i]] = std::max(0.0, row(i)[n_]);
      }
    }
    return u;
  }
  [[nodiscard]] std::vector<double> dualSolution() const {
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
  // Multiply-adds spent on the tableau so far: what a final O(k^3) solve is weighed against.
  [[nodiscard]] double work() const { return work_; }

 private:
  double* row(Index i) { return t_.data() + i * stride_; }
  [[nodiscard]] const double* row(Index i) const { return t_.data() + i * stride_; }
  // Far more than any sound run takes (about 1-3 x min(m, n)): only a run whose rounding
  // makes it wander reaches it.
  [[nodiscard]] Index pivotLimit() const { return 10 * (m_ + n_) + 1000; }

  // Primal simplex on the working right-hand side until no column improves the objective.
  // False when the pivots ran out or no row bounds an improving column (neither happens in
  // exact arithmetic: the program is bounded, and the anti-cycling rule ends).
  bool primal() {
    int stalled = 0;
    for (Index pivots = 0; pivots < pivotLimit(); ++pivots) {
      poll_();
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
      if (!refreshIfDrifted(before, row(m_)[n_], true)) {
        return false;
      }
    }
    return false;
  }

  // Dual simplex on the working right-hand side: while a basic variable is below
  // -kFeasibility, the most negative leaves and the column that keeps every reduced cost
  // optimal (Harris's two passes, the largest pivot among near-ties) enters. False when no
  // column can enter or the pivots ran out.
  bool dual() {
    for (Index pivots = 0; pivots < pivotLimit(); ++pivots) {
      poll_();
      std::optional<Index> p;
      for (Index i = 0; i < m_; ++i) {
        const double v = row(i)[n_];
        if (v < -kFeasibility && (!p || v < row(*p)[n_])) {
          p = i;
        }
      }
      if (!p) {
        return true;
      }
      const double* leaving = row(*p);
      const double* objective = row(m_);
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
      if (!q) {
        return false;
      }
      gatherColumn(*q);
      const double before = row(m_)[n_];
      pivot(*p, *q);
      if (!refreshIfDrifted(before, row(m_)[n_], false)) {
        return false;
      }
    }
    return false;
  }

  // Alternates dual and primal simplex on the true program until the basis is both
  // feasible and optimal (each pass mends what Harris's tolerances let the other leave).
  bool polish() {
    for (int round = 0; round < 8; ++round) {
      if (!dual()) {
        return false;
      }
      if (!steepestColumn()) {
        return true;
      }
      if (!primal()) {
        return false;
      }
    }
    return false;
  }

  // The working right-hand side becomes the true one (carried along in column n + 1).
  void unperturbRhs() {
    rhsPerturbed_ = false;
    for (Index i = 0; i <= m_ + 1; ++i) {
      row(i)[n_] = row(i)[n_ + 1];
    }
  }
  // The working objective becomes the true one (carried along in row m + 1).
  void unperturbCosts() {
    costsPerturbed_ = false;
    std::copy(row(m_ + 1), row(m_ + 1) + stride_, row(m_));
  }

  // Whether a pivot moved the objective the wrong way by more than rounding: the sign that
  // the tableau's accumulated error has grown past what the tolerances absorb (bases of
  // badly scaled games, entries over many orders of magnitude). The tableau is then rebuilt
  // from the matrix on the current basis, at most kRefreshes times a solve.
  bool refreshIfDrifted(double before, double after, bool shouldRise) {
    const double drift = shouldRise ? before - after : after - before;
    if (drift <= 1e-9 * std::max(1.0, std::abs(before)) || refreshes_ >= kRefreshes) {
      return true;
    }
    ++refreshes_;
    // Each drift also makes the pivots chosen from then on larger: tiny pivots are what
    // let the error grow.
    pivotTolerance_ = std::min(kLargestPivotTolerance, pivotTolerance_ * 10);
    return rebuildTableau();
  }

  // The tableau of the current basis, computed afresh from the program's matrix. With J the
  // basic columns of the game (in the order of the tableau rows that carry them) and I the
  // rows whose slack is nonbasic, B_IJ·u_J = 1_I - B_I,N·u_N - s_I gives the rows of u_J by
  // one LU factorisation of B_IJ, and every other row follows by substitution.
  bool rebuildTableau() {
    std::vector<Index> structuralRows;  // tableau rows whose basic variable is a u
    std::vector<Index> tight;           // constraint rows whose slack is nonbasic
    for (Index i = 0; i < m_; ++i) {
      if (rowVar_[i] < n_) {
        structuralRows.push_back(i);
      }
    }
    for (Index j = 0; j < n_; ++j) {
      if (colVar_[j] >= n_) {
        tight.push_back(colVar_[j] - n_);
      }
    }
    const Index k = structuralRows.size();
    if (tight.size() != k) {
      return false;
    }
    // G = B_IJ^-1 · [B_I,v for each nonbasic column v | e for each nonbasic slack | 1_I].
    const Index kStride = paddedLength(k);
    std::vector<double> lu(k * kStride, 0.0);
    std::vector<double> g(k * stride_, 0.0);
    for (Index r = 0; r < k; ++r) {
      for (Index c = 0; c < k; ++c) {
        lu[r * kStride + c] = p_.b(tight[r], rowVar_[structuralRows[c]]);
      }
    }
    std::vector<Index> perm;
    if (!factorise(lu, k, kStride, perm, poll_)) {
      return false;
    }
    for (Index r = 0; r < k; ++r) {
      const Index constraint = tight[perm[r]];
      double* gr = g.data() + r * stride_;
      for (Index j = 0; j < n_; ++j) {
        const Index v = colVar_[j];
        gr[j] = v < n_ ? p_.b(constraint, v) : (v - n_ == constraint ? 1.0 : 0.0);
      }
      gr[n_] = rhsPerturbed_ ? p_.rhs(constraint) : 1.0;
      gr[n_ + 1] = 1.0;
    }
    for (Index r = 0; r < k; ++r) {
      if (r % 64 == 0) {
        poll_();
      }
      double* gr = g.data() + r * stride_;
      for (Index c = 0; c < r; ++c) {
        const double f = lu[r * kStride + c];
        if (f != 0.0) {
          subtractMultiple(gr, g.data() + c * stride_, f, stride_);
        }
      }
    }
    for (Index r = k; r-- > 0;) {
      if (r % 64 == 0) {
        poll_();
      }
      double* gr = g.data() + r * stride_;
      for (Index c = r + 1; c < k; ++c) {
        const double f = lu[r * kStride + c];
        if (f != 0.0) {
          subtractMultiple(gr, g.data() + c * stride_, f, stride_);
        }
      }
      const double d = lu[r * kStride + r];
      for (Index j = 0; j < stride_; ++j) {
        gr[j] /= d;
      }
    }
    // Row c of G belongs to the basic u at structuralRows[c].
    for (Index c = 0; c < k; ++c) {
      std::copy(g.data() + c * stride_, g.data() + (c + 1) * stride_, row(structuralRows[c]));
    }
    // A basic slack: s_r = b_r - B_r,J·u_J - B_r,N·u_N; an objective: z = cᵀu (as a row of
    // -c entries and right-hand side 0).
    for (Index i = 0; i <= m_ + 1; ++i) {
      if (i < m_ && rowVar_[i] < n_) {
        continue;
      }
      if (i % 64 == 0) {
        poll_();
      }
      double* r = row(i);
      const bool objective = i >= m_;
      const auto coefficient = [&](Index v) {
        if (!objective) {
          return p_.b(rowVar_[i] - n_, v);
        }
        return i == m_ && costsPerturbed_ ? -p_.cost(v) : -1.0;
      };
      for (Index j = 0; j < n_; ++j) {
        const Index v = colVar_[j];
        r[j] = v < n_ ? coefficient(v) : 0.0;
      }
      r[n_] = objective ? 0.0 : (rhsPerturbed_ ? p_.rhs(rowVar_[i] - n_) : 1.0);
      r[n_ + 1] = objective ? 0.0 : 1.0;
      for (Index j = n_ + 2; j < stride_; ++j) {
        r[j] = 0.0;
      }
      for (Index c = 0; c < k; ++c) {
        const double f = coefficient(rowVar_[structuralRows[c]]);
        if (f != 0.0) {
          subtractMultiple(r, g.data() + c * stride_, f, stride_);
        }
      }
    }
    work_ += static_cast<double>(m_) * static_cast<double>(k) * static_cast<double>(stride_);
    recomputeNorms();
    return true;
  }

  void recomputeNorms() {
    std::fill(norms_.begin(), norms_.end(), 0.0);
    for (Index i = 0; i < m_; ++i) {
      accumulateSquares(row(i), norms_.data(), stride_);
    }
    work_ += static_cast<double>(m_) * static_cast<double>(stride_);
  }

  // Steepest edge: the improving column with the largest squared reduced cost per squared
  // length of its edge (1 + the column's squared norm); the first such column on ties.
  [[nodiscard]] std::optional<Index> steepestColumn() const {
    const double* objective = row(m_);
    std::optional<Index> best;
    double bestScore = 0;
    for (Index j = 0; j < n_; ++j) {
      const double r = objective[j];
      if (r < -kOptimality) {
        // The norms kept up to date over sparse pivots may drift a rounding below 0.
        const double score = r * r / (1.0 + std::max(0.0, norms_[j]));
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
    for (Index i = 0; i <= m_ + 1; ++i) {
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

  // Bland: the smallest exact ratio, ties to the basic variable of the lowest label.
  [[nodiscard]] std::optional<Index> blandRow() const {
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

  // Exchanges the basic variable of row p with the nonbasic variable of column q (gathered
  // in column_). Only the rows with a nonzero entry in column q change. The squared column
  // norms are recomputed on the way when most rows change (one pass over the tableau), and
  // otherwise updated over the changed rows alone, so that a pivot on a sparse tableau
  // (identity and diagonal games, sparse ones early on) costs only the rows it touches.
  void pivot(Index p, Index q) {
    double* pr = row(p);
    const double a = pr[q];
    Index touched = 0;
    for (Index i = 0; i < m_; ++i) {
      touched += column_[i] != 0.0 ? 1 : 0;
    }
    const bool dense = 4 * touched > m_;
    if (!dense) {
      subtractSquares(pr, norms_.data(), stride_);
    }
    for (Index j = 0; j < stride_; ++j) {
      pivotRow_[j] = pr[j] / a;
    }
    // The pivot column is rewritten after each row's elimination, so the row that is
    // subtracted holds 0 there.
    pivotRow_[q] = 0.0;
    if (dense) {
      std::fill(norms_.begin(), norms_.end(), 0.0);
    }
    for (Index i = 0; i <= m_ + 1; ++i) {
      // A pivot of a large tableau takes milliseconds: the caller is asked within it too
      // (a stop abandons the tableau, so a half-done pivot is never used).
      if (i % 128 == 127) {
        poll_();
      }
      double* r = row(i);
      if (i == p) {
        std::copy(pivotRow_.begin(), pivotRow_.end(), r);
        r[q] = 1.0 / a;
        accumulateSquares(r, norms_.data(), stride_);
        continue;
      }
      const double f = column_[i];
      if (i >= m_) {
        if (f != 0.0) {
          subtractMultiple(r, pivotRow_.data(), f, stride_);
          r[q] = -f / a;
        }
        continue;
      }
      if (f != 0.0) {
        if (dense) {
          eliminateRow(r, pivotRow_.data(), f, norms_.data(), stride_);
        } else {
          eliminateRowUpdatingNorms(r, pivotRow_.data(), f, norms_.data(), stride_);
        }
        r[q] = -f / a;
      } else if (dense) {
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
    work_ += static_cast<double>(dense ? m_ : touched + 1) * static_cast<double>(stride_);
  }

  const Program& p_;
  const Poll& poll_;
  Index m_, n_, stride_;
  std::vector<double> t_;
  std::vector<double> pivotRow_;
  std::vector<double> norms_;   // squared norm of each column over the m constraint rows
  std::vector<double> column_;  // the entering column, as gathered before the pivot
  std::vector<double> rhs_;     // the right-hand side, clamped at 0, gathered with it
  std::vector<Index> rowVar_;
  std::vector<Index> colVar_;
  double work_ = 0;
  bool rhsPerturbed_ = true;
  bool costsPerturbed_ = true;
  int refreshes_ = 0;
  double pivotTolerance_ = kPivot;
};

// A candidate equilibrium: the mixes, the value xᵀ·A·y and the gap, both measured in
// extended precision.
struct Candidate {
  std::vector<double> x, y;
  double value = 0, gap = std::numeric_limits<double>::infinity();
};

// Scales `x` and `y` to sum 1 (each has a positive sum) and measures the pair on `a`: the
// value, kept within the two bounds it lies between in exact arithmetic, and the gap, both
// from sums in long double (64-bit significands), rounded once.
Candidate measure(const std::vector<double>& a, Index m, Index n, std::vector<double> x,
                  std::vector<double> y, const Poll& poll) {
  normalise(x);
  normalise(y);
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
  const long double lower = *std::min_element(colPayoff.begin(), colPayoff.end());
  Candidate c{std::move(x), std::move(y),
              static_cast<double>(std::clamp(value, std::min(lower, upper), upper)),
              static_cast<double>(std::max(0.0L, upper - lower))};
  return c;
}

// The equilibrium of the game restricted to `rows` x `cols` (equally many) that makes every
// one of those rows and columns pay the same value: A_IJ·y = v·1, xᵀ·A_IJ = v·1ᵀ, both
// summing to 1, solved by one LU factorisation of the bordered matrix and its transpose,
// each with one step of iterative refinement on a residual computed in long double. Empty
// when that matrix is singular.
std::optional<std::pair<std::vector<double>, std::vector<double>>> solveOnSupport(
    const std::vector<double>& a, Index m, Index n, const std::vector<Index>& rows,
    const std::vector<Index>& cols, const Poll& poll) {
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
  const std::vector<double> original = lu;
  std::vector<Index> perm;
  if (!factorise(lu, size, stride, perm, poll)) {
    return std::nullopt;
  }
  auto at = [&](Index r, Index c) { return lu[r * stride + c]; };
  // M·z = b: forward with L (unit), back with U.
  const auto solve = [&](const std::vector<double>& b) {
    std::vector<double> z(size, 0.0);
    for (Index r = 0; r < size; ++r) {
      double s = b[perm[r]];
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
    return z;
  };
  // Mᵀ·t = b, with Mᵀ = Uᵀ·Lᵀ·P: forward with Uᵀ, back with Lᵀ, then undo P.
  const auto solveTransposed = [&](const std::vector<double>& b) {
    std::vector<double> s = b;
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
    return t;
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
  std::vector<double> z = solve(unit);
  const std::vector<double> dz = solve(residual(unit, z, false));
  poll();
  std::vector<double> minusUnit(size, 0.0);
  minusUnit[k] = -1.0;
  std::vector<double> t = solveTransposed(minusUnit);
  const std::vector<double> dt = solveTransposed(residual(minusUnit, t, true));
  std::vector<double> x(m, 0.0);
  std::vector<double> y(n, 0.0);
  for (Index c = 0; c < k; ++c) {
    y[cols[c]] = std::max(0.0, z[c] + dz[c]);
    x[rows[c]] = std::max(0.0, t[c] + dt[c]);
  }
  const auto positive = [](const std::vector<double>& v) {
    return std::any_of(v.begin(), v.end(), [](double e) { return e > 0.0; });
  };
  if (!positive(x) || !positive(y)) {
    return std::nullopt;
  }
  return std::make_pair(std::move(x), std::move(y));
}

ZeroSumResult failure(ZeroSumStatus status, std::string error) {
  ZeroSumResult r;
  r.Status = status;
  r.Error = std::move(error);
  return r;
}

// `a` times 2^e, exactly (rounded only where the result is subnormal).
double timesPowerOfTwo(double a, int e) { return std::ldexp(a, e); }

// The pure strategies of a saddle point, when the game has one: row i* maximising its
// minimum and column j* minimising its maximum (the first of each on ties) with equal
// security levels. Also returns the row player's security level max_i min_j A[i, j].
struct Saddle {
  std::optional<std::pair<Index, Index>> point;
  double rowSecurity = 0;
  double colSecurity = 0;  // min_j max_i A[i, j]
};
Saddle findSaddle(const std::vector<double>& a, Index m, Index n) {
  std::vector<double> colMax(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n));
  Index bestRow = 0;
  double rowSecurity = -std::numeric_limits<double>::infinity();
  for (Index i = 0; i < m; ++i) {
    const double* r = a.data() + i * n;
    double rowMin = r[0];
    for (Index j = 0; j < n; ++j) {
      rowMin = std::min(rowMin, r[j]);
      colMax[j] = std::max(colMax[j], r[j]);
    }
    if (rowMin > rowSecurity) {
      rowSecurity = rowMin;
      bestRow = i;
    }
  }
  const auto bestCol =
      static_cast<Index>(std::min_element(colMax.begin(), colMax.end()) - colMax.begin());
  Saddle s;
  s.rowSecurity = rowSecurity;
  s.colSecurity = colMax[bestCol];
  if (colMax[bestCol] == rowSecurity) {
    s.point = std::make_pair(bestRow, bestCol);
  }
  return s;
}

// The solve proper on the matrix scaled to max |A| in [0.5, 1): a game without a saddle
// point whose entries are not all equal. Returns the best candidate found.
Candidate solveScaled(const std::vector<double>& a, Index m, Index n, double rowSecurity,
                      double perturbation, const Poll& poll) {
  const double lo = *std::min_element(a.begin(), a.end());
  const double hi = *std::max_element(a.begin(), a.end());
  double maxAbs = std::max(std::abs(lo), std::abs(hi));
  // Two row mixes whose guarantees bound the value from below: the uniform mix (the least
  // column mean), and the mix that weights each row by 1 / its largest entry (exact for
  // diagonal games, whose value 1 / sum(1 / d_i) the uniform mix underrates n-fold).
  std::vector<double> colSum(n, 0.0);
  std::vector<double> weightedSum(n, 0.0);
  double weights = 0;
  bool allRowsPositive = true;
  for (Index i = 0; i < m; ++i) {
    const double* r = a.data() + i * n;
    const double rowMax = *std::max_element(r, r + n);
    allRowsPositive = allRowsPositive && rowMax > 0;
    const double w = rowMax > 0 ? 1.0 / rowMax : 0.0;
    weights += w;
    for (Index j = 0; j < n; ++j) {
      colSum[j] += r[j];
      weightedSum[j] += w * r[j];
    }
  }
  const double uniformSecurity =
      *std::min_element(colSum.begin(), colSum.end()) / static_cast<double>(m);
  const double weightedSecurity =
      allRowsPositive ? *std::min_element(weightedSum.begin(), weightedSum.end()) / weights
                      : -std::numeric_limits<double>::infinity();
  const bool shifted =
      std::max({rowSecurity, uniformSecurity, weightedSecurity}) < kUnshiftedValue * maxAbs;
  const Program program{a, m, n, shifted, lo, 1.0 / (hi - lo), perturbation};
  const double bound = kAcceptedGap * maxAbs;
  const double good = kGoodGap * maxAbs;

  Candidate best;
  Simplex simplex(program, poll);
  int stage = 0;
  // The answer of the current basis: the tableau's own, and the equilibrium solved again on
  // the basis's support from the matrix; the better is kept. True once it meets the bound.
  const auto accept = [&] {
    Candidate fromTableau =
        measure(a, m, n, simplex.dualSolution(), simplex.primalSolution(), poll);
    const auto [supportCols, supportRows] = simplex.support();
    const double k = static_cast<double>(supportRows.size()) + 1.0;
    // The final solve costs k^3 / 3: always worth it unless the tableau's answer already
    // holds and the solve would cost more than the whole simplex did (identity games).
    if (fromTableau.gap > bound || k * k * k / 3 <= simplex.work()) {
      if (auto refined = solveOnSupport(a, m, n, supportRows, supportCols, poll)) {
        Candidate c = measure(a, m, n, std::move(refined->first), std::move(refined->second), poll);
        if (c.gap <= fromTableau.gap) {
          fromTableau = std::move(c);
        }
      }
    }
    ++stage;
    if (fromTableau.gap < best.gap) {
      best = std::move(fromTableau);
    }
    return best.gap <= good;
  };
  if (simplex.stages(accept)) {
    return best;
  }
  for (int repair = 0; repair < kRepairs && best.gap > bound; ++repair) {
    if (!simplex.rebuild()) {
      break;
    }
    if (simplex.stages(accept)) {
      return best;
    }
  }
  if (best.x.empty()) {
    // Every attempt failed outright: the uniform mixes are a valid (if poor) answer.
    best = measure(a, m, n, std::vector<double>(m, 1.0), std::vector<double>(n, 1.0), poll);
  }
  return best;
}

ZeroSumResult solveChecked(std::span<const double> payoff, std::int64_t rows, std::int64_t cols,
                           const Poll& poll) {
  const auto m = static_cast<Index>(rows);
  const auto n = static_cast<Index>(cols);
  double maxAbs = 0;
  for (Index e = 0; e < payoff.size(); ++e) {
    if (!std::isfinite(payoff[e])) {
      return failure(ZeroSumStatus::InvalidInput,
                     "the payoff matrix has a non-finite entry (" + std::to_string(payoff[e]) +
                         ") at row " + std::to_string(e / n) + ", column " + std::to_string(e % n));
    }
    maxAbs = std::max(maxAbs, std::abs(payoff[e]));
  }
  const double lo = *std::min_element(payoff.begin(), payoff.end());
  const double hi = *std::max_element(payoff.begin(), payoff.end());
  ZeroSumResult r;
  if (lo == hi) {
    r.RowMix.assign(m, 1.0 / static_cast<double>(m));
    r.ColMix.assign(n, 1.0 / static_cast<double>(n));
    r.Value = lo;
    return r;
  }

  // The game scaled by a power of two so that max |A| lies in [0.5, 1): exact (but where the
  // result is subnormal), so this is the same game, and every tolerance is relative to the
  // matrix's own scale.
  int exponent = 0;
  (void)std::frexp(maxAbs, &exponent);
  std::vector<double> a(payoff.size());
  for (Index e = 0; e < a.size(); ++e) {
    a[e] = timesPowerOfTwo(payoff[e], -exponent);
  }
  poll();
  const Saddle saddle = findSaddle(a, m, n);
  if (saddle.point) {
    r.RowMix.assign(m, 0.0);
    r.ColMix.assign(n, 0.0);
    r.RowMix[saddle.point->first] = 1.0;
    r.ColMix[saddle.point->second] = 1.0;
    r.Value = payoff[saddle.point->first * n + saddle.point->second];
    return r;
  }
  Candidate best = solveScaled(a, m, n, saddle.rowSecurity, kPerturbation, poll);
  const double bound = kAcceptedGap * timesPowerOfTwo(maxAbs, -exponent);
  if (best.gap > bound) {
    Candidate fine = solveScaled(a, m, n, saddle.rowSecurity, kFinePerturbation, poll);
    if (fine.gap < best.gap) {
      best = std::move(fine);
    }
  }
  if (best.gap > bound) {
    // The rare game whose program defeats every repair (bases ill-conditioned by entries
    // spread over many orders of magnitude): the column player's program, -Aᵀ, takes another
    // path through the same equilibria, and the better answer is kept.
    std::vector<double> transposed(a.size());
    for (Index i = 0; i < m; ++i) {
      for (Index j = 0; j < n; ++j) {
        transposed[j * m + i] = -a[i * n + j];
      }
    }
    Candidate other = solveScaled(transposed, n, m, -saddle.colSecurity, kFinePerturbation, poll);
    if (!other.x.empty()) {
      Candidate c = measure(a, m, n, std::move(other.y), std::move(other.x), poll);
      if (c.gap < best.gap) {
        best = std::move(c);
      }
    }
  }
  r.RowMix = std::move(best.x);
  r.ColMix = std::move(best.y);
  r.Value = std::clamp(timesPowerOfTwo(best.value, exponent), lo, hi);
  r.Gap = timesPowerOfTwo(best.gap, exponent);
  return r;
}

}  // namespace

ZeroSumResult SolveZeroSum(std::span<const double> payoff, std::int64_t rows, std::int64_t cols,
                           const ZeroSumStop& stop) {
  if (rows < 1 || cols < 1) {
    return failure(ZeroSumStatus::InvalidInput, "the payoff matrix has an empty dimension (" +
                                                    std::to_string(rows) + " x " +
                                                    std::to_string(cols) + ")");
  }
  const auto m = static_cast<Index>(rows);
  const auto n = static_cast<Index>(cols);
  if (n > payoff.size() / m || m * n != payoff.size()) {
    return failure(ZeroSumStatus::InvalidInput, "the payoff has " + std::to_string(payoff.size()) +
                                                    " entries, not " + std::to_string(rows) +
                                                    " x " + std::to_string(cols));
  }
  const Poll poll(stop);
  try {
    return solveChecked(payoff, rows, cols, poll);
  } catch (const StopRequested&) {
    return failure(ZeroSumStatus::Stopped, "the solve was stopped by its caller");
  } catch (const std::bad_alloc&) {
    return failure(ZeroSumStatus::OutOfMemory,
                   "not enough memory for the solver's working copies of the " +
                       std::to_string(rows) + " x " + std::to_string(cols) + " payoff matrix");
  }
}

}  // namespace league
