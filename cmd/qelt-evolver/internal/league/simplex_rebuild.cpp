// The tableau of the current basis computed afresh from the program's matrix (by chunks of
// columns, shared out among threads), which takes away the rounding the pivots accumulated.

#include "league/simplex.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "league/dense_lu.hpp"
#include "parallel/share_out.hpp"

namespace league::simplex {

void Simplex::storeRowPart(Index i, const double* r, Index begin, Index end) {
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

bool Simplex::rebuildTableau() {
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
  if (!dense::FactoriseLu(lu, k, kStride, perm, poll_)) {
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
  parallel::ShareOut(
      stride_, kRebuildChunk, threads, poll_,
      [&](Index begin, Index end, Index part, const auto& checkpoint) {
        double* f = multipliers.data() + part * scratch;
        const double** x = sources.data() + part * scratch;
        const Index len = end - begin;
        // y (this chunk's columns of a row) less multiples[c] times G's row c for
        // each c in [from, to) where multiples[c] is nonzero, c ascending.
        const auto eliminate = [&](double* y, const double* multiples, Index from, Index to) {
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

}  // namespace league::simplex
