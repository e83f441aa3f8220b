// The league's dense linear algebra: the blocked Cholesky gives exactly the doubles of the
// one-row loop it stands for, at every size around its blocks of four and panels of 32 (the
// ratings' digests and the maximum-entropy answers depend on every bit); its refusals and
// its stop; and the rules the LU documents for its pivots and its polls.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "league/dense_cholesky.hpp"
#include "league/dense_lu.hpp"
#include "league/kernels.hpp"
#include "league/stop.hpp"
#include "prng/generator.hpp"

namespace league::dense {
namespace {

double uniform(prng::Generator& g) { return static_cast<double>(g.Next() >> 11U) * 0x1p-53; }

bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) {
      return false;
    }
  }
  return true;
}

// A symmetric positive definite m x m matrix (lower triangle, row-major): B Bᵀ + m I with
// entries of B over several orders of magnitude, so that the order of the roundings shows.
std::vector<double> definite(std::size_t m, std::uint64_t seed) {
  prng::Generator g(seed);
  std::vector<double> b(m * m);
  for (double& e : b) {
    e = (uniform(g) - 0.5) * std::ldexp(1.0, static_cast<int>(uniform(g) * 12) - 6);
  }
  std::vector<double> a(m * m, 0.0);
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      a[i * m + j] = dot(&b[i * m], &b[j * m], m) + (i == j ? static_cast<double>(m) : 0.0);
    }
  }
  return a;
}

// The one-row Cholesky–Banachiewicz loop with league::dot, the factorisation's contract.
void rowByRow(std::vector<double>& a, std::size_t m) {
  for (std::size_t i = 0; i < m; ++i) {
    double* ri = &a[i * m];
    for (std::size_t j = 0; j < i; ++j) {
      ri[j] = (ri[j] - dot(ri, &a[j * m], j)) / a[j * m + j];
    }
    ri[i] = std::sqrt(ri[i] - dot(ri, ri, i));
  }
}

const std::function<bool()> kNever;

TEST(DenseCholesky, BlockedFactorAndInverseAreTheDoublesOfTheOneRowLoops) {
  const Poll never(kNever);
  for (std::size_t m = 1; m <= 100; m += (m < 70 ? 1 : 10)) {
    std::vector<double> a = definite(m, 100 + m);
    std::vector<double> plain = a;
    ASSERT_EQ(FactoriseCholesky(a, m, never, InfinitePivot::Refused), Cholesky::Done) << m;
    rowByRow(plain, m);
    ASSERT_TRUE(sameBits(a, plain)) << "m = " << m;

    // The solve: forward with dot, backward by columns of Lᵀ; L Lᵀ x reproduces b.
    std::vector<double> b(m);
    for (std::size_t i = 0; i < m; ++i) {
      b[i] = static_cast<double>(i % 7) - 3;
    }
    std::vector<double> x = b;
    SolveCholesky(a, m, x);
    std::vector<double> y(m, 0.0);  // Lᵀ x
    for (std::size_t i = 0; i < m; ++i) {
      for (std::size_t k = i; k < m; ++k) {
        y[i] += a[k * m + i] * x[k];
      }
    }
    for (std::size_t i = 0; i < m; ++i) {
      double lx = 0;  // (L y)_i
      for (std::size_t k = 0; k <= i; ++k) {
        lx += a[i * m + k] * y[k];
      }
      EXPECT_NEAR(lx, b[i], 1e-10 * (1 + std::abs(b[i]))) << "m = " << m << ", row " << i;
    }

    // The inverse's diagonal: X = L^-1 row by row in order of k, then its column sums of
    // squares, against the blocked form.
    std::vector<double> work(m * m);
    const std::vector<double> diagonal = CholeskyInverseDiagonal(a, m, work);
    std::vector<double> inv(m * m, 0.0);
    std::vector<double> expected(m, 0.0);
    for (std::size_t i = 0; i < m; ++i) {
      double* xi = &inv[i * m];
      for (std::size_t k = 0; k < i; ++k) {
        subtractMultiple(xi, &inv[k * m], a[i * m + k], k + 1);
      }
      for (std::size_t k = 0; k < i; ++k) {
        xi[k] /= a[i * m + i];
      }
      xi[i] = 1 / a[i * m + i];
      accumulateSquares(xi, expected.data(), i + 1);
    }
    ASSERT_TRUE(sameBits(diagonal, expected)) << "m = " << m;
  }
}

TEST(DenseCholesky, RefusesPivotsThatAreNotPositiveAndInfiniteOnesOnlyWhenAsked) {
  const Poll never(kNever);
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double corner;  // the last diagonal entry of a 5 x 5 identity (a tail row after a block)
    Cholesky refused;
    Cholesky kept;
  };
  const Case cases[] = {
      {1.0, Cholesky::Done, Cholesky::Done},          {0.0, Cholesky::Singular, Cholesky::Singular},
      {-1.0, Cholesky::Singular, Cholesky::Singular}, {nan, Cholesky::Singular, Cholesky::Singular},
      {-inf, Cholesky::Singular, Cholesky::Singular}, {inf, Cholesky::Singular, Cholesky::Done},
  };
  for (const Case& c : cases) {
    for (const std::size_t at : {std::size_t{2}, std::size_t{4}}) {  // in the block, in the tail
      std::vector<double> a(25, 0.0);
      for (std::size_t i = 0; i < 5; ++i) {
        a[i * 5 + i] = i == at ? c.corner : 1.0;
      }
      std::vector<double> b = a;
      EXPECT_EQ(FactoriseCholesky(a, 5, never, InfinitePivot::Refused), c.refused)
          << c.corner << " at " << at;
      EXPECT_EQ(FactoriseCholesky(b, 5, never, InfinitePivot::Kept), c.kept)
          << c.corner << " at " << at;
    }
  }
}

TEST(DenseCholesky, AsksBeforeEachPanelOf32RowsAndStopsAtTheAnswer) {
  struct Case {
    std::size_t m;
    int asks;
  };
  // Panels start at rows 0, 32, 64, ... of the whole blocks of four; below one block the
  // rows are one panel.
  const Case cases[] = {{1, 1}, {3, 1}, {4, 1}, {32, 1}, {35, 1}, {36, 2}, {64, 2}, {100, 4}};
  for (const Case& c : cases) {
    const std::vector<double> a = definite(c.m, 7);
    int calls = 0;
    const std::function<bool()> count = [&calls] {
      ++calls;
      return false;
    };
    std::vector<double> f = a;
    EXPECT_EQ(FactoriseCholesky(f, c.m, Poll(count), InfinitePivot::Refused), Cholesky::Done);
    EXPECT_EQ(calls, c.asks) << "m = " << c.m;
    for (int at = 1; at <= c.asks; ++at) {
      calls = 0;
      const std::function<bool()> stopAt = [&calls, at] { return ++calls == at; };
      f = a;
      EXPECT_EQ(FactoriseCholesky(f, c.m, Poll(stopAt), InfinitePivot::Refused), Cholesky::Stopped)
          << "m = " << c.m << ", stop at ask " << at;
      EXPECT_EQ(calls, at);
    }
  }
}

TEST(DenseLu, NanPivotStaysOnTheDiagonalAndPollsFollowTheirInterval) {
  const Poll never(kNever);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A NaN on the diagonal with nothing larger below it is the pivot: factorised through and
  // left on U's diagonal; one below a larger entry is never chosen.
  std::vector<double> a = {nan, 1, 0, 0.5, 2, 0, 0, 0, 3};
  std::vector<std::size_t> perm;
  ASSERT_TRUE(FactoriseLu(a, 3, 3, perm, never));
  EXPECT_TRUE(std::isnan(a[0]));
  std::vector<double> b = {1, 0, 0, nan, 2, 0, 0, 0, 3};
  ASSERT_TRUE(FactoriseLu(b, 3, 3, perm, never));
  EXPECT_EQ(perm[0], 0U);
  EXPECT_EQ(b[0], 1.0);
  std::vector<double> c = {1, 0, 0, -2, 1, 0, nan, 0, 3};
  ASSERT_TRUE(FactoriseLu(c, 3, 3, perm, never));
  EXPECT_EQ(perm[0], 1U);  // the first entry of largest magnitude, the NaN passed over
  EXPECT_EQ(c[0], -2.0);
  std::vector<double> z = {0, 1, 0, 1};
  EXPECT_FALSE(FactoriseLu(z, 2, 2, perm, never));  // a zero column

  for (const std::size_t every : {std::size_t{1}, std::size_t{3}, std::size_t{64}}) {
    int calls = 0;
    const std::function<bool()> count = [&calls] {
      ++calls;
      return false;
    };
    std::vector<double> m = definite(10, 3);
    for (std::size_t i = 0; i < 10; ++i) {
      for (std::size_t j = i + 1; j < 10; ++j) {
        m[i * 10 + j] = m[j * 10 + i];
      }
    }
    ASSERT_TRUE(FactoriseLu(m, 10, 10, perm, Poll(count), every));
    EXPECT_EQ(calls, static_cast<int>((10 + every - 1) / every)) << "every " << every;
  }
}

}  // namespace
}  // namespace league::dense
