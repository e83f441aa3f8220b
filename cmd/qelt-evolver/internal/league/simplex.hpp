// The simplex method of the zero-sum solver (see zero_sum.hpp for the method as a whole): the
// tolerances of its linear program, the program itself, and the tableau with its held-back
// pivots. Simplex is defined across a file for each role: the pivot loop and its stages
// (simplex.cpp), the rebuild of the tableau from the matrix (simplex_rebuild.cpp), pricing
// (simplex_pricing.cpp), the ratio tests (simplex_ratio.cpp), the pivot and the current rows
// and columns it reads (simplex_pivot.cpp), and the fold of held-back pivots
// (simplex_fold.cpp). Internal to the league library.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "league/kernels.hpp"
#include "league/stop.hpp"
#include "prng/splitmix.hpp"

namespace league::simplex {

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
// Times the tableau is rebuilt from the original matrix when its answer misses the bound,
// and when a pivot shows that its rounding has drifted (a solve whose tableau keeps drifting
// after that many rebuilds ends the stage: it wanders, each rebuild costing about a
// factorisation, and the finer perturbation or the other player's program gets its turn).
constexpr int kRepairs = 4;
constexpr int kRefreshes = 8;

// No row or column: an empty slot of the held-back pivots.
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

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

// 1 + delta * (1 + xi), xi in [0, 1) a fixed hash of `key`.
inline double perturbedOne(std::uint64_t key, double delta) {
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
  Simplex(const Program& p, const Poll& poll);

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
  bool rebuild();

  // The primal solution u (by variable) and the duals w of the constraints, clamped at 0.
  [[nodiscard]] std::vector<double> primalSolution() const;
  [[nodiscard]] std::vector<double> dualSolution() const;
  // The final basis: the columns of the game that are basic and the rows whose slack is
  // not, both ascending; equally many.
  [[nodiscard]] std::pair<std::vector<Index>, std::vector<Index>> support() const;
  // Multiply-adds spent on the tableau so far: what a final O(k^3) solve is weighed against.
  [[nodiscard]] double work() const { return work_; }

  // Caps the rest of the solve at `pivots` more pivots and `refreshes` more rebuilds on
  // drift (never raising the caps): a stage that reaches either ends unfinished. For
  // polishing an answer that already meets the bound.
  void limitEffort(Index pivots, int refreshes);
  [[nodiscard]] Index pivots() const { return pivots_; }

 private:
  // Far more than any sound run takes (about 1-3 x min(m, n)): only a run whose rounding
  // makes it wander reaches it.
  [[nodiscard]] Index pivotLimit() const { return 10 * (m_ + n_) + 1000; }

  // Primal simplex on the working right-hand side until no column improves the objective.
  // False when the pivots ran out or no row bounds an improving column (neither happens in
  // exact arithmetic: the program is bounded, and the anti-cycling rule ends).
  bool primal();

  // Dual simplex on the working right-hand side: while a basic variable is below
  // -kFeasibility, the most negative leaves and the column that keeps every reduced cost
  // optimal (Harris's two passes, the largest pivot among near-ties) enters. False when no
  // column can enter or the pivots ran out.
  bool dual();

  // Alternates dual and primal simplex on the true program until the basis is both
  // feasible and optimal (each pass mends what Harris's tolerances let the other leave).
  bool polish();

  // The working right-hand side becomes the true one (carried along in its own column).
  void unperturbRhs();
  // The working objective becomes the true one (carried along in its own row).
  void unperturbCosts();

  // Whether a pivot moved the objective the wrong way by more than rounding: the sign that
  // the tableau's accumulated error has grown past what the tolerances absorb (bases of
  // badly scaled games, entries over many orders of magnitude). The tableau is then rebuilt
  // from the matrix on the current basis, at most kRefreshes times a solve. False when
  // the stage should end: the rebuild failed, or the tableau drifted again after the last
  // rebuild it was allowed.
  bool refreshIfDrifted(double before, double after, bool shouldRise);

  // Entries [begin, end) of row i of the tableau (n entries, then the working and the true
  // right-hand side, then padding, which is dropped; for i = m and m + 1 the working and the
  // true objective), given in r[0, end - begin), stored. No pivot may be held back. Calls on
  // disjoint ranges write disjoint memory.
  void storeRowPart(Index i, const double* r, Index begin, Index end);

  // The tableau of the current basis, computed afresh from the program's matrix. With J the
  // basic columns of the game (in the order of the tableau rows that carry them) and I the
  // rows whose slack is nonbasic, B_IJ·u_J = 1_I - B_I,N·u_N - s_I gives the rows of u_J by
  // one LU factorisation of B_IJ, and every other row follows by substitution.
  bool rebuildTableau();

  // The squared norm of a column of m entries, as eight partial sums (the same doubles at
  // every vector width).
  [[nodiscard]] double squaredNorm(const double* column) const { return dot(column, column, m_); }

  void recomputeNorms();

  // Steepest edge: the improving column with the largest squared reduced cost per squared
  // length of its edge (1 + the column's squared norm); the first such column on ties. While
  // pivots are held back the stored norms are estimates (see pivot): the kMeasured columns
  // that lead by those are measured exactly, and the best of them by its exact norm is
  // taken.
  [[nodiscard]] std::optional<Index> steepestColumn();

  // Bland: the improving column of the lowest variable label.
  [[nodiscard]] std::optional<Index> blandColumn() const;

  // The entering column of the dual simplex for the leaving row `leaving` (currentRow): among
  // the columns that keep every reduced cost optimal (Harris's two passes), the largest pivot.
  [[nodiscard]] std::optional<Index> dualColumn(const double* leaving) const;

  // The current column q and the right-hand side, clamped at 0, in column_ and rhs_ (m
  // constraint rows, then the two objective rows).
  void gatherColumn(Index q);

  // The nonzero multipliers of the held-back updates of column j, in pivot order, and the
  // entering columns they multiply, into `factors` and `columns` (block_ each); returns how
  // many.
  Index heldBackFactors(Index j, double* factors, const double** columns) const;

  // The squared norm of column j as it now stands: kept from the last fold when no held-back
  // pivot has changed the column (the common case on sparse games), else measured.
  [[nodiscard]] double exactNorm(Index j);

  // Whether column j (not entered since the last fold) holds the stored values: no held-back
  // update touches it and the rows pivoted on since then hold there what is stored.
  [[nodiscard]] bool unchangedSinceFold(Index j) const;

  // The current entries of column q in the m constraint rows, into `out`: the explicit copy
  // when column q entered since the last fold, else the stored column less the held-back
  // updates (the same operations in the same order as the fold's), with the rows pivoted on
  // since then taken from their explicit copies.
  void columnInto(Index q, double* out);

  // The current row p (its n entries, then the working and the true right-hand side) in
  // rowBuf_, entry by entry as columnInto computes them.
  const double* currentRow(Index p);

  // Applies the held-back pivots to the stored tableau: each column not entered since the
  // last fold takes its updates in one pass (the same roundings, in the same order, as had
  // each pivot been applied at once), the rows and columns held explicitly are copied in, and
  // the squared column norms are computed afresh on the way. On a large tableau chunks of
  // columns are shared out among threads (see shareOut).
  void fold();

  // Sets foldedColumn_ to `mark` at the nonzero entries of every held-back pivot row.
  void markFoldedColumns(unsigned char mark);

  // Threads for `multiplyAdds` of work that can be split: one below kThreadedFold (starting
  // threads would cost more than they save), else up to kFoldThreads.
  [[nodiscard]] static Index threadsFor(double multiplyAdds);

  // Threads for a fold: one unless the tableau is large enough for a split to pay.
  [[nodiscard]] Index foldThreads() const;

  // The fold of columns [begin, end), with the scratch of thread `part`. Neighbouring columns that
  // take the same updates (every column of a dense tableau) go in pairs, each load of an entering
  // column serving both.
  void foldColumns(Index begin, Index end, Index part);

  // Whether two lists of held-back columns are the same (a loop: the lists are short, often
  // of one).
  static bool sameColumns(const double* const* a, const double* const* b, Index count);

  // The rows held explicitly copied into column j (not itself held explicitly).
  void copyHeldRows(Index j);

  // The rows held explicitly copied into column j (neither held explicitly nor updated),
  // and its norm taken afresh if they changed it.
  void finishColumn(Index j);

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
  [[nodiscard]] std::optional<Index> harrisRow() const;

  // Bland: the smallest exact ratio, ties to the basic variable of the lowest label.
  [[nodiscard]] std::optional<Index> blandRow() const;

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
  void pivot(Index p, Index q, const double* leaving = nullptr);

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

}  // namespace league::simplex
