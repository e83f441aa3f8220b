// The simplex pivot loop: the tableau set up on the slack basis, the primal and dual passes,
// the polish, the removal of the perturbations and the rebuild on drift.

#include "league/simplex.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace league::simplex {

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

Simplex::Simplex(const Program& p, const Poll& poll)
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

bool Simplex::rebuild() {
  rhsPerturbed_ = true;
  costsPerturbed_ = true;
  return rebuildTableau();
}

std::vector<double> Simplex::primalSolution() const {
  std::vector<double> u(n_, 0.0);
  for (Index i = 0; i < m_; ++i) {
    if (rowVar_[i] < n_) {
      u[rowVar_[i]] = std::max(0.0, rhsWork_[i]);
    }
  }
  return u;
}

std::vector<double> Simplex::dualSolution() const {
  std::vector<double> w(m_, 0.0);
  for (Index j = 0; j < n_; ++j) {
    if (colVar_[j] >= n_) {
      w[colVar_[j] - n_] = std::max(0.0, objWork_[j]);
    }
  }
  return w;
}

std::pair<std::vector<Index>, std::vector<Index>> Simplex::support() const {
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

void Simplex::limitEffort(Index pivots, int refreshes) {
  pivotCap_ = std::min(pivotCap_, pivots_ + pivots);
  refreshCap_ = std::min(refreshCap_, refreshes_ + refreshes);
}

bool Simplex::primal() {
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

bool Simplex::dual() {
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
    const std::optional<Index> q = dualColumn(leaving);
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

bool Simplex::polish() {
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

void Simplex::unperturbRhs() {
  rhsPerturbed_ = false;
  rhsWork_ = rhsTrue_;
  objWork_[n_] = objWork_[n_ + 1];
  objTrue_[n_] = objTrue_[n_ + 1];
}

void Simplex::unperturbCosts() {
  costsPerturbed_ = false;
  objWork_ = objTrue_;
}

bool Simplex::refreshIfDrifted(double before, double after, bool shouldRise) {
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

}  // namespace league::simplex
