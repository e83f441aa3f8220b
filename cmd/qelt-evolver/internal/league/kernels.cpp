#include "league/kernels.hpp"

#include <array>

namespace league {

// The element-wise loops carry `omp simd` (with -fopenmp-simd, no OpenMP runtime) so that
// they vectorize at -O2; none of them is a reduction across lanes. Each kernel is compiled
// for the baseline and again for the wider vector units, and the loader picks the widest the
// processor has (an ifunc).
// GCC only: clang 14's resolver for target_clones("arch=x86-64-v4", ...) picks the AVX-512
// clone on processors without AVX-512 (SIGILL), so clang builds keep the baseline loops, which
// give the same doubles.
#if defined(__x86_64__) && defined(__ELF__) && !defined(__clang__)
#define QELT_LEAGUE_CLONES [[gnu::target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")]]
#else
#define QELT_LEAGUE_CLONES
#endif

QELT_LEAGUE_CLONES void subtractMultiple(double* __restrict y, const double* __restrict x, double f,
                                         std::size_t len) {
#pragma omp simd
  for (std::size_t j = 0; j < len; ++j) {
    y[j] -= f * x[j];
  }
}

QELT_LEAGUE_CLONES void eliminateRow(double* __restrict row, const double* __restrict pivot,
                                     double f, double* __restrict norms, std::size_t len) {
#pragma omp simd
  for (std::size_t j = 0; j < len; ++j) {
    const double v = row[j] - f * pivot[j];
    row[j] = v;
    norms[j] += v * v;
  }
}

QELT_LEAGUE_CLONES void eliminateRowUpdatingNorms(double* __restrict row,
                                                  const double* __restrict pivot, double f,
                                                  double* __restrict norms, std::size_t len) {
#pragma omp simd
  for (std::size_t j = 0; j < len; ++j) {
    const double old = row[j];
    const double v = old - f * pivot[j];
    row[j] = v;
    norms[j] += v * v - old * old;
  }
}

QELT_LEAGUE_CLONES void subtractSquares(const double* __restrict row, double* __restrict norms,
                                        std::size_t len) {
#pragma omp simd
  for (std::size_t j = 0; j < len; ++j) {
    norms[j] -= row[j] * row[j];
  }
}

QELT_LEAGUE_CLONES void accumulateSquares(const double* __restrict row, double* __restrict norms,
                                          std::size_t len) {
#pragma omp simd
  for (std::size_t j = 0; j < len; ++j) {
    norms[j] += row[j] * row[j];
  }
}

QELT_LEAGUE_CLONES double dot(const double* __restrict a, const double* __restrict b,
                              std::size_t len) {
  std::array<double, 8> acc{};
  std::size_t j = 0;
  for (; j + 8 <= len; j += 8) {
#pragma omp simd
    for (std::size_t k = 0; k < 8; ++k) {
      acc[k] += a[j + k] * b[j + k];
    }
  }
  double tail = 0;
  for (; j < len; ++j) {
    tail += a[j] * b[j];
  }
  return (((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]))) + tail;
}

void normalise(std::vector<double>& v) {
  double sum = 0;
  for (const double e : v) {
    sum += e;
  }
  if (sum > 0) {
    for (double& e : v) {
      e /= sum;
    }
  }
}

}  // namespace league
