// A heat map of the niche grid: the best fitness per pair of bins of two behaviour
// dimensions, the picture every MAP-Elites run draws of its archive.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mapelites/grid.hpp"

namespace mapelites {

// The result of HeatMapOf: `best` has rows * columns entries (columns the bins of dimension
// x, rows those of y), row-major by the y bin (best[yBin * columns + xBin]), each the highest
// fitness among the grid's elites (Grid::Stats' set: inside the box, fitness a number) whose
// bins of dimensions x and y are (xBin, yBin); NaN where there is none. `error` is empty, or
// names the argument that was refused, and then `best` is empty and both counts 0.
struct HeatMap {
  std::int64_t columns = 0;
  std::int64_t rows = 0;
  std::vector<double> best;
  std::string error;
};

// The most bins a side HeatMapOf draws: 4096, 2^24 entries (128 MiB).
inline constexpr std::int64_t kMaxHeatMapSize = 4096;

// The heat map of `grid` over dimensions `x` and `y` (0 aggression, 1 economy,
// 2 exploration, 3 formation), maximised over the other two. Refused with an error: a
// dimension outside 0..3, x == y, or more than kMaxHeatMapSize bins in dimension x or y.
// Niches outside the box (negative bins, the NaN bin) and NaN elites are left out. Between equal
// fitness the value is the same, so the order of the niches does not matter; -0 and +0 compare
// equal and the first kept stays. Cost: one step per filled niche, plus size * size for the result.
[[nodiscard]] HeatMap HeatMapOf(const Grid& grid, std::int64_t x, std::int64_t y);

}  // namespace mapelites
