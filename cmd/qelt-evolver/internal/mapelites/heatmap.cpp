#include "mapelites/heatmap.hpp"

#include <cmath>
#include <limits>

namespace mapelites {

HeatMap HeatMapOf(const Grid& grid, int x, int y) {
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
  const std::int64_t size = grid.Size();
  if (size > kMaxHeatMapSize) {
    map.error = "the grid has " + std::to_string(size) + " bins a side, more than the " +
                std::to_string(kMaxHeatMapSize) + " a heat map draws";
    return map;
  }
  map.size = size;
  map.best.assign(static_cast<std::size_t>(size * size), std::numeric_limits<double>::quiet_NaN());
  for (const auto& [key, cell] : grid.Elites()) {
    bool inside = true;
    for (const std::int64_t bin : key) {
      inside = inside && bin >= 0 && bin < size;
    }
    if (!inside || std::isnan(cell.Fitness)) {
      continue;
    }
    double& best = map.best[static_cast<std::size_t>(key[static_cast<std::size_t>(y)] * size +
                                                     key[static_cast<std::size_t>(x)])];
    // NaN marks "no number yet": the first number replaces it, a larger one after.
    if (std::isnan(best) || cell.Fitness > best) {
      best = cell.Fitness;
    }
  }
  return map;
}

}  // namespace mapelites
