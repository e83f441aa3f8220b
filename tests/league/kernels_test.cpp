// The solver's inner loops: the fused forms give exactly the doubles of the plain loops they
// replace (the solver's answers depend on every bit of them), at every length around the
// vector blocks; and the large-block allocator's alignment and refusal.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <vector>

#include "league/kernels.hpp"
#include "prng/generator.hpp"

namespace league {
namespace {

// Values over many orders of magnitude and of both signs, zeros among them, so that the
// order of the roundings shows in the result.
double uniform(prng::Generator& g) { return static_cast<double>(g.Next() >> 11U) * 0x1p-53; }

std::vector<double> spread(prng::Generator& g, std::size_t len) {
  std::vector<double> v(len);
  for (double& e : v) {
    const double u = uniform(g);
    e = u < 0.1 ? 0.0 : (uniform(g) - 0.5) * std::ldexp(1.0, static_cast<int>(u * 40) - 20);
  }
  return v;
}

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

TEST(LeagueKernels, FusedNormsAreTheDoublesOfTheUpdateThenDot) {
  prng::Generator g(17);
  for (const std::size_t len : {0, 1, 3, 7, 8, 9, 15, 16, 17, 23, 24, 31, 33, 100, 1003}) {
    for (const std::size_t count : {0, 1, 2, 5, 16}) {
      SCOPED_TRACE(testing::Message() << "len " << len << ", count " << count);
      std::vector<std::vector<double>> rows;
      std::vector<const double*> x;
      for (std::size_t l = 0; l < count; ++l) {
        rows.push_back(spread(g, len));
      }
      for (const auto& r : rows) {
        x.push_back(r.data());
      }
      const std::vector<double> f0 = spread(g, count);
      const std::vector<double> f1 = spread(g, count);
      const std::vector<double> y0 = spread(g, len);
      const std::vector<double> y1 = spread(g, len);

      // The plain loops: one update at a time, then the norm.
      std::vector<double> want0 = y0;
      std::vector<double> want1 = y1;
      for (std::size_t l = 0; l < count; ++l) {
        subtractMultiple(want0.data(), x[l], f0[l], len);
        subtractMultiple(want1.data(), x[l], f1[l], len);
      }
      const double norm0 = dot(want0.data(), want0.data(), len);
      const double norm1 = dot(want1.data(), want1.data(), len);

      std::vector<double> got0 = y0;
      subtractMultiples(got0.data(), x.data(), f0.data(), count, len);
      EXPECT_TRUE(sameBits(got0, want0)) << "subtractMultiples";

      got0 = y0;
      const double single = subtractMultiplesNorm(got0.data(), x.data(), f0.data(), count, len);
      EXPECT_TRUE(sameBits(got0, want0)) << "subtractMultiplesNorm";
      EXPECT_EQ(std::bit_cast<std::uint64_t>(single), std::bit_cast<std::uint64_t>(norm0));

      got0 = y0;
      std::vector<double> got1 = y1;
      const std::array<double, 2> pair = subtractMultiplesPairNorm(
          got0.data(), got1.data(), x.data(), f0.data(), f1.data(), count, len);
      EXPECT_TRUE(sameBits(got0, want0)) << "pair, first";
      EXPECT_TRUE(sameBits(got1, want1)) << "pair, second";
      EXPECT_EQ(std::bit_cast<std::uint64_t>(pair[0]), std::bit_cast<std::uint64_t>(norm0));
      EXPECT_EQ(std::bit_cast<std::uint64_t>(pair[1]), std::bit_cast<std::uint64_t>(norm1));
    }
  }
}

TEST(LeagueKernels, LargeBlocksAreAlignedToTheirPagesAndRefusedPastTheAddressSpace) {
  constexpr std::size_t kHuge = std::size_t{2} << 20U;
  for (const std::size_t bytes :
       {std::size_t{1}, std::size_t{4096}, kHuge - 1, kHuge, kHuge + 1, 3 * kHuge + 8}) {
    SCOPED_TRACE(bytes);
    void* block = allocateLarge(bytes);
    ASSERT_NE(block, nullptr);
    if (bytes >= kHuge) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % kHuge, 0U);
    }
    // Every byte asked for is there to be written (a sanitizer build would say otherwise).
    auto* bytesOf = static_cast<unsigned char*>(block);
    bytesOf[0] = 1;
    bytesOf[bytes - 1] = 2;
    freeLarge(block, bytes);
  }
  EXPECT_THROW((void)allocateLarge(std::numeric_limits<std::size_t>::max() - 1), std::bad_alloc);
  LargeAllocator<double> doubles;
  EXPECT_THROW((void)doubles.allocate(std::numeric_limits<std::size_t>::max() / 4), std::bad_alloc);
  std::vector<double, LargeAllocator<double>> tableau(kHuge / sizeof(double) + 5, 1.5);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(tableau.data()) % kHuge, 0U);
  EXPECT_EQ(tableau.back(), 1.5);
}

}  // namespace
}  // namespace league
