/*
 * Checks the two dimensions and the grid's bins a side, then builds a rows-by-columns array of the
 * highest fitness per (x bin, y bin). It folds in each elite that is inside the box with a numeric
 * fitness, and leaves NaN where there is none.
 */
#include "mapelites/heatmap.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace mapelites {

HeatMap HeatMapOf(const Grid& grid, std::int64_t x, std::int64_t y) {
  HeatMap map;
  if (x < 0 || x > 3 || y < 0 || y > 3) {
    map.error =
        "a dimension must be 0, 1, 2 or 3, not x=" + std::to_string(x) + ", y=" + std::to_string(y);
    return map;
  }
  if (x == y) {
    map.error = "x and y must be two different dimensions, not both " + std::to_string(x);
    return map;
  }
  const auto& bins = grid.Bins();
  const std::int64_t columns = bins[static_cast<std::size_t>(x)];
  const std::int64_t rows = bins[static_cast<std::size_t>(y)];
  if (columns > kMaxHeatMapSize || rows > kMaxHeatMapSize) {
    map.error = "the grid has " + std::to_string(std::max(columns, rows)) +
                " bins a side, more than the " + std::to_string(kMaxHeatMapSize) +
                " a heat map draws";
    return map;
  }
  map.columns = columns;
  map.rows = rows;
  // Each side is at most 4096 bins, so columns * rows fits easily, and the array starts out all
  // NaN.
  map.best.assign(static_cast<std::size_t>(columns * rows),
                  std::numeric_limits<double>::quiet_NaN());
  for (const auto& [key, cell] : grid.Elites()) {
    bool inside = true;
    for (std::size_t d = 0; d < 4; ++d) {
      inside = inside && key[d] >= 0 && key[d] < bins[d];
    }
    if (!inside || std::isnan(cell.Fitness)) {
      continue;
    }
    // The layout is row-major by the y bin: with 10 columns, x bin 3 and y bin 2 land at 2 * 10 +
    // 3 = 23.
    double& best = map.best[static_cast<std::size_t>(key[static_cast<std::size_t>(y)] * columns +
                                                     key[static_cast<std::size_t>(x)])];
    // NaN marks "no number yet": the first number replaces it, a larger one after.
    if (std::isnan(best) || cell.Fitness > best) {
      best = cell.Fitness;
    }
  }
  return map;
}

}  // namespace mapelites
