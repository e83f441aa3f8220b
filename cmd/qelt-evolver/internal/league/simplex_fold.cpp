// The fold: held-back pivots applied to the stored tableau in one pass over it (by chunks of
// columns, shared out among threads on a large tableau), the column norms taken on the way.

#include "league/simplex.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <thread>

#include "parallel/share_out.hpp"

namespace league::simplex {

void Simplex::fold() {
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
  parallel::ShareOut(n_, kFoldChunk, foldThreads(), poll_,
                     [this](Index begin, Index end, Index part, const auto& /*checkpoint*/) {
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

void Simplex::markFoldedColumns(unsigned char mark) {
  for (Index l = 0; l < pending_; ++l) {
    const Index* at = nonzeroAt_.data() + l * n_;
    for (Index e = 0; e < nonzeros_[l]; ++e) {
      foldedColumn_[at[e]] = mark;
    }
  }
}

Index Simplex::threadsFor(double multiplyAdds) {
  if (multiplyAdds < kThreadedFold) {
    return 1;
  }
  const Index cores = std::max(1U, std::thread::hardware_concurrency());
  return std::min<Index>(kFoldThreads, cores);
}

Index Simplex::foldThreads() const {
  Index heldBack = 0;
  for (Index l = 0; l < pending_; ++l) {
    heldBack += nonzeros_[l];
  }
  if (static_cast<double>(m_) * static_cast<double>(n_) < kThreadedFold) {
    return 1;
  }
  return std::min(threadsFor(static_cast<double>(m_) * static_cast<double>(heldBack)), n_);
}

void Simplex::foldColumns(Index begin, Index end, Index part) {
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

bool Simplex::sameColumns(const double* const* a, const double* const* b, Index count) {
  for (Index l = 0; l < count; ++l) {
    if (a[l] != b[l]) {
      return false;
    }
  }
  return true;
}

void Simplex::copyHeldRows(Index j) {
  double* column = t_.data() + j * height_;
  for (Index s = 0; s < slotRow_.size(); ++s) {
    column[slotRow_[s]] = xRows_[s * stride_ + j];
  }
}

void Simplex::finishColumn(Index j) {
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

}  // namespace league::simplex
