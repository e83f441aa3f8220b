/*
 * Factorises a square matrix in place by Gaussian elimination with partial pivoting, then solves
 * either M·z = b or Mᵀ·t = b with the factors. FactoriseLu must run first: it leaves the
 * multipliers of L below the diagonal, U on and above it, and in perm the original row now at each
 * position. SolveLu and SolveLuTransposed only read those and return new vectors. Row r starts at
 * r * stride, so the matrix may sit in a wider buffer.
 */
#include "league/dense_lu.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "league/kernels.hpp"

namespace league::dense {

using Index = std::size_t;

bool FactoriseLu(std::vector<double>& lu, Index k, Index stride, std::vector<Index>& perm,
                 const Poll& poll) {
  perm.resize(k);
  for (Index r = 0; r < k; ++r) {
    perm[r] = r;
  }
  for (Index c = 0; c < k; ++c) {
    if (c % 64 == 0) {
      // Called at columns 0, 64, 128 and so on; its result is not used, so it can end the loop
      // only by throwing, which leaves lu and perm partly factorised.
      poll();
    }
    Index best = c;
    for (Index r = c + 1; r < k; ++r) {
      // The strict > keeps the earliest of equal magnitudes: for column entries 3, -5, 5 the pivot
      // is the -5.
      if (std::abs(lu[r * stride + c]) > std::abs(lu[best * stride + c])) {
        best = r;
      }
    }
    // best holds the largest magnitude, so a zero here means every entry left in the column is
    // zero.
    if (lu[best * stride + c] == 0.0) {
      return false;
    }
    if (best != c) {
      // The whole row is swapped, the multipliers already stored left of c included, so L follows
      // the same permutation as perm.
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

std::vector<double> SolveLu(const std::vector<double>& lu, Index size, Index stride,
                            const std::vector<Index>& perm, const std::vector<double>& b) {
  const auto at = [&](Index r, Index c) { return lu[r * stride + c]; };
  std::vector<double> z(size, 0.0);
  for (Index r = 0; r < size; ++r) {
    // The permutation is applied as b is read; L has a unit diagonal, so there is no division.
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
}

std::vector<double> SolveLuTransposed(const std::vector<double>& lu, Index size, Index stride,
                                      const std::vector<Index>& perm,
                                      const std::vector<double>& b) {
  const auto at = [&](Index r, Index c) { return lu[r * stride + c]; };
  std::vector<double> s = b;
  // Uᵀ is lower triangular, read as at(c, r), and keeps U's diagonal, hence the division.
  for (Index r = 0; r < size; ++r) {
    double v = s[r];
    for (Index c = 0; c < r; ++c) {
      v -= at(c, r) * s[c];
    }
    s[r] = v / at(r, r);
  }
  // Lᵀ is upper triangular with a unit diagonal, so nothing is divided.
  for (Index r = size; r-- > 0;) {
    double v = s[r];
    for (Index c = r + 1; c < size; ++c) {
      v -= at(c, r) * s[c];
    }
    s[r] = v;
  }
  std::vector<double> t(size, 0.0);
  for (Index r = 0; r < size; ++r) {
    // Row r of the factors came from original row perm[r], so each entry goes back to that
    // position.
    t[perm[r]] = s[r];
  }
  return t;
}

}  // namespace league::dense
