// PFSP: the weights' formulas and refusals, and the opponent draws from weights (their
// frequencies, determinism, a stop, and refusals that draw nothing).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "league/pfsp.hpp"
#include "prng/generator.hpp"

namespace league {
namespace {

using ::testing::HasSubstr;

// With these rates the Squared case sums to 1 + 0.5625 + 0.25 + 0.01 + 0 = 1.8225, so the weight
// for rate 0 must be 1 / 1.8225, about 0.549, and the weight for rate 1 stays 0.
TEST(Pfsp, WeightsFollowTheirFormulas) {
  const std::vector<double> rates{0.0, 0.25, 0.5, 0.9, 1.0};
  struct Case {
    Weighting weighting;
    // The f(x) values expected for each rate; the LinearCapped row matches min(0.5, 1 - x): 0.5 up
    // to rate 0.5, then 0.1 at 0.9.
    std::vector<double> raw;  // f(x) before normalisation
  };
  const std::vector<Case> cases{
      {Weighting::Squared, {1.0, 0.5625, 0.25, (1 - 0.9) * (1 - 0.9), 0.0}},
      {Weighting::Variance, {0.0, 0.1875, 0.25, 0.9 * (1 - 0.9), 0.0}},
      {Weighting::Linear, {1.0, 0.75, 0.5, 1 - 0.9, 0.0}},
      {Weighting::LinearCapped, {0.5, 0.5, 0.5, 1 - 0.9, 0.0}},
  };
  for (const Case& c : cases) {
    const WeightsResult r = PfspWeights(rates, c.weighting);
    ASSERT_EQ(r.Error, "");
    double sum = 0;
    for (const double f : c.raw) {
      sum += f;
    }
    ASSERT_EQ(r.Weights.size(), rates.size());
    double total = 0;
    for (std::size_t i = 0; i < rates.size(); ++i) {
      // EXPECT_DOUBLE_EQ allows a few ulps, because the sum here may be added in a different order
      // from PfspWeights' own.
      EXPECT_DOUBLE_EQ(r.Weights[i], c.raw[i] / sum) << static_cast<int>(c.weighting) << " " << i;
      total += r.Weights[i];
    }
    EXPECT_NEAR(total, 1.0, 1e-15);
  }
  // Every f(x) is 0: uniform.
  const std::vector<double> ones{1.0, 1.0, 1.0, 1.0};
  // Rate 1 makes (1 - x)² zero for every opponent; the expected answer is equal weights rather
  // than a division by a zero sum.
  EXPECT_EQ(PfspWeights(ones, Weighting::Squared).Weights, std::vector<double>(4, 0.25));
  const std::vector<double> edges{0.0, 1.0};
  // x(1 - x) is zero at both ends, so Variance also falls back to uniform here.
  EXPECT_EQ(PfspWeights(edges, Weighting::Variance).Weights, std::vector<double>(2, 0.5));
}

TEST(Pfsp, Errors) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::vector<double> rates;
    Weighting weighting;
    const char* text;
  };
  // The messages name the index of the first bad rate: the NaN is rate 1, and -0.01 is rate 0.
  const std::vector<Case> cases{
      {{}, Weighting::Squared, "empty"},
      {{0.5, nan}, Weighting::Linear, "win rate 1"},
      {{-0.01}, Weighting::Linear, "win rate 0"},
      {{0.2, 1.5}, Weighting::Variance, "not within [0, 1]"},
      {{0.2}, static_cast<Weighting>(7), "unknown weighting 7"},
  };
  for (const Case& c : cases) {
    const WeightsResult r = PfspWeights(c.rates, c.weighting);
    EXPECT_THAT(r.Error, HasSubstr(c.text));
    EXPECT_TRUE(r.Weights.empty());
  }
}

TEST(Sample, FrequenciesMatchTheWeights) {
  // A chi-square test on 2e5 draws: 4 degrees of freedom (the zero weight is never drawn);
  // the statistic exceeds 18.47 with probability 0.001 under the right distribution.
  const std::vector<double> weights{1.0, 2.0, 0.0, 3.5, 0.5, 3.0};
  prng::Generator rng(2024);
  const SampleResult r = SampleOpponents(weights, 200000, rng);
  ASSERT_EQ(r.Error, "");
  ASSERT_EQ(r.Indices.size(), 200000U);
  std::vector<double> seen(weights.size(), 0);
  for (const std::int64_t i : r.Indices) {
    ASSERT_GE(i, 0);
    ASSERT_LT(i, 6);
    seen[static_cast<std::size_t>(i)] += 1;
  }
  EXPECT_EQ(seen[2], 0.0);
  double chi2 = 0;
  for (std::size_t i = 0; i < weights.size(); ++i) {
    if (weights[i] > 0) {
      // The weights sum to 10, so weight 3.5 expects 70000 of the 200000 draws.
      const double expected = 200000 * weights[i] / 10.0;
      chi2 += (seen[i] - expected) * (seen[i] - expected) / expected;
    }
  }
  EXPECT_LT(chi2, 18.47);
}

TEST(Sample, DeterministicAndScaleInvariant) {
  const std::vector<double> weights{3, 0, 1, 4, 1, 5, 9, 2, 6};
  const auto draw = [](const std::vector<double>& w, std::uint64_t seed) {
    prng::Generator rng(seed);
    return SampleOpponents(w, 5000, rng).Indices;
  };
  const std::vector<std::int64_t> first = draw(weights, 7);
  EXPECT_EQ(draw(weights, 7), first);
  // Only a different seed is expected to change the sequence; the same seed must repeat it
  // exactly.
  EXPECT_NE(draw(weights, 8), first);
  // Exactly proportional weights: times powers of two, and these integers times 3 and 1000
  // (exact products).
  for (const double factor : {0x1p-600, 0x1p+500, 3.0, 1000.0}) {
    std::vector<double> scaled = weights;
    for (double& w : scaled) {
      w *= factor;
    }
    EXPECT_EQ(draw(scaled, 7), first) << factor;
  }
  // A single opponent, and no draws.
  EXPECT_EQ(draw({0.25}, 1), std::vector<std::int64_t>(5000, 0));
  prng::Generator rng(1);
  EXPECT_TRUE(SampleOpponents(weights, 0, rng).Indices.empty());
}

// A stopped draw leaves the generator as it was; one never stopped draws what a draw without
// a callback draws.
TEST(Sample, AStopLeavesTheGeneratorAlone) {
  const std::vector<double> weights = {1, 2, 3, 0.5};
  prng::Generator rng(11);
  const prng::Generator start = rng;
  int calls = 0;
  const SampleResult stopped =
      SampleOpponents(weights, 10000, rng, [&calls] { return ++calls >= 2; });
  EXPECT_EQ(stopped.End, SampleEnd::kStopped);
  EXPECT_TRUE(stopped.Indices.empty());
  // A stopped run must hand back the generator exactly as it was passed in.
  EXPECT_TRUE(rng == start);
  prng::Generator plain(11);
  calls = 0;
  const SampleResult asked = SampleOpponents(weights, 10000, rng, [&calls] {
    ++calls;
    return false;
  });
  // The test pins the callback at three calls for 10000 draws when it never asks to stop.
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(asked.Indices, SampleOpponents(weights, 10000, plain).Indices);
  // An unstopped run must advance the generator exactly as much as a run with no callback.
  EXPECT_TRUE(rng == plain);
  EXPECT_EQ(SampleOpponents(weights, -1, rng).End, SampleEnd::kRefused);
}

TEST(Sample, ErrorsDrawNothing) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::vector<double> weights;
    std::int64_t n;
    const char* text;
  };
  // An all-zero list is refused here, unlike PfspWeights, which turns an all-zero f into uniform
  // weights.
  const std::vector<Case> cases{
      {{1, -0.5}, 3, "weight 1"}, {{1, nan}, 3, "weight 1"}, {{inf, 1}, 3, "weight 0"},
      {{0, 0, 0}, 3, "all 0"},    {{}, 3, "empty"},          {{1, 2}, -1, "negative (-1)"},
  };
  for (const Case& c : cases) {
    prng::Generator rng(11);
    const SampleResult r = SampleOpponents(c.weights, c.n, rng);
    EXPECT_THAT(r.Error, HasSubstr(c.text));
    EXPECT_TRUE(r.Indices.empty());
    prng::Generator fresh(11);
    // Comparing the next value with a freshly seeded generator shows that a refused call drew
    // nothing.
    EXPECT_EQ(rng.Next(), fresh.Next()) << "the generator was used";
  }
}

}  // namespace
}  // namespace league
