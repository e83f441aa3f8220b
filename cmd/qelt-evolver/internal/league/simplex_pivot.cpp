// The pivot, held back for the fold, and the current entering column and leaving row formed
// from the stored tableau and the held-back pivots.

#include "league/simplex.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace league::simplex {

// Loads column q of the current tableau into column_, with the working and true objective rows'
// entries at m_ and m_ + 1. It also refreshes rhs_, the right-hand sides the ratio tests divide,
// clamped at 0 so that a value rounded slightly negative gives a ratio of 0 rather than a negative
// one. pivot reads column_ as it is left here.
void Simplex::gatherColumn(Index q) {
  columnInto(q, column_.data());
  column_[m_] = objWork_[q];
  column_[m_ + 1] = objTrue_[q];
  for (Index i = 0; i < m_; ++i) {
    rhs_[i] = std::max(0.0, rhsWork_[i]);
  }
  rhs_[m_] = std::max(0.0, objWork_[n_]);
  rhs_[m_ + 1] = std::max(0.0, objTrue_[n_]);
}

// For column j, lists each held-back pivot whose stored row is nonzero there, in pivot order: that
// entry is the factor and the pivot's stored entering column is the source. Returns how many, so a
// column no pending pivot touched costs nothing.
Index Simplex::heldBackFactors(Index j, double* factors, const double** columns) const {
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

void Simplex::columnInto(Index q, double* out) {
  // A column held explicitly is already current; any other is the stored column less each
  // held-back update, and then the rows held explicitly overwrite their entries.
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

// Gives row p of the current tableau in n_ + 2 entries, the last two being its working and true
// right-hand sides. The pointer is rowBuf_, so the next call overwrites it.
const double* Simplex::currentRow(Index p) {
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
      // The dense path is taken when more than a quarter of the pivot row is nonzero. With n_ =
      // 100, 30 nonzeros take it (120 > 100), while 25 use the index list.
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
    // Columns held explicitly override what the stored tableau and the updates gave.
    for (Index s = 0; s < slotCol_.size(); ++s) {
      out[slotCol_[s]] = yCol(s)[p];
    }
  }
  out[n_] = rhsWork_[p];
  out[n_ + 1] = rhsTrue_[p];
  return out;
}

// Needs gatherColumn(q) first. A given leaving row must be row p of the current tableau with n_ +
// 2 entries, as currentRow returns.
void Simplex::pivot(Index p, Index q, const double* leaving) {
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
  // Zeroing q keeps every subtraction below off column q; its new entries (-f/a in other rows, 1/a
  // in row p) are written directly.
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
  // Explicit rows are updated now, so they stay exact while the stored tableau waits for the fold.
  for (Index s = 0; s < slotRow_.size(); ++s) {
    const Index i = slotRow_[s];
    const double f = column_[i];
    if (i != p && f != 0.0) {
      double* x = xRow(s);
      subtractMultiple(x, pivotRow_.data(), f, n_);
      x[q] = -f / a;
    }
  }
  // Column q is skipped because its slot is rewritten below; in the others only rows with a
  // nonzero entering entry change, and row p takes the pivot-row value.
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
  // The nonzeros' indices feed currentRow's sparse path for this pivot.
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
    // Each steepest-edge estimate is only raised, from the pivot row and the entering column's
    // weight; the new column q is measured exactly from its explicit copy.
    norms_[j] = std::max(norms_[j], v * v * enteringWeight - 1.0);
  }
  norms_[q] = squaredNorm(y);
  std::swap(rowVar_[p], colVar_[q]);
  // For example, m_ = 200 with 40 touched rows gives touched = 41, which is not dense (164 <=
  // 200), so the pivot charges 42·n_ plus the cost of the pending updates.
  const bool dense = 4 * touched > m_;
  work_ += static_cast<double>(dense ? m_ : touched + 1) * static_cast<double>(n_) +
           static_cast<double>(m_ + n_) * static_cast<double>(pending_);
  // Once block_ updates are held back, they are folded into the stored tableau.
  if (pending_ == block_) {
    fold();
  }
}

}  // namespace league::simplex
