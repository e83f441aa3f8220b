#include "exactsum/exact_sum.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "prng/generator.hpp"

namespace exactsum {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMaxDouble = std::numeric_limits<double>::max();
constexpr double kTiny = std::numeric_limits<double>::denorm_min();

double Sum(const std::vector<double>& terms) {
  ExactSum sum;
  for (const double x : terms) {
    sum.Add(x);
  }
  return sum.Value();
}

std::uint64_t Bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// Known answers, each what Python's math.fsum gives for the same list.
TEST(ExactSum, KnownAnswers) {
  struct Case {
    std::vector<double> terms;
    double want;
  };
  const std::vector<Case> cases = {
      {{}, 0.0},
      {{-0.0}, 0.0},
      {{1e16, 1, -1e16, 3}, 4.0},
      {{1e100, 1.0, -1e100, 1e-100, 1e50, -1.0, -1e50}, 1e-100},
      {{0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1}, 1.0},
      {{1.0, 0x1p-53}, 1.0},                                // a tie: to the even mantissa
      {{1.0 + 0x1p-52, 0x1p-53}, 1.0 + 0x1p-51},            // a tie from an odd mantissa: up
      {{1.0, 0x1p-53, 0x1p-106}, 1.0 + 0x1p-52},            // just above the tie: up
      {{1.0, 0x1p-53, -0x1p-106}, 1.0},                     // just below: down
      {{-1.0, -0x1p-53, -0x1p-106}, -(1.0 + 0x1p-52)},      // the same, negative
      {{kTiny, kTiny, -kTiny}, kTiny},                      // subnormals are exact
      {{0x1p-1022, -kTiny}, 0x1p-1022 - kTiny},             // to the largest subnormal
      {{kMaxDouble, kMaxDouble, -kMaxDouble}, kMaxDouble},  // no intermediate overflow
      {{kMaxDouble, 0x1p970}, kInf},                        // rounds past the largest double
      {{kMaxDouble, 0x1p969}, kMaxDouble},                  // a tie below: stays (even)
      {{-kMaxDouble, -kMaxDouble}, -kInf},
      {{kInf, 1.0}, kInf},
      {{-kInf, 1e308, 1e308}, -kInf},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Bits(Sum(c.terms)), Bits(c.want)) << Sum(c.terms) << " want " << c.want;
  }
  EXPECT_TRUE(std::isnan(Sum({kInf, -kInf})));
  EXPECT_TRUE(std::isnan(Sum({1.0, kNaN, 2.0})));
}

// Two terms: IEEE addition is itself exactly rounded, so the sum must equal a + b, over
// every kind of exponent gap and sign.
TEST(ExactSum, TwoTermsAreIEEEAddition) {
  prng::Generator rng(1);
  for (int i = 0; i < 200000; ++i) {
    const auto a = std::bit_cast<double>(rng.Next());
    // b near a's scale half the time, so that the rounding of the sum is exercised.
    double b = std::bit_cast<double>(rng.Next());
    if (i % 2 == 0 && std::isfinite(a)) {
      b = std::ldexp(static_cast<double>(rng.Next() >> 11) * ((rng.Next() & 1) != 0 ? 1 : -1),
                     std::ilogb(a == 0 ? 1.0 : a) - 52 - static_cast<int>(rng.Below(60)));
    }
    const double want = a + b;
    const double got = Sum({a, b});
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(got)) << a << " + " << b;
    } else if (want == 0) {
      EXPECT_EQ(got, 0.0) << a << " + " << b;  // a zero total is +0 (fsum's)
    } else {
      ASSERT_EQ(Bits(got), Bits(want)) << a << " + " << b;
    }
  }
}

// Many terms: integers whose sum a double holds exactly, in any order, and terms that cancel
// in pairs around a value.
TEST(ExactSum, OrderFreeAndExact) {
  prng::Generator rng(2);
  std::vector<double> terms;
  std::int64_t total = 0;
  for (int i = 0; i < 20000; ++i) {
    const auto v =
        static_cast<std::int64_t>(rng.Below(std::uint64_t{1} << 40)) - (std::int64_t{1} << 39);
    terms.push_back(static_cast<double>(v));
    total += v;
  }
  EXPECT_EQ(Sum(terms), static_cast<double>(total));
  std::vector<double> cancelling = {0.1};
  for (int i = 0; i < 5000; ++i) {
    const auto x = std::bit_cast<double>(rng.Next() & 0x7fefffffffffffffULL);  // finite
    cancelling.push_back(x);
    cancelling.push_back(-x);
  }
  const double first = Sum(cancelling);
  EXPECT_EQ(first, 0.1);
  rng.Shuffle(std::span(cancelling));
  EXPECT_EQ(Bits(Sum(cancelling)), Bits(first));
}

}  // namespace
}  // namespace exactsum
