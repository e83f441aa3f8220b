// Seeded draws pinned to their values: the league's opponent sampler (from plain weights and
// from PFSP weights) and the grid's elite sampler give these indices for these seeds on every
// build (g++, clang, sanitizers, -O3 -march=native), so a change to how a draw reads the
// generator, or to the alias table, shows here. The tie rules the headers state, on inputs
// where only the rule decides.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <utility>
#include <vector>

#include "league/pfsp.hpp"
#include "mapelites/grid.hpp"
#include "prng/generator.hpp"

namespace {

std::vector<std::int64_t> Draw(const std::vector<double>& weights, std::int64_t n,
                               std::uint64_t seed) {
  prng::Generator rng(seed);
  const league::SampleResult r = league::SampleOpponents(weights, n, rng);
  EXPECT_EQ(r.Error, "");
  return r.Indices;
}

TEST(GoldenDraws, OpponentsFromWeights) {
  EXPECT_EQ(Draw({3, 0, 1, 4, 1, 5, 9, 2, 6}, 24, 7),
            (std::vector<std::int64_t>{3, 5, 5, 7, 4, 6, 3, 3, 7, 7, 8, 0,
                                       6, 8, 0, 7, 6, 6, 5, 3, 2, 2, 4, 5}));
  // Weights that are not exact binary fractions, and one of 2^-70 of the largest (it falls
  // to 0 in the scaling and is never drawn).
  EXPECT_EQ(Draw({0.1, 0.2, 0.3, 0x1p-70, 1.0 / 3}, 24, 42),
            (std::vector<std::int64_t>{2, 2, 1, 2, 4, 4, 0, 4, 1, 2, 4, 4,
                                       2, 2, 2, 1, 4, 1, 2, 2, 4, 2, 1, 2}));
  // One opponent: every draw is 0, and each still reads the generator twice.
  prng::Generator rng(5);
  ASSERT_EQ(league::SampleOpponents({{0.7}}, 3, rng).Indices, (std::vector<std::int64_t>{0, 0, 0}));
  prng::Generator fresh(5);
  for (int i = 0; i < 3; ++i) {
    (void)fresh.Below(1);
    (void)fresh.Next();
  }
  EXPECT_EQ(rng.Next(), fresh.Next());
}

TEST(GoldenDraws, OpponentsFromPfspWeights) {
  const std::vector<double> rates{0.9, 0.5, 0.2, 0.75, 1.0};
  for (const auto& [weighting, want] :
       std::vector<std::pair<league::Weighting, std::vector<std::int64_t>>>{
           {league::Weighting::Squared, {2, 1, 3, 2, 0, 1, 2, 1, 2, 2, 1, 1, 2, 2, 2, 2}},
           {league::Weighting::Variance, {2, 1, 3, 2, 0, 1, 0, 1, 0, 3, 1, 1, 3, 0, 3, 0}},
           {league::Weighting::Linear, {2, 1, 3, 2, 0, 1, 2, 1, 2, 2, 1, 1, 2, 0, 2, 2}},
           {league::Weighting::LinearCapped, {3, 1, 3, 2, 0, 1, 0, 1, 1, 2, 1, 1, 2, 0, 2, 1}},
       }) {
    const league::WeightsResult w = league::PfspWeights(rates, weighting);
    ASSERT_EQ(w.Error, "");
    EXPECT_EQ(Draw(w.Weights, 16, 2024), want) << static_cast<int>(weighting);
  }
}

// The elites a seeded generator draws from a fixed grid, as ProgramIDs; the grid is built in
// two orders, which must not change the draws. Program 16's niche lies outside the box (a
// negative bin): it is not an elite and is never drawn.
TEST(GoldenDraws, ElitesOfAGrid) {
  const std::vector<std::array<double, 5>> offers{
      {0.5, 0.1, 0.1, 0.1, 0.1}, {0.7, 0.9, 0.1, 0.1, 0.1}, {0.2, 0.1, 0.9, 0.1, 0.1},
      {0.4, 0.1, 0.1, 0.9, 0.1}, {0.6, 0.1, 0.1, 0.1, 0.9}, {0.3, 0.5, 0.5, 0.5, 0.5},
      {0.8, -0.2, 0.5, 0.5, 0.5}};
  for (const bool reversed : {false, true}) {
    mapelites::Grid grid = mapelites::New(3);
    for (std::size_t k = 0; k < offers.size(); ++k) {
      const std::size_t at = reversed ? offers.size() - 1 - k : k;
      const auto& o = offers[at];
      (void)grid.TryPlace(static_cast<std::int64_t>(at) + 10, o[0], o[1], o[2], o[3], o[4]);
    }
    prng::Generator rng(42);
    const mapelites::SampleResult r = grid.SampleElites(20, rng);
    ASSERT_EQ(r.Error, "");
    std::vector<std::int64_t> ids;
    for (const auto& [key, cell] : r.Elites) {
      ids.push_back(cell.ProgramID);
    }
    EXPECT_EQ(ids, (std::vector<std::int64_t>{10, 10, 11, 11, 15, 10, 15, 12, 15, 11,
                                              14, 14, 15, 15, 14, 15, 12, 10, 12, 15}))
        << reversed;
  }
}

}  // namespace
