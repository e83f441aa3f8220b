#include "league/zero_sum.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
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
// A game most of whose nonzero entries lie below kSpreadEntry (of max |A| in [0.5, 1)) has
// its structure where the coarse perturbation blurs it: from kSpreadGame entries on, it is
// solved with the fine perturbation first (the coarse attempt there wanders for seconds
// before its answer is given up; on smaller games it is cheap and often closer).
constexpr double kSpreadEntry = 0x1p-24;
constexpr std::size_t kSpreadGame = std::size_t{200} * 200;
// Times the tableau is rebuilt from the original matrix when its answer misses the bound,
// and when a pivot shows that its rounding has drifted (a solve whose tableau keeps drifting
// after that many rebuilds ends the stage: it wanders, each rebuild costing about a
// factorisation, and the finer perturbation or the other player's program gets its turn).
constexpr int kRepairs = 4;
constexpr int kRefreshes = 8;
// Once a basis's answer meets the bound, the stages still to run may polish it with at most
// this many pivots more, or as many as the solve has taken so far if that is more, and
// kPolishRefreshes more rebuilds: polishing a game whose tableau is ill-conditioned (entries
// over many orders of magnitude) can otherwise wander for thousands of pivots that do not
// improve an answer already within the contract.
constexpr std::size_t kPolishPivots = 32;
constexpr int kPolishRefreshes = 2;
// Entries below this fraction of max |A| enter the linear program as 0 (the answer is still
// measured, and solved again on its support, on A itself). Moving every entry by at most
// d moves each side of the gap by at most d, so this costs at most 2^-39 of max |A| of gap;
// it spares the program the bases made ill-conditioned by entries hundreds of orders of
// magnitude apart, and leaves every other game unchanged.
constexpr double kNegligible = 0x1p-40;
// Relative to max |A|: a gap this small ends the solve at once; one up to kAcceptedGap is
// returned when the remaining stages do no better, and a larger one sends the tableau to be
// rebuilt (the contract's bound is 1e-9).
constexpr double kGoodGap = 1e-13;
constexpr double kAcceptedGap = 5e-10;
// A's value counts as plainly positive (so that A is solved unshifted and keeps its zeros)
// when a simple lower bound on it reaches this fraction of max |A|.
constexpr double kUnshiftedValue = 0x1p-12;

// No row or column: an empty slot of the held-back pivots.
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// Pivots held back before they are folded into the tableau (one pass over it for the block).
// None below 200 strategies a side, where a pivot's pass is cheap and the gathers' held-back
// work (rows x block a column) would not pay: those games take exactly the pivots of an
// eager tableau. 8 up to 600, 16 above (measured on 300 to 2000: more saves little memory
// traffic and costs more in each gather).
std::size_t blockSize(std::size_t m, std::size_t n) {
  const std::size_t side = std::min(m, n);
  if (side < 200) {
    return 1;
  }
  return side < 600 ? 8 : 16;
}

// While pivots are held back, the columns that lead the pricing by their stored norms whose
// norms are measured exactly before one is chosen.
constexpr std::size_t kMeasured = 16;

// The fold of held-back pivots is split over up to this many threads on a tableau of at
// least kThreadedFold entries, when the held-back pivot rows carry at least as many
// multiply-adds (a fold of sparse pivot rows, as in diagonal games, is mostly bookkeeping and
// would spend more on starting threads than they save).
constexpr std::size_t kFoldThreads = 8;
constexpr double kThreadedFold = 512.0 * 512.0;
// Columns a thread takes at a time; the solving thread asks the caller between its chunks.
constexpr std::size_t kFoldChunk = 128;
// Columns of the tableau a thread rebuilds at a time: a chunk of the basis's inverse times
// the matrix (k rows of it) stays in the cache while every row is computed from it.
constexpr std::size_t kRebuildChunk = 32;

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
  double negligible;    // entries of smaller magnitude are taken as 0

  // The perturbed right-hand side of constraint i and the perturbed cost of column j.
  [[nodiscard]] double rhs(Index i) const { return perturbedOne(i, perturbation); }
  [[nodiscard]] double cost(Index j) const {
    return perturbedOne((std::uint64_t{1} << 40U) + j, perturbation);
  }

  [[nodiscard]] double b(Index i, Index j) const {
    const double entry = a[i * n + j];
    const double e = std::abs(entry) < negligible ? 0.0 : entry;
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
        height_(paddedLength(p.m)),
        t_(p.n * height_, 0.0),
        rhsWork_(p.m),
        rhsTrue_(p.m, 1.0),
        objWork_(stride_, 0.0),
        objTrue_(stride_, 0.0),
        pivotRow_(stride_, 0.0),
        norms_(p.n, 0.0),
        foldedNorms_(p.n, 0.0),
        foldedColumn_(p.n, 0),
        column_(p.m + 2),
        rhs_(p.m + 2),
        rowVar_(p.m),
        colVar_(p.n),
        block_(blockSize(p.m, p.n)),
        c_(block_ * height_, 0.0),
        r_(block_ * stride_, 0.0),
        nonzeros_(block_, 0),
        nonzeroAt_(block_ * p.n, 0),
        xRows_(block_ * stride_, 0.0),
        yCols_(block_ * height_, 0.0),
        rowSlot_(p.m, kNone),
        colSlot_(p.n, kNone),
        scratch_(height_, 0.0),
        rowBuf_(stride_, 0.0),
        factors_(block_),
        factorCols_(block_),
        foldFactors_(2 * kFoldThreads * block_),
        foldColumns_(2 * kFoldThreads * block_) {
    // The matrix goes in by tiles of kTileRows rows (a cache line of each column in turn, the
    // rows read in order): entry by entry, every store would land on another cache line.
    constexpr Index kTileRows = 8;
    for (Index i0 = 0; i0 < m_; i0 += kTileRows) {
      if (i0 % 256 == 0) {
        poll_();
      }
      const Index i1 = std::min(m_, i0 + kTileRows);
      for (Index j = 0; j < n_; ++j) {
        double* column = t_.data() + j * height_;
        for (Index i = i0; i < i1; ++i) {
          column[i] = p_.b(i, j);
        }
      }
    }
    for (Index i = 0; i < m_; ++i) {
      rhsWork_[i] = p_.rhs(i);
      rowVar_[i] = n_ + i;
    }
    for (Index j = 0; j < n_; ++j) {
      objWork_[j] = -p_.cost(j);
      objTrue_[j] = -1.0;
      colVar_[j] = j;
    }
    touched_.reserve(m_);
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
        u[rowVar_[i]] = std::max(0.0, rhsWork_[i]);
      }
    }
    return u;
  }
  [[nodiscard]] std::vector<double> dualSolution() const {
    std::vector<double> w(m_, 0.0);
    for (Index j = 0; j < n_; ++j) {
      if (colVar_[j] >= n_) {
        w[colVar_[j] - n_] = std::max(0.0, objWork_[j]);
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

  // Caps the rest of the solve at `pivots` more pivots and `refreshes` more rebuilds on
  // drift (never raising the caps): a stage that reaches either ends unfinished. For
  // polishing an answer that already meets the bound.
  void limitEffort(Index pivots, int refreshes) {
    pivotCap_ = std::min(pivotCap_, pivots_ + pivots);
    refreshCap_ = std::min(refreshCap_, refreshes_ + refreshes);
  }
  [[nodiscard]] Index pivots() const { return pivots_; }

 private:
  // Far more than any sound run takes (about 1-3 x min(m, n)): only a run whose rounding
  // makes it wander reaches it.
  [[nodiscard]] Index pivotLimit() const { return 10 * (m_ + n_) + 1000; }

  // Primal simplex on the working right-hand side until no column improves the objective.
  // False when the pivots ran out or no row bounds an improving column (neither happens in
  // exact arithmetic: the program is bounded, and the anti-cycling rule ends).
  bool primal() {
    int stalled = 0;
    for (Index pivots = 0; pivots < pivotLimit() && pivots_ < pivotCap_; ++pivots) {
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
      const double before = objWork_[n_];
      pivot(*p, *q);
      // The objective is objWork_[n]; a pivot that does not raise it is degenerate.
      stalled = objWork_[n_] > before ? 0 : stalled + 1;
      if (!refreshIfDrifted(before, objWork_[n_], true)) {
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
    for (Index pivots = 0; pivots < pivotLimit() && pivots_ < pivotCap_; ++pivots) {
      poll_();
      std::optional<Index> p;
      for (Index i = 0; i < m_; ++i) {
        const double v = rhsWork_[i];
        if (v < -kFeasibility && (!p || v < rhsWork_[*p])) {
          p = i;
        }
      }
      if (!p) {
        return true;
      }
      const double* leaving = currentRow(*p);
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
      if (!q) {
        return false;
      }
      gatherColumn(*q);
      const double before = objWork_[n_];
      pivot(*p, *q, leaving);
      if (!refreshIfDrifted(before, objWork_[n_], false)) {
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

  // The working right-hand side becomes the true one (carried along in its own column).
  void unperturbRhs() {
    rhsPerturbed_ = false;
    rhsWork_ = rhsTrue_;
    objWork_[n_] = objWork_[n_ + 1];
    objTrue_[n_] = objTrue_[n_ + 1];
  }
  // The working objective becomes the true one (carried along in its own row).
  void unperturbCosts() {
    costsPerturbed_ = false;
    objWork_ = objTrue_;
  }

  // Whether a pivot moved the objective the wrong way by more than rounding: the sign that
  // the tableau's accumulated error has grown past what the tolerances absorb (bases of
  // badly scaled games, entries over many orders of magnitude). The tableau is then rebuilt
  // from the matrix on the current basis, at most kRefreshes times a solve. False when
  // the stage should end: the rebuild failed, or the tableau drifted again after the last
  // rebuild it was allowed.
  bool refreshIfDrifted(double before, double after, bool shouldRise) {
    const double drift = shouldRise ? before - after : after - before;
    if (drift <= 1e-9 * std::max(1.0, std::abs(before))) {
      return true;
    }
    if (refreshes_ >= refreshCap_) {
      return false;
    }
    ++refreshes_;
    // Each drift also makes the pivots chosen from then on larger: tiny pivots are what
    // let the error grow.
    pivotTolerance_ = std::min(kLargestPivotTolerance, pivotTolerance_ * 10);
    return rebuildTableau();
  }

  // Entries [begin, end) of row i of the tableau (n entries, then the working and the true
  // right-hand side, then padding, which is dropped; for i = m and m + 1 the working and the
  // true objective), given in r[0, end - begin), stored. No pivot may be held back. Calls on
  // disjoint ranges write disjoint memory.
  void storeRowPart(Index i, const double* r, Index begin, Index end) {
    const Index last = std::min(end, n_ + 2);
    if (i >= m_) {
      std::vector<double>& objective = i == m_ ? objWork_ : objTrue_;
      for (Index j = begin; j < last; ++j) {
        objective[j] = r[j - begin];
      }
      return;
    }
    for (Index j = begin; j < last; ++j) {
      const double v = r[j - begin];
      if (j < n_) {
        t_[j * height_ + i] = v;
      } else if (j == n_) {
        rhsWork_[i] = v;
      } else {
        rhsTrue_[i] = v;
      }
    }
  }

  // The tableau of the current basis, computed afresh from the program's matrix. With J the
  // basic columns of the game (in the order of the tableau rows that carry them) and I the
  // rows whose slack is nonbasic, B_IJ·u_J = 1_I - B_I,N·u_N - s_I gives the rows of u_J by
  // one LU factorisation of B_IJ, and every other row follows by substitution.
  bool rebuildTableau() {
    // Folded first: should the basis prove singular, the tableau goes on being used as it is.
    fold();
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
    std::vector<double, LargeAllocator<double>> g(k * stride_, 0.0);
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
    // The other rows: a basic slack, s_r = b_r - B_r,J·u_J - B_r,N·u_N; an objective, z = cᵀu
    // (as a row of -c entries and right-hand side 0). Their coefficients on the basic u, in
    // the order of G's rows, in `factors`.
    std::vector<Index> others;
    for (Index i = 0; i <= m_ + 1; ++i) {
      if (i >= m_ || rowVar_[i] >= n_) {
        others.push_back(i);
      }
    }
    const auto coefficient = [&](Index i, Index v) {
      if (i < m_) {
        return p_.b(rowVar_[i] - n_, v);
      }
      return i == m_ && costsPerturbed_ ? -p_.cost(v) : -1.0;
    };
    std::vector<double> factors(others.size() * k);
    for (Index o = 0; o < others.size(); ++o) {
      for (Index c = 0; c < k; ++c) {
        factors[o * k + c] = coefficient(others[o], rowVar_[structuralRows[c]]);
      }
    }
    // Each column of G is a triangular solve of its own, and each entry of another row
    // depends on G's column alone: the columns go out in chunks, each taken through the
    // forward and the backward substitution and then through every other row (the operations
    // on each entry in the same order whichever thread does them), and stored. A chunk of G
    // (k x kRebuildChunk) stays in the cache while every row of the tableau is computed from
    // it; a row at a time, each row would read all of G from memory.
    const double rebuildWork = static_cast<double>(k) * static_cast<double>(stride_) *
                               static_cast<double>(k + others.size());
    const Index threads = threadsFor(rebuildWork);
    const Index scratch = std::max<Index>(k, 1);
    std::vector<double> multipliers(threads * scratch);
    std::vector<const double*> sources(threads * scratch);
    std::vector<double> rows(threads * kRebuildChunk);
    shareOut(stride_, kRebuildChunk, threads,
             [&](Index begin, Index end, Index part, const Checkpoint& checkpoint) {
               double* f = multipliers.data() + part * scratch;
               const double** x = sources.data() + part * scratch;
               const Index len = end - begin;
               // y (this chunk's columns of a row) less multiples[c] times G's row c for
               // each c in [from, to) where multiples[c] is nonzero, c ascending.
               const auto eliminate = [&](double* y, const double* multiples, Index from,
                                          Index to) {
                 Index count = 0;
                 for (Index c = from; c < to; ++c) {
                   if (multiples[c] != 0.0) {
                     f[count] = multiples[c];
                     x[count] = g.data() + c * stride_ + begin;
                     ++count;
                   }
                 }
                 if (count > 0) {
                   subtractMultiples(y, x, f, count, len);
                 }
               };
               for (Index r = 0; r < k; ++r) {
                 if (r % 64 == 0) {
                   checkpoint();
                 }
                 eliminate(g.data() + r * stride_ + begin, lu.data() + r * kStride, 0, r);
               }
               for (Index r = k; r-- > 0;) {
                 if (r % 64 == 0) {
                   checkpoint();
                 }
                 double* gr = g.data() + r * stride_ + begin;
                 eliminate(gr, lu.data() + r * kStride, r + 1, k);
                 const double d = lu[r * kStride + r];
                 for (Index j = 0; j < len; ++j) {
                   gr[j] /= d;
                 }
               }
               // Row c of G belongs to the basic u at structuralRows[c].
               for (Index c = 0; c < k; ++c) {
                 storeRowPart(structuralRows[c], g.data() + c * stride_ + begin, begin, end);
               }
               double* y = rows.data() + part * kRebuildChunk;
               for (Index o = 0; o < others.size(); ++o) {
                 if (o % 64 == 0) {
                   checkpoint();
                 }
                 const Index i = others[o];
                 const bool objective = i >= m_;
                 for (Index j = begin; j < end; ++j) {
                   double v = 0.0;
                   if (j < n_) {
                     v = colVar_[j] < n_ ? coefficient(i, colVar_[j]) : 0.0;
                   } else if (j == n_) {
                     v = objective ? 0.0 : (rhsPerturbed_ ? p_.rhs(rowVar_[i] - n_) : 1.0);
                   } else if (j == n_ + 1) {
                     v = objective ? 0.0 : 1.0;
                   }
                   y[j - begin] = v;
                 }
                 eliminate(y, factors.data() + o * k, 0, k);
                 storeRowPart(i, y, begin, end);
               }
             });
    work_ += static_cast<double>(m_) * static_cast<double>(k) * static_cast<double>(stride_);
    recomputeNorms();
    return true;
  }

  // The squared norm of a column of m entries, as eight partial sums (the same doubles at
  // every vector width).
  [[nodiscard]] double squaredNorm(const double* column) const { return dot(column, column, m_); }

  void recomputeNorms() {
    for (Index j = 0; j < n_; ++j) {
      norms_[j] = squaredNorm(t_.data() + j * height_);
      foldedNorms_[j] = norms_[j];
    }
    work_ += static_cast<double>(m_) * static_cast<double>(n_);
  }

  // Steepest edge: the improving column with the largest squared reduced cost per squared
  // length of its edge (1 + the column's squared norm); the first such column on ties. While
  // pivots are held back the stored norms are estimates (see pivot): the kMeasured columns
  // that lead by those are measured exactly, and the best of them by its exact norm is
  // taken.
  [[nodiscard]] std::optional<Index> steepestColumn() {
    const double* objective = objWork_.data();
    const Index want = pending_ == 0 ? 1 : std::min<Index>(kMeasured, n_);
    // The leading columns by the stored norms, best first (the first column on ties).
    std::array<std::pair<double, Index>, kMeasured> lead{};
    Index leads = 0;
    for (Index j = 0; j < n_; ++j) {
      const double r = objective[j];
      if (r < -kOptimality) {
        // Estimated norms may lie a rounding below 0.
        const double score = r * r / (1.0 + std::max(0.0, norms_[j]));
        if (leads < want || score > lead[leads - 1].first) {
          Index at = std::min(leads, want - 1);
          while (at > 0 && score > lead[at - 1].first) {
            lead[at] = lead[at - 1];
            --at;
          }
          lead[at] = {score, j};
          leads = std::min(leads + 1, want);
        }
      }
    }
    if (leads == 0) {
      return std::nullopt;
    }
    if (pending_ == 0) {
      return lead[0].second;
    }
    std::optional<Index> best;
    double bestScore = 0;
    for (Index c = 0; c < leads; ++c) {
      const Index j = lead[c].second;
      const double norm = exactNorm(j);
      norms_[j] = norm;
      const double r = objective[j];
      const double score = r * r / (1.0 + norm);
      if (!best || score > bestScore || (score == bestScore && j < *best)) {
        best = j;
        bestScore = score;
      }
    }
    return best;
  }

  // Bland: the improving column of the lowest variable label.
  [[nodiscard]] std::optional<Index> blandColumn() const {
    const double* objective = objWork_.data();
    std::optional<Index> best;
    for (Index j = 0; j < n_; ++j) {
      if (objective[j] < -kOptimality && (!best || colVar_[j] < colVar_[*best])) {
        best = j;
      }
    }
    return best;
  }

  // The current column q and the right-hand side, clamped at 0, in column_ and rhs_ (m
  // constraint rows, then the two objective rows).
  void gatherColumn(Index q) {
    columnInto(q, column_.data());
    column_[m_] = objWork_[q];
    column_[m_ + 1] = objTrue_[q];
    for (Index i = 0; i < m_; ++i) {
      rhs_[i] = std::max(0.0, rhsWork_[i]);
    }
    rhs_[m_] = std::max(0.0, objWork_[n_]);
    rhs_[m_ + 1] = std::max(0.0, objTrue_[n_]);
  }

  // The nonzero multipliers of the held-back updates of column j, in pivot order, and the
  // entering columns they multiply, into `factors` and `columns` (block_ each); returns how
  // many.
  Index heldBackFactors(Index j, double* factors, const double** columns) const {
    Index count = 0;
    for (Index l = 0; l < pending_; ++l) {
      const double f = r_[l * stride_ + j];
      if (f != 0.0) {
        factors[count] = f;
        columns[count] = c_.data() + l * height_;
        ++count;
      }
    }
    return count;
  }

  // The squared norm of column j as it now stands: kept from the last fold when no held-back
  // pivot has changed the column (the common case on sparse games), else measured.
  [[nodiscard]] double exactNorm(Index j) {
    if (colSlot_[j] == kNone && unchangedSinceFold(j)) {
      return foldedNorms_[j];
    }
    columnInto(j, scratch_.data());
    return squaredNorm(scratch_.data());
  }

  // Whether column j (not entered since the last fold) holds the stored values: no held-back
  // update touches it and the rows pivoted on since then hold there what is stored.
  [[nodiscard]] bool unchangedSinceFold(Index j) const {
    for (Index l = 0; l < pending_; ++l) {
      if (r_[l * stride_ + j] != 0.0) {
        return false;
      }
    }
    for (Index s = 0; s < slotRow_.size(); ++s) {
      if (xRows_[s * stride_ + j] != t_[j * height_ + slotRow_[s]]) {
        return false;
      }
    }
    return true;
  }

  // The current entries of column q in the m constraint rows, into `out`: the explicit copy
  // when column q entered since the last fold, else the stored column less the held-back
  // updates (the same operations in the same order as the fold's), with the rows pivoted on
  // since then taken from their explicit copies.
  void columnInto(Index q, double* out) {
    if (colSlot_[q] != kNone) {
      const double* y = yCol(colSlot_[q]);
      std::copy(y, y + m_, out);
      return;
    }
    const double* stored = t_.data() + q * height_;
    std::copy(stored, stored + m_, out);
    const Index count = heldBackFactors(q, factors_.data(), factorCols_.data());
    if (count > 0) {
      subtractMultiples(out, factorCols_.data(), factors_.data(), count, m_);
    }
    for (Index s = 0; s < slotRow_.size(); ++s) {
      out[slotRow_[s]] = xRow(s)[q];
    }
  }

  // The current row p (its n entries, then the working and the true right-hand side) in
  // rowBuf_, entry by entry as columnInto computes them.
  const double* currentRow(Index p) {
    double* out = rowBuf_.data();
    if (rowSlot_[p] != kNone) {
      const double* x = xRow(rowSlot_[p]);
      std::copy(x, x + n_, out);
    } else {
      // The gather first, in a loop of loads alone (the entries lie a column apart), then
      // the updates a pivot at a time.
      for (Index j = 0; j < n_; ++j) {
        out[j] = t_[j * height_ + p];
      }
      for (Index l = 0; l < pending_; ++l) {
        const double* rl = r_.data() + l * stride_;
        const double f = c_[l * height_ + p];
        if (4 * nonzeros_[l] > n_) {
          subtractMultipleWhereNonzero(out, rl, f, n_);
          continue;
        }
        // A sparse pivot row (sparse games): the same operations on its nonzero entries alone.
        const Index* at = nonzeroAt_.data() + l * n_;
        for (Index e = 0; e < nonzeros_[l]; ++e) {
          out[at[e]] -= rl[at[e]] * f;
        }
      }
      for (Index s = 0; s < slotCol_.size(); ++s) {
        out[slotCol_[s]] = yCol(s)[p];
      }
    }
    out[n_] = rhsWork_[p];
    out[n_ + 1] = rhsTrue_[p];
    return out;
  }

  // Applies the held-back pivots to the stored tableau: each column not entered since the
  // last fold takes its updates in one pass (the same roundings, in the same order, as had
  // each pivot been applied at once), the rows and columns held explicitly are copied in, and
  // the squared column norms are computed afresh on the way. On a large tableau chunks of
  // columns are shared out among threads (see shareOut).
  void fold() {
    if (pending_ == 0) {
      return;
    }
    // The columns the fold can change: those entered since the last fold (held explicitly)
    // and those where a held-back pivot row is nonzero. Elsewhere no update applies and every
    // row held explicitly equals the stored row (each differs from it only where a held-back
    // pivot row is nonzero), so a sparse game's fold skips most columns.
    markFoldedColumns(1);
    // Each folded column takes the rows held explicitly before its updates, and the updates
    // must leave those rows as they are, so that its norm can be taken on the way: the
    // held-back entering columns (read no more before the next pivot) are made 0 there, and
    // each update subtracts a zero.
    for (const Index i : slotRow_) {
      for (Index l = 0; l < pending_; ++l) {
        c_[l * height_ + i] = 0.0;
      }
    }
    shareOut(n_, kFoldChunk, foldThreads(),
             [this](Index begin, Index end, Index part, const Checkpoint& /*checkpoint*/) {
               foldColumns(begin, end, part);
             });
    for (const Index i : slotRow_) {
      rowSlot_[i] = kNone;
    }
    for (const Index j : slotCol_) {
      colSlot_[j] = kNone;
    }
    markFoldedColumns(0);
    slotRow_.clear();
    slotCol_.clear();
    pending_ = 0;
    work_ += static_cast<double>(m_) * static_cast<double>(n_);
  }

  // Sets foldedColumn_ to `mark` at the nonzero entries of every held-back pivot row.
  void markFoldedColumns(unsigned char mark) {
    for (Index l = 0; l < pending_; ++l) {
      const Index* at = nonzeroAt_.data() + l * n_;
      for (Index e = 0; e < nonzeros_[l]; ++e) {
        foldedColumn_[at[e]] = mark;
      }
    }
  }

  // Work shared out among threads: [0, total) handed out `chunk` at a time to whichever
  // thread asks first.
  struct Share {
    Share(Index all, Index size) : total(all), chunk(size) {}
    Index total;
    Index chunk;
    std::atomic<Index> next{0};
    std::atomic<bool> abandon{false};
    std::mutex mutex;
    std::condition_variable done;
    Index finished = 0;  // helper threads done, under `mutex`
  };
  // Thrown by a helper's checkpoint once its share is abandoned; caught in the helper.
  struct Abandoned {};

  // What a body's long loops ask now and then: on the solving thread the caller (a stop
  // throws StopRequested), on a helper whether the work was abandoned (then it ends).
  class Checkpoint {
   public:
    Checkpoint(const Poll& poll, const Share& share, Index part)
        : poll_(poll), share_(share), part_(part) {}
    void operator()() const {
      if (part_ == 0) {
        poll_();
      } else if (share_.abandon.load()) {
        throw Abandoned{};
      }
    }

   private:
    const Poll& poll_;
    const Share& share_;
    Index part_;
  };

  // Runs body(begin, end, part, checkpoint) over [0, total) in chunks of `chunk` on up to
  // `threads` threads: this one (part 0) and helpers started for the call, every one joined
  // before it returns, whichever way. A chunk goes to whichever thread is free, so a thread
  // the machine's load holds back delays no other; the body's arithmetic must not depend on
  // the part that runs it (only its scratch may), and on a helper it may throw nothing (its
  // memory is had beforehand). Where a thread cannot be started, those there are do it all.
  // The caller is asked on this thread between its chunks and every 2 ms while it waits for
  // the helpers; a stop makes every helper end at its next checkpoint or chunk.
  template <class Body>
  void shareOut(Index total, Index chunk, Index threads, const Body& body) {
    Share share(total, chunk);
    const auto take = [&share, &body, this](Index part) {
      const Checkpoint checkpoint(poll_, share, part);
      for (;;) {
        if (share.abandon.load()) {
          return;
        }
        const Index begin = share.next.fetch_add(share.chunk);
        if (begin >= share.total) {
          return;
        }
        if (part == 0 && begin > 0) {
          poll_();
        }
        body(begin, std::min(begin + share.chunk, share.total), part, checkpoint);
      }
    };
    std::vector<std::thread> helpers;
    helpers.reserve(threads);
    // Joined on every way out; a stop thrown on this thread first tells the helpers to take
    // no more work.
    class Joiner {
     public:
      Joiner(std::vector<std::thread>& h, Share& s) : helpers_(h), share_(s) {}
      Joiner(const Joiner&) = delete;
      Joiner& operator=(const Joiner&) = delete;
      Joiner(Joiner&&) = delete;
      Joiner& operator=(Joiner&&) = delete;
      ~Joiner() {
        share_.abandon.store(true);
        for (std::thread& t : helpers_) {
          if (t.joinable()) {
            t.join();
          }
        }
      }

     private:
      std::vector<std::thread>& helpers_;
      Share& share_;
    };
    const Joiner joiner(helpers, share);
    for (Index t = 1; t < threads; ++t) {
      try {
        helpers.emplace_back([&share, &take, t] {
          try {
            take(t);
          } catch (const Abandoned&) {
          }
          const std::lock_guard<std::mutex> lock(share.mutex);
          ++share.finished;
          share.done.notify_one();
        });
      } catch (const std::system_error&) {
        break;  // no more threads to be had
      }
    }
    take(0);
    std::unique_lock<std::mutex> lock(share.mutex);
    while (share.finished < helpers.size()) {
      if (!share.done.wait_for(lock, std::chrono::milliseconds(2),
                               [&] { return share.finished == helpers.size(); })) {
        lock.unlock();
        poll_();
        lock.lock();
      }
    }
  }

  // Threads for `multiplyAdds` of work that can be split: one below kThreadedFold (starting
  // threads would cost more than they save), else up to kFoldThreads.
  [[nodiscard]] static Index threadsFor(double multiplyAdds) {
    if (multiplyAdds < kThreadedFold) {
      return 1;
    }
    const Index cores = std::max(1U, std::thread::hardware_concurrency());
    return std::min<Index>(kFoldThreads, cores);
  }

  // Threads for a fold: one unless the tableau is large enough for a split to pay.
  [[nodiscard]] Index foldThreads() const {
    Index heldBack = 0;
    for (Index l = 0; l < pending_; ++l) {
      heldBack += nonzeros_[l];
    }
    if (static_cast<double>(m_) * static_cast<double>(n_) < kThreadedFold) {
      return 1;
    }
    return std::min(threadsFor(static_cast<double>(m_) * static_cast<double>(heldBack)), n_);
  }

  // The fold of columns [begin, end), with the scratch of thread `part`. Neighbouring columns that
  // take the same updates (every column of a dense tableau) go in pairs, each load of an entering
  // column serving both.
  void foldColumns(Index begin, Index end, Index part) {
    double* f0 = foldFactors_.data() + 2 * part * block_;
    double* f1 = f0 + block_;
    const double** c0 = foldColumns_.data() + 2 * part * block_;
    const double** c1 = c0 + block_;
    for (Index j = begin; j < end;) {
      double* column = t_.data() + j * height_;
      if (colSlot_[j] != kNone) {
        const double* y = yCol(colSlot_[j]);
        std::copy(y, y + m_, column);
        norms_[j] = squaredNorm(column);
        foldedNorms_[j] = norms_[j];
        ++j;
        continue;
      }
      if (foldedColumn_[j] == 0) {
        norms_[j] = foldedNorms_[j];
        ++j;
        continue;
      }
      const Index count = heldBackFactors(j, f0, c0);
      if (count == 0) {
        finishColumn(j);
        ++j;
        continue;
      }
      // The rows held explicitly go in first; the updates leave them as they are (see fold)
      // and take the norm on the way. They go in again after, for the sign of a zero.
      copyHeldRows(j);
      if (j + 1 < end && colSlot_[j + 1] == kNone) {
        const Index count1 = heldBackFactors(j + 1, f1, c1);
        if (count1 == count && sameColumns(c0, c1, count)) {
          copyHeldRows(j + 1);
          const std::array<double, 2> norms =
              subtractMultiplesPairNorm(column, column + height_, c0, f0, f1, count, m_);
          for (Index side = 0; side < 2; ++side) {
            copyHeldRows(j + side);
            foldedNorms_[j + side] = norms[side];
            norms_[j + side] = norms[side];
          }
          j += 2;
          continue;
        }
      }
      const double norm = subtractMultiplesNorm(column, c0, f0, count, m_);
      copyHeldRows(j);
      foldedNorms_[j] = norm;
      norms_[j] = norm;
      ++j;
    }
  }

  // Whether two lists of held-back columns are the same (a loop: the lists are short, often
  // of one).
  static bool sameColumns(const double* const* a, const double* const* b, Index count) {
    for (Index l = 0; l < count; ++l) {
      if (a[l] != b[l]) {
        return false;
      }
    }
    return true;
  }

  // The rows held explicitly copied into column j (not itself held explicitly).
  void copyHeldRows(Index j) {
    double* column = t_.data() + j * height_;
    for (Index s = 0; s < slotRow_.size(); ++s) {
      column[slotRow_[s]] = xRows_[s * stride_ + j];
    }
  }

  // The rows held explicitly copied into column j (neither held explicitly nor updated),
  // and its norm taken afresh if they changed it.
  void finishColumn(Index j) {
    double* column = t_.data() + j * height_;
    bool changed = false;
    for (Index s = 0; s < slotRow_.size(); ++s) {
      const double x = xRows_[s * stride_ + j];
      double& stored = column[slotRow_[s]];
      changed = changed || stored != x;
      stored = x;
    }
    if (changed) {
      foldedNorms_[j] = squaredNorm(column);
    }
    norms_[j] = foldedNorms_[j];
  }

  double* xRow(Index slot) { return xRows_.data() + slot * stride_; }
  double* yCol(Index slot) { return yCols_.data() + slot * height_; }
  // The explicit copy of row i (or column j), made when it first changes within a block.
  Index rowSlotOf(Index i) {
    if (rowSlot_[i] == kNone) {
      rowSlot_[i] = slotRow_.size();
      slotRow_.push_back(i);
    }
    return rowSlot_[i];
  }
  Index colSlotOf(Index j) {
    if (colSlot_[j] == kNone) {
      colSlot_[j] = slotCol_.size();
      slotCol_.push_back(j);
    }
    return colSlot_[j];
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
  // in column_). In exact terms every row i != p becomes row i - column_[i] * (row p / a)
  // and row p becomes row p / a, column q then taking -column_[i] / a and 1 / a. Done at
  // once are only the small parts: the objective rows, the right-hand sides, and the rows
  // and columns held explicitly since the last fold. The rest is held back as the pair
  // (column_, row p / a) and folded into the tableau every block_ pivots, one pass over it
  // for the block. The squared column norms of the steepest-edge pricing are exact after a
  // fold; in between each is raised to (row p / a)_j^2 * (1 + |column q|^2) when below it
  // (the Devex estimate), column q's is exact, and the pricing measures its leaders.
  // `leaving`, when given, is currentRow(p) as computed since the last change.
  void pivot(Index p, Index q, const double* leaving = nullptr) {
    ++pivots_;
    const double* beta = leaving != nullptr ? leaving : currentRow(p);
    const double a = beta[q];
    touched_.clear();
    for (Index i = 0; i < m_; ++i) {
      if (column_[i] != 0.0 && i != p) {
        touched_.push_back(i);
      }
    }
    const Index touched = touched_.size() + 1;
    const double enteringWeight = 1.0 + squaredNorm(column_.data());
    for (Index j = 0; j < n_ + 2; ++j) {
      pivotRow_[j] = beta[j] / a;
    }
    pivotRow_[q] = 0.0;
    for (Index which = 0; which < 2; ++which) {
      std::vector<double>& objective = which == 0 ? objWork_ : objTrue_;
      const double f = column_[m_ + which];
      if (f != 0.0) {
        subtractMultiple(objective.data(), pivotRow_.data(), f, n_ + 2);
        objective[q] = -f / a;
      }
    }
    for (Index i = 0; i < m_; ++i) {
      const double f = column_[i];
      if (i == p) {
        rhsWork_[i] = pivotRow_[n_];
        rhsTrue_[i] = pivotRow_[n_ + 1];
      } else if (f != 0.0) {
        rhsWork_[i] -= f * pivotRow_[n_];
        rhsTrue_[i] -= f * pivotRow_[n_ + 1];
      }
    }
    for (Index s = 0; s < slotRow_.size(); ++s) {
      const Index i = slotRow_[s];
      const double f = column_[i];
      if (i != p && f != 0.0) {
        double* x = xRow(s);
        subtractMultiple(x, pivotRow_.data(), f, n_);
        x[q] = -f / a;
      }
    }
    for (Index s = 0; s < slotCol_.size(); ++s) {
      const Index j = slotCol_[s];
      if (j == q) {
        continue;
      }
      const double v = pivotRow_[j];
      double* y = yCol(s);
      for (const Index i : touched_) {
        y[i] -= column_[i] * v;
      }
      y[p] = v;
    }
    double* x = xRow(rowSlotOf(p));
    std::copy(pivotRow_.begin(), pivotRow_.begin() + static_cast<std::ptrdiff_t>(n_), x);
    x[q] = 1.0 / a;
    double* y = yCol(colSlotOf(q));
    for (Index i = 0; i < m_; ++i) {
      const double f = column_[i];
      y[i] = i == p ? 1.0 / a : (f != 0.0 ? -f / a : f);
    }
    // The held-back update: the rows and the columns held explicitly are overwritten by
    // their copies when it is folded.
    std::copy(column_.begin(), column_.begin() + static_cast<std::ptrdiff_t>(m_),
              c_.begin() + static_cast<std::ptrdiff_t>(pending_ * height_));
    std::copy(pivotRow_.begin(), pivotRow_.begin() + static_cast<std::ptrdiff_t>(n_),
              r_.begin() + static_cast<std::ptrdiff_t>(pending_ * stride_));
    Index* at = nonzeroAt_.data() + pending_ * n_;
    Index nonzeros = 0;
    for (Index j = 0; j < n_; ++j) {
      if (pivotRow_[j] != 0.0) {
        at[nonzeros++] = j;
      }
    }
    nonzeros_[pending_] = nonzeros;
    ++pending_;
    for (Index j = 0; j < n_; ++j) {
      const double v = pivotRow_[j];
      norms_[j] = std::max(norms_[j], v * v * enteringWeight - 1.0);
    }
    norms_[q] = squaredNorm(y);
    std::swap(rowVar_[p], colVar_[q]);
    const bool dense = 4 * touched > m_;
    work_ += static_cast<double>(dense ? m_ : touched + 1) * static_cast<double>(n_) +
             static_cast<double>(m_ + n_) * static_cast<double>(pending_);
    if (pending_ == block_) {
      fold();
    }
  }

  const Program& p_;
  const Poll& poll_;
  Index m_, n_, stride_, height_;
  // The stored tableau's m x n part by columns (column j at t_[j * height_], padded to a
  // whole number of vector lanes), current as of the last fold; the right-hand sides and the
  // objective rows, always current.
  std::vector<double, LargeAllocator<double>> t_;
  std::vector<double> rhsWork_;
  std::vector<double> rhsTrue_;
  std::vector<double> objWork_;
  std::vector<double> objTrue_;
  std::vector<double> pivotRow_;
  std::vector<double> norms_;        // squared norm of each column over the m constraint rows
  std::vector<double> foldedNorms_;  // the same of the stored columns, exact
  std::vector<unsigned char> foldedColumn_;  // 1 where the fold in hand may change a column
  std::vector<Index> touched_;               // the rows but p where the entering column is nonzero
  std::vector<double> column_;               // the entering column, as gathered before the pivot
  std::vector<double> rhs_;                  // the right-hand side, clamped at 0, gathered with it
  std::vector<Index> rowVar_;
  std::vector<Index> colVar_;
  // The held-back pivots (see pivot and fold): pending_ of at most block_, c_ (block_ x
  // height_) the entering columns, r_ (block_ x stride_) the pivot rows divided by their
  // pivots; the rows pivoted on and the columns entered since the last fold, current and
  // explicit, in xRows_ (by slot, rowSlot_[i], or kNone) and yCols_ (colSlot_[j]).
  Index block_;
  Index pending_ = 0;
  std::vector<double> c_;
  std::vector<double> r_;
  std::vector<Index> nonzeros_;   // how many entries of each row of r_ are nonzero
  std::vector<Index> nonzeroAt_;  // and where (block_ x n)
  std::vector<double> xRows_;
  std::vector<double> yCols_;
  std::vector<Index> rowSlot_;
  std::vector<Index> colSlot_;
  std::vector<Index> slotRow_;
  std::vector<Index> slotCol_;
  std::vector<double> scratch_;            // a column measured by steepestColumn
  std::vector<double> rowBuf_;             // a current row (see currentRow)
  std::vector<double> factors_;            // scratch of columnInto
  std::vector<const double*> factorCols_;  // scratch of columnInto
  std::vector<double> foldFactors_;        // scratch of foldColumns, 2 x block_ a thread
  std::vector<const double*> foldColumns_;
  double work_ = 0;
  bool rhsPerturbed_ = true;
  bool costsPerturbed_ = true;
  int refreshes_ = 0;
  int refreshCap_ = kRefreshes;
  Index pivots_ = 0;
  Index pivotCap_ = std::numeric_limits<Index>::max();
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
// The least and the largest of len (>= 1) finite doubles, kept as four running bounds (four
// independent chains, where min_element's one chain waits on every compare) combined in a
// fixed order.
std::pair<double, double> rangeOf(const double* v, Index len) {
  std::array<double, 4> lo{v[0], v[0], v[0], v[0]};
  std::array<double, 4> hi = lo;
  Index e = 0;
  for (; e + 4 <= len; e += 4) {
    for (Index k = 0; k < 4; ++k) {
      lo[k] = std::min(lo[k], v[e + k]);
      hi[k] = std::max(hi[k], v[e + k]);
    }
  }
  for (; e < len; ++e) {
    lo[0] = std::min(lo[0], v[e]);
    hi[0] = std::max(hi[0], v[e]);
  }
  return {std::min(std::min(lo[0], lo[1]), std::min(lo[2], lo[3])),
          std::max(std::max(hi[0], hi[1]), std::max(hi[2], hi[3]))};
}

Candidate solveScaled(const std::vector<double>& a, Index m, Index n, double rowSecurity,
                      double perturbation, const Poll& poll) {
  const auto [lo, hi] = rangeOf(a.data(), a.size());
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
    const double rowMax = rangeOf(r, n).second;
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
  const Program program{a, m, n, shifted, lo, 1.0 / (hi - lo), perturbation, kNegligible * maxAbs};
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
    if (best.gap <= bound) {
      simplex.limitEffort(std::max(kPolishPivots, simplex.pivots()), kPolishRefreshes);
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
  // One pass: the first non-finite entry, or the range.
  double lo = payoff[0];
  double hi = payoff[0];
  for (Index e = 0; e < payoff.size(); ++e) {
    const double v = payoff[e];
    if (!std::isfinite(v)) {
      return failure(ZeroSumStatus::InvalidInput,
                     "the payoff matrix has a non-finite entry (" + std::to_string(v) +
                         ") at row " + std::to_string(e / n) + ", column " + std::to_string(e % n));
    }
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  const double maxAbs = std::max(std::abs(lo), std::abs(hi));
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
  std::size_t nonzero = 0;
  std::size_t small = 0;
  // A product with 2^-exponent is rounded as ldexp rounds (both exact unless the result is
  // subnormal, then rounded to nearest), and far cheaper; the factor itself is a double
  // unless max |A| is subnormal.
  const double factor = exponent >= -1022 ? std::ldexp(1.0, -exponent) : 0.0;
  for (Index e = 0; e < a.size(); ++e) {
    a[e] = factor != 0.0 ? payoff[e] * factor : timesPowerOfTwo(payoff[e], -exponent);
    nonzero += a[e] != 0.0 ? 1 : 0;
    small += a[e] != 0.0 && std::abs(a[e]) < kSpreadEntry ? 1 : 0;
  }
  const bool fineFirst = a.size() >= kSpreadGame && 2 * small > nonzero;
  const double first = fineFirst ? kFinePerturbation : kPerturbation;
  const double second = fineFirst ? kPerturbation : kFinePerturbation;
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
  Candidate best = solveScaled(a, m, n, saddle.rowSecurity, first, poll);
  const double bound = kAcceptedGap * timesPowerOfTwo(maxAbs, -exponent);
  if (best.gap > bound) {
    Candidate other = solveScaled(a, m, n, saddle.rowSecurity, second, poll);
    if (other.gap < best.gap) {
      best = std::move(other);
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
