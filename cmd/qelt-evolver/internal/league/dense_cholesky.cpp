#include "league/dense_cholesky.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#include "league/kernels.hpp"
#include "simd/clones.hpp"

namespace league::dense {
namespace {

// The kernels of the factorisation and the inverse, for four rows at a time (so that each row
// they read is loaded once for four): the same operations, in the same order, as the league's
// dot and subtractMultiple on each row alone, so the doubles are those of the one-row loops
// whatever the vector width. Compiled for each vector unit (simd/clones.hpp).
constexpr std::size_t kBlock = 4;
constexpr std::size_t kPanel = 32;  // rows a panel (a multiple of kBlock)

// Four doubles as one value, so that the partial sums below stay in registers; its
// operations are element-wise, so any vector width gives the same doubles.
using Quad = double __attribute__((vector_size(32), aligned(8)));

// out[r] = dot(a[r], b, len) for r < 4, bit for bit as league::dot: eight interleaved partial
// sums (here two quads a row) added pairwise, then the tail in order. The quads are loaded
// by memcpy (rows need not be aligned to the type), and no helper returns one, whose ABI
// would depend on the vector unit.
QELT_CLONES void dot4(const double* __restrict a0, const double* __restrict a1,
                      const double* __restrict a2, const double* __restrict a3,
                      const double* __restrict b, std::size_t len, double* out) {
  // Named accumulators, not arrays: so that they stay in registers.
  Quad lo0 = {};
  Quad hi0 = {};
  Quad lo1 = {};
  Quad hi1 = {};
  Quad lo2 = {};
  Quad hi2 = {};
  Quad lo3 = {};
  Quad hi3 = {};
  const auto quad = [](Quad& q, const double* p) { std::memcpy(&q, p, sizeof q); };
  std::size_t j = 0;
  for (; j + 8 <= len; j += 8) {
    Quad vlo;
    Quad vhi;
    Quad x;
    quad(vlo, b + j);
    quad(vhi, b + j + 4);
    quad(x, a0 + j);
    lo0 += x * vlo;
    quad(x, a0 + j + 4);
    hi0 += x * vhi;
    quad(x, a1 + j);
    lo1 += x * vlo;
    quad(x, a1 + j + 4);
    hi1 += x * vhi;
    quad(x, a2 + j);
    lo2 += x * vlo;
    quad(x, a2 + j + 4);
    hi2 += x * vhi;
    quad(x, a3 + j);
    lo3 += x * vlo;
    quad(x, a3 + j + 4);
    hi3 += x * vhi;
  }
  const auto finish = [&](const Quad& lo, const Quad& hi, const double* a) {
    double tail = 0;
    for (std::size_t k = j; k < len; ++k) {
      tail += a[k] * b[k];
    }
    return (((lo[0] + lo[1]) + (lo[2] + lo[3])) + ((hi[0] + hi[1]) + (hi[2] + hi[3]))) + tail;
  };
  out[0] = finish(lo0, hi0, a0);
  out[1] = finish(lo1, hi1, a1);
  out[2] = finish(lo2, hi2, a2);
  out[3] = finish(lo3, hi3, a3);
}

// y[r][j] -= f[r] * x[j] for r < 4 and j < len, as league::subtractMultiple on each row.
QELT_CLONES void subtract4(double* __restrict y0, double* __restrict y1, double* __restrict y2,
                           double* __restrict y3, const double* __restrict x, const double* f,
                           std::size_t len) {
  const double f0 = f[0];
  const double f1 = f[1];
  const double f2 = f[2];
  const double f3 = f[3];
#pragma omp simd
  for (std::size_t j = 0; j < len; ++j) {
    const double v = x[j];
    y0[j] -= f0 * v;
    y1[j] -= f1 * v;
    y2[j] -= f2 * v;
    y3[j] -= f3 * v;
  }
}

}  // namespace

Cholesky FactoriseCholesky(std::vector<double>& a, std::size_t m, const Poll& poll,
                           InfinitePivot infinite) {
  const auto row = [&a, m](std::size_t i) { return a.data() + i * m; };
  // Entry j of the four rows from g on, from the finished row j.
  const auto entries4 = [&](std::size_t g, std::size_t j) {
    const double* rj = row(j);
    double d[4];
    dot4(row(g), row(g + 1), row(g + 2), row(g + 3), rj, j, d);
    for (std::size_t r = 0; r < kBlock; ++r) {
      row(g + r)[j] = (row(g + r)[j] - d[r]) / rj[j];
    }
  };
  // Finishes row i from column `from` on: the entries that need the rows of its own block.
  const auto finish = [&](std::size_t i, std::size_t from) {
    double* ri = row(i);
    for (std::size_t j = from; j < i; ++j) {
      ri[j] = (ri[j] - dot(ri, row(j), j)) / row(j)[j];
    }
    const double pivot = ri[i] - dot(ri, ri, i);
    if (!(pivot > 0) || (infinite == InfinitePivot::Refused && std::isinf(pivot))) {
      return false;
    }
    ri[i] = std::sqrt(pivot);
    return true;
  };
  // Panels of up to kPanel rows (whole blocks of four): each earlier row is read once for
  // the whole panel (from then on from the first-level cache), the panel's rows stay in the
  // second-level one.
  std::size_t p0 = 0;
  const std::size_t blocked = m / kBlock * kBlock;
  while (p0 < blocked) {
    if (poll.Stopped()) {
      return Cholesky::Stopped;
    }
    const std::size_t p1 = std::min(p0 + kPanel, blocked);
    for (std::size_t j = 0; j < p0; ++j) {
      for (std::size_t g = p0; g < p1; g += kBlock) {
        entries4(g, j);
      }
    }
    for (std::size_t g = p0; g < p1; g += kBlock) {
      for (std::size_t j = p0; j < g; ++j) {
        entries4(g, j);
      }
      for (std::size_t r = g; r < g + kBlock; ++r) {
        if (!finish(r, g)) {
          return Cholesky::Singular;
        }
      }
    }
    p0 = p1;
  }
  // The rows after the last block of four; below one block they are the only panel.
  if (blocked == 0 && m > 0 && poll.Stopped()) {
    return Cholesky::Stopped;
  }
  for (std::size_t i = blocked; i < m; ++i) {
    if (!finish(i, 0)) {
      return Cholesky::Singular;
    }
  }
  return Cholesky::Done;
}

void SolveCholesky(const std::vector<double>& a, std::size_t m, std::vector<double>& b) {
  for (std::size_t i = 0; i < m; ++i) {
    const double* row = a.data() + i * m;
    b[i] = (b[i] - dot(row, b.data(), i)) / row[i];
  }
  for (std::size_t i = m; i-- > 0;) {
    const double* row = a.data() + i * m;
    b[i] /= row[i];
    subtractMultiple(b.data(), row, b[i], i);
  }
}

std::vector<double> CholeskyInverseDiagonal(const std::vector<double>& a, std::size_t m,
                                            std::vector<double>& work) {
  std::vector<double> diagonal(m, 0);
  const auto lrow = [&a, m](std::size_t i) { return a.data() + i * m; };
  const auto xrow = [&work, m](std::size_t i) { return work.data() + i * m; };
  // Subtracts L_rk X_k from the four rows from g on.
  const auto subtract = [&](std::size_t g, std::size_t k) {
    const double f[4] = {lrow(g)[k], lrow(g + 1)[k], lrow(g + 2)[k], lrow(g + 3)[k]};
    subtract4(xrow(g), xrow(g + 1), xrow(g + 2), xrow(g + 3), xrow(k), f, k + 1);
  };
  // Row i from the rows k in [from, i), then scaled.
  const auto finish = [&](std::size_t i, std::size_t from) {
    double* x = xrow(i);
    const double* l = lrow(i);
    for (std::size_t k = from; k < i; ++k) {
      subtractMultiple(x, xrow(k), l[k], k + 1);
    }
    const double pivot = l[i];
    for (std::size_t k = 0; k < i; ++k) {
      x[k] /= pivot;
    }
    x[i] = 1 / pivot;
    accumulateSquares(x, diagonal.data(), i + 1);
  };
  // Panels as in FactoriseCholesky(): each earlier row of X is read once for the whole panel.
  std::size_t p0 = 0;
  const std::size_t blocked = m / kBlock * kBlock;
  while (p0 < blocked) {
    const std::size_t p1 = std::min(p0 + kPanel, blocked);
    for (std::size_t r = p0; r < p1; ++r) {
      std::fill(xrow(r), xrow(r) + r + 1, 0.0);
    }
    for (std::size_t k = 0; k < p0; ++k) {
      for (std::size_t g = p0; g < p1; g += kBlock) {
        subtract(g, k);
      }
    }
    for (std::size_t g = p0; g < p1; g += kBlock) {
      for (std::size_t k = p0; k < g; ++k) {
        subtract(g, k);
      }
      for (std::size_t r = g; r < g + kBlock; ++r) {
        finish(r, g);
      }
    }
    p0 = p1;
  }
  for (std::size_t i = blocked; i < m; ++i) {
    std::fill(xrow(i), xrow(i) + i + 1, 0.0);
    finish(i, 0);
  }
  return diagonal;
}

}  // namespace league::dense
