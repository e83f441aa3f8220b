// The league's inner loops over rows of doubles, private to the component. Each is a loop of
// element-wise IEEE operations (or, for dot, a fixed set of eight partial sums), compiled for
// the baseline and for the wider vector units; the results are the same doubles whichever
// runs, because no operation's order depends on the vector width.
#pragma once

#include <array>
#include <cstddef>
#include <limits>
#include <new>
#include <vector>

namespace league {

// `n` rounded up to a whole number of vector lanes (8 doubles).
[[nodiscard]] constexpr std::size_t paddedLength(std::size_t n) { return (n + 7) / 8 * 8; }

// y[j] -= f * x[j] for j < len. The ranges must not overlap.
void subtractMultiple(double* y, const double* x, double f, std::size_t len);

// y[j] -= f[0] * x[0][j], then y[j] -= f[1] * x[1][j], ... up to f[count - 1], for j < len:
// each entry rounded after every product and every subtraction in the order of l, exactly as
// `count` calls of subtractMultiple would, but with a block of y kept in registers over all
// of them (one pass over y for `count` updates). `y` must overlap none of the x[l].
void subtractMultiples(double* y, const double* const* x, const double* f, std::size_t count,
                       std::size_t len);

// y[j] -= x[j] * f where x[j] != 0, for j < len (where x[j] is 0, y[j] is left as it is,
// the sign of a zero entry included). The ranges must not overlap.
void subtractMultipleWhereNonzero(double* y, const double* x, double f, std::size_t len);

// subtractMultiples, returning the squared norm of the result: the same doubles as
// dot(y, y, len) afterwards.
[[nodiscard]] double subtractMultiplesNorm(double* y, const double* const* x, const double* f,
                                           std::size_t count, std::size_t len);

// subtractMultiplesNorm on y0 with the factors f0 and on y1 with f1, the same x[l] for both:
// the same doubles as the two calls, with each x[l] read once. y0, y1 and the x[l] must not
// overlap.
[[nodiscard]] std::array<double, 2> subtractMultiplesPairNorm(double* y0, double* y1,
                                                              const double* const* x,
                                                              const double* f0, const double* f1,
                                                              std::size_t count, std::size_t len);

// row[j] -= f * pivot[j], then norms[j] += row[j]^2, for j < len. No overlaps.
void eliminateRow(double* row, const double* pivot, double f, double* norms, std::size_t len);

// row[j] -= f * pivot[j], then norms[j] += new row[j]^2 - old row[j]^2, for j < len: the
// squared column norms kept up to date over one changed row. No overlaps.
void eliminateRowUpdatingNorms(double* row, const double* pivot, double f, double* norms,
                               std::size_t len);

// norms[j] -= row[j]^2 for j < len. No overlaps.
void subtractSquares(const double* row, double* norms, std::size_t len);

// norms[j] += row[j]^2 for j < len. No overlaps.
void accumulateSquares(const double* row, double* norms, std::size_t len);

// sum_j a[j] * b[j] over j < len, as eight interleaved partial sums added pairwise, then the
// tail in order: the same doubles at every vector width.
[[nodiscard]] double dot(const double* a, const double* b, std::size_t len);

// Memory for a large working array (the simplex tableau). A block of at least 2 MiB is
// aligned to 2 MiB, rounded up to whole 2 MiB pages, and on Linux the kernel is advised to
// back it with huge pages (an advice it may ignore: the memory is the same either way). A
// walk along a row of a column-major tableau touches one page a column; with 4 KiB pages
// nearly every such load also misses the TLB. Smaller blocks come from operator new.
// Throws std::bad_alloc when the memory cannot be had; freeLarge takes the same size.
[[nodiscard]] void* allocateLarge(std::size_t bytes);
void freeLarge(void* block, std::size_t bytes) noexcept;

// A standard allocator over allocateLarge, for std::vector.
template <class T>
struct LargeAllocator {
  using value_type = T;
  LargeAllocator() = default;
  template <class U>
  explicit LargeAllocator(const LargeAllocator<U>& /*other*/) noexcept {}
  [[nodiscard]] T* allocate(std::size_t count) {
    if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) {
      throw std::bad_alloc();
    }
    return static_cast<T*>(allocateLarge(count * sizeof(T)));
  }
  void deallocate(T* block, std::size_t count) noexcept { freeLarge(block, count * sizeof(T)); }
  template <class U>
  bool operator==(const LargeAllocator<U>& /*other*/) const noexcept {
    return true;
  }
};

// Divides every entry by the entries' sum (added in order); leaves `v` as it is when the sum
// is not positive.
void normalise(std::vector<double>& v);

}  // namespace league
