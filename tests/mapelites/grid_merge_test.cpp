// Merging grids and comparing them: the order of cells a merge keeps, the law that placing a
// stream in parts and merging the parts gives the one-grid result, and grid equality.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "grid_builders.hpp"
#include "mapelites/grid.hpp"
#include "prng/generator.hpp"

namespace mapelites {
namespace {

using testing::Describe;
using testing::Elite;
using testing::GridOf;
using testing::kInf;
using testing::kNaN;

constexpr double kOtherNaN = std::bit_cast<double>(std::uint64_t{0x7ff8000000000123});
constexpr double kNegativeNaN = std::bit_cast<double>(std::uint64_t{0xfff8000000000000});

std::uint64_t Bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// One candidate of a stream offered to TryPlace.
struct Candidate {
  std::int64_t id;
  double fitness;
  std::array<double, 4> behaviour;
};

void PlaceAll(Grid& grid, std::span<const Candidate> stream) {
  for (const Candidate& c : stream) {
    const auto& [a, b, e, f] = c.behaviour;
    (void)grid.TryPlace(c.id, c.fitness, a, b, e, f);
  }
}

// A uniform double in [lo, hi).
double Uniform(prng::Generator& rng, double lo, double hi) {
  return lo + (hi - lo) * static_cast<double>(rng.Next() >> 11) * 0x1p-53;
}

// Merges `grids` pairwise in an order and grouping drawn from `rng` (any tree of merges).
Grid MergeInRandomTree(std::vector<Grid> grids, prng::Generator& rng) {
  while (grids.size() > 1) {
    const auto into = static_cast<std::size_t>(rng.Below(grids.size()));
    auto from = static_cast<std::size_t>(rng.Below(grids.size() - 1));
    from += from >= into ? 1 : 0;
    EXPECT_EQ(grids[into].Merge(grids[from]), MergeStatus::kMerged);
    grids.erase(grids.begin() + static_cast<std::ptrdiff_t>(from));
  }
  return grids.front();
}

// The law: a stream whose niches never see equal or NaN fitness, split into k parts at
// random, each part placed in shuffled order, the parts merged in a random tree, gives the
// grid of the whole stream placed in one. Few bins, so that niches are contested; IDs
// repeat; fitness spans the infinities; some descriptors are NaN or below 0.
TEST(GridMerge, PartsMergedGiveTheOneGridResult) {
  prng::Generator rng(14);
  for (int trial = 0; trial < 400; ++trial) {
    const auto size = static_cast<std::int64_t>(1 + rng.Below(3));
    const auto n = static_cast<std::int64_t>(rng.Below(60));
    const std::vector<std::int64_t> rank = rng.Permutation(n);  // distinct fitness
    std::vector<Candidate> stream;
    for (std::int64_t i = 0; i < n; ++i) {
      const std::int64_t r = rank[static_cast<std::size_t>(i)];
      const double fitness = r == 0       ? -kInf
                             : r == n - 1 ? kInf
                                          : static_cast<double>(r - n / 2) * 0.25;
      Candidate c{static_cast<std::int64_t>(rng.Below(20)), fitness, {}};
      for (double& v : c.behaviour) {
        v = rng.Below(20) == 0 ? kNaN : Uniform(rng, -0.5, 1.5);
      }
      stream.push_back(c);
    }
    Grid one = New(size);
    PlaceAll(one, stream);

    const auto k = static_cast<std::size_t>(1 + rng.Below(5));
    std::vector<std::vector<Candidate>> parts(k);
    for (const Candidate& c : stream) {
      parts[static_cast<std::size_t>(rng.Below(k))].push_back(c);
    }
    std::vector<Grid> grids;
    for (std::vector<Candidate>& part : parts) {
      rng.Shuffle(std::span(part));
      grids.push_back(New(size));
      PlaceAll(grids.back(), part);
    }
    const Grid merged = MergeInRandomTree(grids, rng);
    EXPECT_TRUE(merged == one) << "trial " << trial << "\n merged " << Describe(merged)
                               << "\n one    " << Describe(one);
  }
}

// Where the law's proviso bites: TryPlace's order-dependent rules, which no merge of the
// parts can see. Each row places `stream` into one grid, and its candidates into two parts
// by `part`, merges the parts, and names the elite each way ends with.
TEST(GridMerge, EqualOrNaNFitnessInANicheDepartsFromTheOneGrid) {
  struct Row {
    const char* what;
    std::vector<Candidate> stream;
    std::vector<int> part;
    std::int64_t oneGrid;
    std::int64_t merged;
  };
  const std::array<double, 4> at{0.5, 0.5, 0.5, 0.5};
  const std::vector<Row> rows = {
      // TryPlace keeps the first of a tie; Merge keeps the lower ProgramID.
      {"tie", {{5, 0.5, at}, {3, 0.5, at}}, {0, 1}, 5, 3},
      // The second part's niche opens with a NaN, which refuses the 0.9 after it; the first
      // part's 0.5 then beats the NaN in the merge. The one grid replaced 0.5 by 0.9.
      {"NaN then a number", {{1, 0.5, at}, {2, kNaN, at}, {3, 0.9, at}}, {0, 1, 1}, 3, 1},
      // A NaN first in the stream holds the one grid's niche for good; the merge prefers
      // the number.
      {"NaN first", {{1, kNaN, at}, {2, 0.9, at}}, {0, 1}, 1, 2},
  };
  for (const Row& row : rows) {
    Grid one = New(10);
    PlaceAll(one, row.stream);
    std::vector<Grid> parts{New(10), New(10)};
    for (std::size_t i = 0; i < row.stream.size(); ++i) {
      PlaceAll(parts[static_cast<std::size_t>(row.part[i])], std::span(&row.stream[i], 1));
    }
    ASSERT_EQ(parts[0].Merge(parts[1]), MergeStatus::kMerged);
    EXPECT_EQ(one.Get(5, 5, 5, 5).ProgramID, row.oneGrid) << row.what;
    EXPECT_EQ(parts[0].Get(5, 5, 5, 5).ProgramID, row.merged) << row.what;
  }
}

// Two elites of one niche, each merged into the other: both directions keep `winner`. A
// niche held by one side only is copied either way.
TEST(GridMerge, KeepsTheBetterCellEitherWay) {
  struct Row {
    const char* what;
    Cell a;
    Cell b;
    Cell winner;
  };
  const std::vector<Row> rows = {
      {"higher fitness", {1, 0.5, true}, {2, 0.9, true}, {2, 0.9, true}},
      {"equal fitness: lower id", {7, 0.5, true}, {3, 0.5, true}, {3, 0.5, true}},
      {"+0 and -0 are equal fitness", {6, -0.0, true}, {5, 0.0, true}, {5, 0.0, true}},
      {"same id, +0 and -0: lower bits", {5, -0.0, true}, {5, 0.0, true}, {5, 0.0, true}},
      {"a number beats NaN", {1, kNaN, true}, {9, -kInf, true}, {9, -kInf, true}},
      {"NaN and NaN: lower id", {4, kNaN, true}, {2, kNegativeNaN, true}, {2, kNegativeNaN, true}},
      {"same id, NaNs: lower bits", {2, kOtherNaN, true}, {2, kNaN, true}, {2, kNaN, true}},
      {"infinity", {0, 1e308, true}, {1, kInf, true}, {1, kInf, true}},
  };
  const CellKey shared{1, 0, -1, 3};
  for (const Row& row : rows) {
    for (const bool aFirst : {true, false}) {
      const Cell& mine = aFirst ? row.a : row.b;
      const Cell& theirs = aFirst ? row.b : row.a;
      Grid into = GridOf(3, {{shared, mine.ProgramID, mine.Fitness}, {{0, 0, 0, 0}, 8, 0.1}});
      const Grid from =
          GridOf(3, {{shared, theirs.ProgramID, theirs.Fitness}, {{3, 2, 1, 0}, 9, kNaN}});
      ASSERT_EQ(into.Merge(from), MergeStatus::kMerged);
      const Cell got = into.Get(shared[0], shared[1], shared[2], shared[3]);
      EXPECT_EQ(got.ProgramID, row.winner.ProgramID) << row.what << (aFirst ? "" : ", swapped");
      EXPECT_EQ(Bits(got.Fitness), Bits(row.winner.Fitness))
          << row.what << (aFirst ? "" : ", swapped");
      EXPECT_EQ(into.Count(), 3) << row.what;
      EXPECT_EQ(into.Get(0, 0, 0, 0).ProgramID, 8) << row.what;
      EXPECT_EQ(into.Get(3, 2, 1, 0).ProgramID, 9) << row.what;
    }
  }
}

// A grid of 2 bins with random elites whose fitness and ids collide on purpose (ties,
// NaNs of two kinds, +0 and -0), placed by TryPlace.
Grid CollidingGrid(prng::Generator& rng) {
  constexpr std::array<double, 8> kFitness = {kNaN, kOtherNaN, -0.0, 0.0, 1.0, 2.0, kInf, -kInf};
  Grid grid = New(2);
  for (auto i = rng.Below(24); i > 0; --i) {
    const auto id = static_cast<std::int64_t>(rng.Below(4));
    const double fitness = kFitness[rng.Below(kFitness.size())];
    std::array<double, 4> v{};
    for (double& d : v) {
      d = static_cast<double>(rng.Below(4)) * 0.5 - 0.25;  // bins -1, 0, 1, 1
    }
    (void)grid.TryPlace(id, fitness, v[0], v[1], v[2], v[3]);
  }
  return grid;
}

Grid Merged(Grid into, const Grid& from) {
  EXPECT_EQ(into.Merge(from), MergeStatus::kMerged);
  return into;
}

TEST(GridMerge, CommutativeAssociativeIdempotent) {
  prng::Generator rng(41);
  for (int trial = 0; trial < 500; ++trial) {
    const Grid a = CollidingGrid(rng);
    const Grid b = CollidingGrid(rng);
    const Grid c = CollidingGrid(rng);
    const Grid ab = Merged(a, b);
    EXPECT_TRUE(ab == Merged(b, a)) << Describe(a) << "\n" << Describe(b);
    EXPECT_TRUE(Merged(ab, c) == Merged(a, Merged(b, c))) << Describe(a) << "\n"
                                                          << Describe(b) << "\n"
                                                          << Describe(c);
    EXPECT_TRUE(Merged(ab, a) == ab) << Describe(a) << "\n" << Describe(b);
    EXPECT_TRUE(Merged(New(2), a) == a) << Describe(a);
    Grid self = a;
    EXPECT_EQ(self.Merge(self), MergeStatus::kMerged);
    EXPECT_TRUE(self == a) << Describe(a);
  }
}

TEST(GridMerge, DifferentSizesChangeNothing) {
  const Grid three = GridOf(3, {{{0, 1, 2, 3}, 1, 0.5}, {{-1, 0, 0, 0}, 2, kNaN}});
  const Grid four = GridOf(4, {{{0, 1, 2, 3}, 3, 0.9}, {{1, 1, 1, 1}, 4, 0.1}});
  struct Row {
    Grid into;
    Grid from;
  };
  for (Row row : {Row{three, four}, Row{four, three}, Row{three, New(4)}, Row{New(1), three}}) {
    const Grid before = row.into;
    EXPECT_EQ(row.into.Merge(row.from), MergeStatus::kSizeMismatch) << Describe(before);
    EXPECT_TRUE(row.into == before) << Describe(row.into);
    EXPECT_EQ(row.into.Size(), before.Size());
  }
  EXPECT_EQ(New(0).Size(), 1);
  Grid one = New(-5);
  EXPECT_EQ(one.Merge(New(1)), MergeStatus::kMerged);  // both taken as one bin
}

// Equality is of archives: size and cells, fitness by its bits, whatever the placing order.
TEST(GridEquality, SameSizeAndSameCells) {
  const Elite p{{0, 1, 2, 3}, 1, 0.5};
  const Elite q{{-2, 0, 3, 1}, 2, kNaN};
  struct Row {
    const char* what;
    Grid a;
    Grid b;
    bool equal;
  };
  const std::vector<Row> rows = {
      {"empty, same size", New(3), New(3), true},
      {"empty, sizes differ", New(3), New(4), false},
      {"placing order", GridOf(3, {p, q}), GridOf(3, {q, p}), true},
      {"NaN elites of the same bits", GridOf(3, {q}), GridOf(3, {q}), true},
      {"NaN elites of other bits", GridOf(3, {q}), GridOf(3, {{q.key, q.id, kOtherNaN}}), false},
      {"+0 and -0", GridOf(3, {{p.key, 1, 0.0}}), GridOf(3, {{p.key, 1, -0.0}}), false},
      {"ProgramID", GridOf(3, {p}), GridOf(3, {{p.key, 7, p.fitness}}), false},
      {"fitness", GridOf(3, {p}), GridOf(3, {{p.key, p.id, 0.25}}), false},
      {"one cell more", GridOf(3, {p, q}), GridOf(3, {p}), false},
      {"other niche", GridOf(3, {p}), GridOf(3, {{q.key, p.id, p.fitness}}), false},
      {"same cells, sizes differ", GridOf(3, {p}), GridOf(4, {p}), false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.a == row.b, row.equal) << row.what;
    EXPECT_EQ(row.b == row.a, row.equal) << row.what;
  }
}

}  // namespace
}  // namespace mapelites
