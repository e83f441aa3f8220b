// The heat map: the highest numeric fitness per pair of bins, other dimensions folded, the
// niches outside the box and NaN elites left out, and refusals that name the argument.
#include "mapelites/heatmap.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "mapelites/grid.hpp"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A grid of 4 bins with niches chosen to show each rule: two niches that fold onto the
// same (aggression, economy) pair, a NaN elite alone in its pair and beside a number, a
// niche below the box, and one in the NaN bin.
mapelites::Grid Fixture() {
  mapelites::Grid grid = mapelites::New(4);
  grid.TryPlace(1, 0.3, 0.1, 0.6, 0.1, 0.1);   // (0, 2), z=0
  grid.TryPlace(2, 0.7, 0.1, 0.6, 0.9, 0.1);   // (0, 2), z=3: the better of the pair
  grid.TryPlace(3, kNaN, 0.9, 0.9, 0.1, 0.1);  // (3, 3): only a NaN, so empty
  grid.TryPlace(4, kNaN, 0.3, 0.3, 0.1, 0.1);  // (1, 1): a NaN ...
  grid.TryPlace(5, -2.0, 0.3, 0.3, 0.6, 0.1);  // ... and a number: the number shows
  grid.TryPlace(6, 9.0, -0.5, 0.1, 0.1, 0.1);  // x bin -2: outside the box
  grid.TryPlace(7, 9.0, 0.1, 0.1, kNaN, 0.1);  // z in the NaN bin: outside the box
  grid.TryPlace(8, -0.0, 0.6, 0.1, 0.1, 0.1);  // (2, 0)
  return grid;
}

TEST(HeatMap, FoldsTheOtherDimensionsToTheBestNumber) {
  const mapelites::HeatMap map = mapelites::HeatMapOf(Fixture(), 0, 1);
  ASSERT_EQ(map.error, "");
  ASSERT_EQ(map.columns, 4);
  ASSERT_EQ(map.rows, 4);
  ASSERT_EQ(map.best.size(), 16U);
  const auto at = [&map](int x, int y) { return map.best[static_cast<std::size_t>(y * 4 + x)]; };
  EXPECT_EQ(at(0, 2), 0.7);
  EXPECT_EQ(at(1, 1), -2.0);
  EXPECT_EQ(at(2, 0), 0.0);
  EXPECT_TRUE(std::signbit(at(2, 0)));
  int numbers = 0;
  for (const double v : map.best) {
    numbers += std::isnan(v) ? 0 : 1;
  }
  EXPECT_EQ(numbers, 3) << "(3, 3) holds only a NaN; the niches outside the box draw nothing";
}

TEST(HeatMap, TheAxesAreTheDimensionsAsked) {
  // Over (exploration, aggression): program 1 at (0, 0), program 2 at (3, 0), 5 at (2, 1).
  const mapelites::HeatMap map = mapelites::HeatMapOf(Fixture(), 2, 0);
  ASSERT_EQ(map.error, "");
  const auto at = [&map](int x, int y) { return map.best[static_cast<std::size_t>(y * 4 + x)]; };
  EXPECT_EQ(at(0, 0), 0.3);
  EXPECT_EQ(at(3, 0), 0.7);
  EXPECT_EQ(at(2, 1), -2.0);
  EXPECT_EQ(at(0, 2), 0.0);
}

TEST(HeatMap, AnEmptyGridIsAllNaN) {
  const mapelites::HeatMap map = mapelites::HeatMapOf(mapelites::New(3), 3, 1);
  ASSERT_EQ(map.error, "");
  ASSERT_EQ(map.best.size(), 9U);
  for (const double v : map.best) {
    EXPECT_TRUE(std::isnan(v));
  }
}

TEST(HeatMap, RefusesWhatItCannotDraw) {
  struct Case {
    int x;
    int y;
    std::int64_t size;
    const char* error;
  };
  const Case cases[] = {
      {-1, 1, 4, "a dimension must be 0, 1, 2 or 3, not x=-1, y=1"},
      {0, 4, 4, "a dimension must be 0, 1, 2 or 3, not x=0, y=4"},
      {2, 2, 4, "x and y must be two different dimensions, not both 2"},
      {0, 1, mapelites::kMaxHeatMapSize + 1,
       "the grid has 4097 bins a side, more than the 4096 a heat map draws"},
  };
  for (const Case& c : cases) {
    const mapelites::HeatMap map = mapelites::HeatMapOf(mapelites::New(c.size), c.x, c.y);
    EXPECT_EQ(map.error, c.error);
    EXPECT_TRUE(map.best.empty());
  }
}

}  // namespace
