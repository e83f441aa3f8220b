#include "mapelites/grid.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <type_traits>
#include <vector>

namespace mapelites {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

std::int64_t Bin(const Grid& grid, double v) { return grid.BehaviorToCell(v, 0, 0, 0)[0]; }

TEST(Grid, BinsOfTen) {
  const Grid grid = New(10);
  struct Case {
    double v;
    std::int64_t bin;
  };
  for (const Case c : {
           Case{0.0, 0},
           Case{0.5, 5},
           Case{0.3, 3},
           Case{0.7, 7},
           Case{0.95, 9},
           Case{0.99, 9},
           Case{1.0, 9},
           Case{std::nextafter(0.9, 0.0), 9},  // the product rounds up to 9
           Case{2.5, 9},
           Case{kInf, 9},
           Case{-0.01, -1},
           Case{-0.05, -1},
           Case{-0.15, -2},
           Case{-0.0, 0},
       }) {
    EXPECT_EQ(Bin(grid, c.v), c.bin) << c.v;
  }
}

TEST(Grid, BinsOutsideTheNumbers) {
  const Grid grid = New(10);
  EXPECT_EQ(Bin(grid, -kInf), kMin);
  EXPECT_EQ(Bin(grid, -1e300), kMin);
  EXPECT_EQ(Bin(New(1), -0x1p63), kMin);  // exactly the smallest integer
  EXPECT_EQ(Bin(New(1), -0x1p62), -(std::int64_t{1} << 62));
  EXPECT_EQ(Bin(grid, -0x1p62), kMin);
  EXPECT_EQ(Bin(grid, -1e17), -1'000'000'000'000'000'000);
  // NaN has a bin of its own, one past the last, which no number reaches.
  EXPECT_EQ(Bin(grid, kNaN), 10);
}

TEST(Grid, ExtremeSizes) {
  for (const std::int64_t size : {std::int64_t{0}, std::int64_t{-3}, kMin}) {
    const Grid grid = New(size);  // taken as one bin per dimension
    EXPECT_EQ(Bin(grid, 0.5), 0) << size;
    EXPECT_EQ(Bin(grid, 7.0), 0) << size;
    EXPECT_EQ(Bin(grid, -0.5), -1) << size;
    EXPECT_EQ(Bin(grid, kNaN), 1) << size;
  }
  const Grid huge = New(kMax);
  EXPECT_EQ(Bin(huge, 1.0), kMax - 1);
  EXPECT_EQ(Bin(huge, kInf), kMax - 1);
  EXPECT_EQ(Bin(huge, 0.5), std::int64_t{1} << 62);
  EXPECT_EQ(Bin(huge, kNaN), kMax);
  // Sizes past 2^53 round size - 1 when converted; the bin still never passes it.
  const std::int64_t odd = (std::int64_t{1} << 53) + 4;  // size - 1 = 2^53 + 3 rounds up
  EXPECT_EQ(Bin(New(odd), 1.0), odd - 1);
}

TEST(Grid, PlacesAndKeepsTheFittest) {
  Grid grid = New(10);
  EXPECT_EQ(grid.Get(5, 5, 5, 5).Occupied, false);
  EXPECT_EQ(grid.Get(5, 5, 5, 5).ProgramID, 0);
  EXPECT_EQ(grid.Get(5, 5, 5, 5).Fitness, 0.0);

  const auto [where, placed] = grid.TryPlace(99, 0.4, 0.5, 0.5, 0.5, 0.5);
  EXPECT_TRUE(placed);
  EXPECT_EQ(where, (Placement{5, 5, 5, 5}));
  const Cell elite = grid.Get(5, 5, 5, 5);
  EXPECT_EQ(elite.ProgramID, 99);
  EXPECT_EQ(elite.Fitness, 0.4);
  EXPECT_TRUE(elite.Occupied);

  EXPECT_TRUE(grid.TryPlace(1, 0.8, 0.5, 0.5, 0.5, 0.5).second);   // strictly fitter
  EXPECT_FALSE(grid.TryPlace(2, 0.8, 0.5, 0.5, 0.5, 0.5).second);  // a tie keeps the elite
  EXPECT_FALSE(grid.TryPlace(3, 0.7, 0.5, 0.5, 0.5, 0.5).second);
  EXPECT_EQ(grid.Get(5, 5, 5, 5).ProgramID, 1);
  EXPECT_EQ(grid.Get(5, 5, 5, 4).Occupied, false);  // a neighbour stays empty
}

TEST(Grid, NegativeCoordinates) {
  Grid grid = New(10);
  const auto [where, placed] = grid.TryPlace(7, 1.0, -0.15, 0.2, -0.01, 0.99);
  EXPECT_TRUE(placed);
  EXPECT_EQ(where, (Placement{-2, 2, -1, 9}));
  EXPECT_EQ(grid.Get(-2, 2, -1, 9).ProgramID, 7);
}

TEST(Grid, NaNFitness) {
  Grid grid = New(10);
  EXPECT_TRUE(grid.TryPlace(1, kNaN, 0.1, 0.1, 0.1, 0.1).second);    // fills an empty cell
  EXPECT_FALSE(grid.TryPlace(2, 1e300, 0.1, 0.1, 0.1, 0.1).second);  // a NaN elite stays
  EXPECT_EQ(grid.Get(1, 1, 1, 1).ProgramID, 1);

  EXPECT_TRUE(grid.TryPlace(3, 0.5, 0.9, 0.9, 0.9, 0.9).second);
  EXPECT_FALSE(grid.TryPlace(4, kNaN, 0.9, 0.9, 0.9, 0.9).second);  // never displaces
  EXPECT_EQ(grid.Get(9, 9, 9, 9).ProgramID, 3);
}

TEST(Grid, NaNDescriptorNeverTouchesAnOrdinaryNiche) {
  Grid grid = New(10);
  ASSERT_TRUE(grid.TryPlace(1, 0.5, 0.9, 0.9, 0.9, 0.9).second);
  const auto [where, placed] = grid.TryPlace(2, 100.0, kNaN, 0.9, 0.9, 0.9);
  EXPECT_TRUE(placed);
  EXPECT_EQ(where, (Placement{10, 9, 9, 9}));
  EXPECT_EQ(grid.Get(9, 9, 9, 9).ProgramID, 1);
}

// The archive as Elites() yields it, keyed by niche; each niche must come once.
std::map<CellKey, Cell> Archive(const Grid& grid) {
  std::map<CellKey, Cell> archive;
  for (const auto& [key, cell] : grid.Elites()) {
    EXPECT_TRUE(archive.emplace(key, cell).second) << "niche yielded twice";
  }
  return archive;
}

// Elements bind as `const auto& [key, cell]`: a niche's four bins and its elite, both read
// in place from the grid.
static_assert(std::is_same_v<decltype(*std::declval<const Grid&>().Elites().begin()),
                             const std::pair<const std::array<std::int64_t, 4>, Cell>&>);
static_assert(noexcept(std::declval<const Grid&>().Elites()));

TEST(GridArchive, NewGridIsEmpty) {
  for (const std::int64_t size : {std::int64_t{1}, std::int64_t{10}, kMax}) {
    const Grid grid = New(size);
    EXPECT_EQ(grid.Count(), 0) << size;
    EXPECT_TRUE(grid.Elites().begin() == grid.Elites().end()) << size;
  }
}

// A sequence of offers; after each one the archive must hold exactly `after`.
TEST(GridArchive, ReadsBackWhatTryPlaceKept) {
  struct Offer {
    std::int64_t id;
    double fitness;
    std::array<double, 4> behaviour;
    bool placed;
    std::map<CellKey, Cell> after;
  };
  const std::vector<Offer> offers = {
      {1, 0.4, {0.5, 0.5, 0.5, 0.5}, true, {{{5, 5, 5, 5}, {1, 0.4, true}}}},
      // A fitter candidate replaces the elite: the count stays.
      {2, 0.8, {0.55, 0.5, 0.5, 0.59}, true, {{{5, 5, 5, 5}, {2, 0.8, true}}}},
      // A tie keeps the elite, and so does a less fit candidate.
      {3, 0.8, {0.5, 0.5, 0.5, 0.5}, false, {{{5, 5, 5, 5}, {2, 0.8, true}}}},
      {4, 0.1, {0.5, 0.5, 0.5, 0.5}, false, {{{5, 5, 5, 5}, {2, 0.8, true}}}},
      // Negative and capped bins are niches like any other.
      {5,
       -1.0,
       {-0.15, 1.0, kInf, -0.01},
       true,
       {{{5, 5, 5, 5}, {2, 0.8, true}}, {{-2, 9, 9, -1}, {5, -1.0, true}}}},
  };
  Grid grid = New(10);
  for (const Offer& o : offers) {
    const auto [b0, b1, b2, b3] = o.behaviour;
    EXPECT_EQ(grid.TryPlace(o.id, o.fitness, b0, b1, b2, b3).second, o.placed) << o.id;
    EXPECT_EQ(grid.Count(), static_cast<std::int64_t>(o.after.size())) << o.id;
    const std::map<CellKey, Cell> archive = Archive(grid);
    ASSERT_EQ(archive.size(), o.after.size()) << o.id;
    for (const auto& [key, want] : o.after) {
      const auto found = archive.find(key);
      ASSERT_NE(found, archive.end()) << o.id;
      EXPECT_EQ(found->second.ProgramID, want.ProgramID) << o.id;
      EXPECT_EQ(found->second.Fitness, want.Fitness) << o.id;
      EXPECT_TRUE(found->second.Occupied) << o.id;
    }
  }
}

TEST(GridArchive, NaNFitnessFillsAnEmptyNiche) {
  Grid grid = New(10);
  ASSERT_TRUE(grid.TryPlace(1, 0.5, 0.9, 0.9, 0.9, 0.9).second);
  ASSERT_TRUE(grid.TryPlace(2, kNaN, 0.1, 0.2, 0.3, 0.4).second);
  EXPECT_FALSE(grid.TryPlace(3, kNaN, 0.9, 0.9, 0.9, 0.9).second);
  EXPECT_EQ(grid.Count(), 2);
  const std::map<CellKey, Cell> archive = Archive(grid);
  ASSERT_EQ(archive.count({1, 2, 3, 4}), 1U);
  EXPECT_EQ(archive.at({1, 2, 3, 4}).ProgramID, 2);
  EXPECT_TRUE(std::isnan(archive.at({1, 2, 3, 4}).Fitness));
  EXPECT_EQ(archive.at({9, 9, 9, 9}).ProgramID, 1);
}

// The range reads the grid's own cells: every pass yields the same objects, and a refused
// offer leaves a range taken before it valid.
TEST(GridArchive, ReadsInPlace) {
  Grid grid = New(10);
  for (std::int64_t id = 0; id < 20; ++id) {  // two ids to a bin, the second one fitter
    const double v = (static_cast<double>(id) + 0.5) / 20;
    ASSERT_TRUE(grid.TryPlace(id, static_cast<double>(id), v, v, v, v).second);
  }
  const EliteRange range = grid.Elites();
  std::vector<const Cell*> first;
  for (const auto& [key, cell] : range) {
    first.push_back(&cell);
  }
  EXPECT_FALSE(grid.TryPlace(99, 0.5, 0.0, 0.0, 0.0, 0.0).second);
  std::vector<const Cell*> again;
  for (const auto& [key, cell] : range) {
    again.push_back(&cell);
  }
  EXPECT_EQ(first, again);
  EXPECT_EQ(static_cast<std::int64_t>(first.size()), grid.Count());
  EXPECT_EQ(grid.Count(), 10);
}

// The cell hash is part of what a caller may key its own maps by: pinned.
TEST(Grid, CellKeyHashIsPinned) {
  const CellKeyHash hash;
  EXPECT_EQ(hash({0, 0, 0, 0}), 0U);
  EXPECT_EQ(hash({5, 5, 5, 5}), 0xc2cd0bbc6bfa116fULL);
  EXPECT_EQ(hash({-2, 2, -1, 9}), 0x243b12c7e597e2dbULL);
  EXPECT_EQ(hash({kMin, 10, 0, kMax}), 0x93d150222615c175ULL);
}

}  // namespace
}  // namespace mapelites
