#include "league/kernels.hpp"

#include <array>
#include <cstring>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "simd/clones.hpp"

namespace league {

// The element-wise loops carry `omp simd` (with -fopenmp-simd, no OpenMP runtime) so that
// they vectorize at -O2; none of them is a reduction across lanes. Each kernel is compiled
// for each vector unit (simd/clones.hpp).
QELT_CLONES_DECLARED void subtractMultiple(double* __restrict y, const double* __restrict x,
                                           double f, std::size_t len) {
#pragma omp simd
  for (std::size_t j = 0; j < len; ++j) {
    y[j] -= f * x[j];
  }
}

// Four doubles operated on element by element (GCC's and clang's vector extension; two SSE
// registers on the baseline, one AVX register on the wider units): the same IEEE operations
// as a scalar loop, kept in registers where an array would be spilled to memory. Moved in and
// out by memcpy (unaligned, no aliasing questions) rather than by functions, whose vector
// return type would differ between the clones' ABIs.
using Lanes = double __attribute__((vector_size(32)));

namespace {

// Eight partial sums of squares kept as `dot` keeps them: lane k of `low` and `high` sums the
// entries j with j % 8 == k (low for k < 4), block by block; entries past the last whole
// block of eight go to `tail`, in order.
struct SquareSums {
  Lanes low{};
  Lanes high{};
  double tail = 0;

  // Adds y[begin, len), begin a multiple of eight.
  void add(const double* y, std::size_t begin, std::size_t len) {
    for (; begin + 8 <= len; begin += 8) {
      Lanes v0;
      Lanes v1;
      std::memcpy(&v0, y + begin, sizeof v0);
      std::memcpy(&v1, y + begin + 4, sizeof v1);
      low += v0 * v0;
      high += v1 * v1;
    }
    for (; begin < len; ++begin) {
      tail += y[begin] * y[begin];
    }
  }

  [[nodiscard]] double total() const {
    std::array<double, 8> acc{};
    std::memcpy(acc.data(), &low, sizeof low);
    std::memcpy(acc.data() + 4, &high, sizeof high);
    return (((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]))) +
           tail;
  }
};

// The body of subtractMultiples; with kNorm also the squared norm of the result, summed as
// dot sums it. Inlined into each clone, so compiled for the clone's vector unit.
template <bool kNorm>
[[gnu::always_inline]] inline double subtractMultiplesBody(double* __restrict y,
                                                           const double* const* x, const double* f,
                                                           std::size_t count, std::size_t len) {
  // Sixteen entries of y stay in registers over all `count` updates: y is read and written
  // once, and each update reads only its own row.
  constexpr std::size_t kLanes = 4;
  SquareSums sums;
  std::size_t j = 0;
  for (; j + 4 * kLanes <= len; j += 4 * kLanes) {
    Lanes a0;
    Lanes a1;
    Lanes a2;
    Lanes a3;
    std::memcpy(&a0, y + j, sizeof a0);
    std::memcpy(&a1, y + j + kLanes, sizeof a1);
    std::memcpy(&a2, y + j + 2 * kLanes, sizeof a2);
    std::memcpy(&a3, y + j + 3 * kLanes, sizeof a3);
    for (std::size_t l = 0; l < count; ++l) {
      const Lanes fl = Lanes{} + f[l];
      const double* xl = x[l] + j;
      Lanes b0;
      Lanes b1;
      Lanes b2;
      Lanes b3;
      std::memcpy(&b0, xl, sizeof b0);
      std::memcpy(&b1, xl + kLanes, sizeof b1);
      std::memcpy(&b2, xl + 2 * kLanes, sizeof b2);
      std::memcpy(&b3, xl + 3 * kLanes, sizeof b3);
      a0 -= fl * b0;
      a1 -= fl * b1;
      a2 -= fl * b2;
      a3 -= fl * b3;
    }
    std::memcpy(y + j, &a0, sizeof a0);
    std::memcpy(y + j + kLanes, &a1, sizeof a1);
    std::memcpy(y + j + 2 * kLanes, &a2, sizeof a2);
    std::memcpy(y + j + 3 * kLanes, &a3, sizeof a3);
    if constexpr (kNorm) {
      sums.low += a0 * a0;
      sums.high += a1 * a1;
      sums.low += a2 * a2;
      sums.high += a3 * a3;
    }
  }
  for (; j < len; ++j) {
    double v = y[j];
    for (std::size_t l = 0; l < count; ++l) {
      v -= f[l] * x[l][j];
    }
    y[j] = v;
  }
  if constexpr (kNorm) {
    sums.add(y, len - len % (4 * kLanes), len);
    return sums.total();
  }
  return 0;
}

}  // namespace

QELT_CLONES_DECLARED void subtractMultiples(double* __restrict y, const double* const* x,
                                            const double* f, std::size_t count, std::size_t len) {
  (void)subtractMultiplesBody<false>(y, x, f, count, len);
}

QELT_CLONES_DECLARED double subtractMultiplesNorm(double* __restrict y, const double* const* x,
                                                  const double* f, std::size_t count,
                                                  std::size_t len) {
  return subtractMultiplesBody<true>(y, x, f, count, len);
}

namespace {

// The body of subtractMultiplesPairNorm; kOne for count == 1 (every fold of a tableau that
// takes each pivot at once), where the factors and the column are read once for the whole
// pass instead of once per block of eight.
template <bool kOne>
[[gnu::always_inline]] inline std::array<double, 2> subtractMultiplesPairBody(
    double* __restrict y0, double* __restrict y1, const double* const* x, const double* f0,
    const double* f1, std::size_t count, std::size_t len) {
  // Eight entries of each of y0 and y1 stay in registers, and each load of an x[l] serves
  // both.
  constexpr std::size_t kLanes = 4;
  const std::size_t updates = kOne ? 1 : count;
  SquareSums sums0;
  SquareSums sums1;
  std::size_t j = 0;
  for (; j + 2 * kLanes <= len; j += 2 * kLanes) {
    Lanes a0;
    Lanes a1;
    Lanes b0;
    Lanes b1;
    std::memcpy(&a0, y0 + j, sizeof a0);
    std::memcpy(&a1, y0 + j + kLanes, sizeof a1);
    std::memcpy(&b0, y1 + j, sizeof b0);
    std::memcpy(&b1, y1 + j + kLanes, sizeof b1);
    for (std::size_t l = 0; l < updates; ++l) {
      const Lanes g0 = Lanes{} + f0[l];
      const Lanes g1 = Lanes{} + f1[l];
      const double* xl = x[l] + j;
      Lanes x0;
      Lanes x1;
      std::memcpy(&x0, xl, sizeof x0);
      std::memcpy(&x1, xl + kLanes, sizeof x1);
      a0 -= g0 * x0;
      a1 -= g0 * x1;
      b0 -= g1 * x0;
      b1 -= g1 * x1;
    }
    std::memcpy(y0 + j, &a0, sizeof a0);
    std::memcpy(y0 + j + kLanes, &a1, sizeof a1);
    std::memcpy(y1 + j, &b0, sizeof b0);
    std::memcpy(y1 + j + kLanes, &b1, sizeof b1);
    sums0.low += a0 * a0;
    sums0.high += a1 * a1;
    sums1.low += b0 * b0;
    sums1.high += b1 * b1;
  }
  for (; j < len; ++j) {
    double v0 = y0[j];
    double v1 = y1[j];
    for (std::size_t l = 0; l < updates; ++l) {
      v0 -= f0[l] * x[l][j];
      v1 -= f1[l] * x[l][j];
    }
    y0[j] = v0;
    y1[j] = v1;
    sums0.tail += v0 * v0;
    sums1.tail += v1 * v1;
  }
  return {sums0.total(), sums1.total()};
}

}  // namespace

QELT_CLONES_DECLARED std::array<double, 2> subtractMultiplesPairNorm(
    double* __restrict y0, double* __restrict y1, const double* const* x, const double* f0,
    const double* f1, std::size_t count, std::size_t len) {
  return count == 1 ? subtractMultiplesPairBody<true>(y0, y1, x, f0, f1, count, len)
                    : subtractMultiplesPairBody<false>(y0, y1, x, f0, f1, count, len);
}

QELT_CLONES_DECLARED void subtractMultipleWhereNonzero(double* __restrict y,
                                                       const double* __restrict x, double f,
                                                       std::size_t len) {
#pragma omp simd
  for (std::size_t j = 0; j < len; ++j) {
    const double v = y[j];
    const double w = v - x[j] * f;
    y[j] = x[j] != 0.0 ? w : v;
  }
}

QELT_CLONES_DECLARED void eliminateRow(double* __restrict row, const double* __restrict pivot,
                                       double f, double* __restrict norms, std::size_t len) {
#pragma omp simd
  for (std::size_t j = 0; j < len; ++j) {
    const double v = row[j] - f * pivot[j];
    row[j] = v;
    norms[j] += v * v;
  }
}

QELT_CLONES_DECLARED void eliminateRowUpdatingNorms(double* __restrict row,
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

QELT_CLONES_DECLARED void subtractSquares(const double* __restrict row, double* __restrict norms,
                                          std::size_t len) {
#pragma omp simd
  for (std::size_t j = 0; j < len; ++j) {
    norms[j] -= row[j] * row[j];
  }
}

QELT_CLONES_DECLARED void accumulateSquares(const double* __restrict row, double* __restrict norms,
                                            std::size_t len) {
#pragma omp simd
  for (std::size_t j = 0; j < len; ++j) {
    norms[j] += row[j] * row[j];
  }
}

QELT_CLONES_DECLARED double dot(const double* __restrict a, const double* __restrict b,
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

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20U;

std::size_t roundedToHugePages(std::size_t bytes) {
  return (bytes + kHugePage - 1) / kHugePage * kHugePage;
}
}  // namespace

void* allocateLarge(std::size_t bytes) {
  if (bytes < kHugePage) {
    return ::operator new(bytes);
  }
  if (bytes > std::numeric_limits<std::size_t>::max() - kHugePage) {
    throw std::bad_alloc();
  }
  const std::size_t rounded = roundedToHugePages(bytes);
  void* block = ::operator new (rounded, std::align_val_t{kHugePage});
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  // Advice only: where transparent huge pages are off, the call fails and nothing changes.
  (void)madvise(block, rounded, MADV_HUGEPAGE);
#endif
  return block;
}

void freeLarge(void* block, std::size_t bytes) noexcept {
  if (block == nullptr) {
    return;
  }
  if (bytes < kHugePage) {
    ::operator delete(block);
    return;
  }
  ::operator delete (block, std::align_val_t{kHugePage});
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
