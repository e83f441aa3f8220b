// What the grid's merge and byte-form tests share: grids built from a list of elites, and a
// readable account of a grid for failure messages.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "mapelites/grid.hpp"

namespace mapelites::testing {

inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One elite to put in a grid: its niche, ProgramID and fitness.
struct Elite {
  CellKey key;
  std::int64_t id;
  double fitness;
};

// A descriptor that falls in `bin` of a grid of `size` bins: the middle of the bin, or NaN
// for bin `size`. Exact for the small bins the tests use.
inline double Mid(std::int64_t bin, std::int64_t size) {
  if (bin == size) {
    return kNaN;
  }
  return (static_cast<double>(bin) + 0.5) / static_cast<double>(size);
}

// A grid of `size` bins holding exactly `elites` (their niches distinct), placed in list order.
inline Grid GridOf(std::int64_t size, const std::vector<Elite>& elites) {
  Grid grid = New(size);
  for (const Elite& e : elites) {
    const auto [where, placed] =
        grid.TryPlace(e.id, e.fitness, Mid(e.key[0], size), Mid(e.key[1], size),
                      Mid(e.key[2], size), Mid(e.key[3], size));
    EXPECT_TRUE(placed && where == (Placement{e.key[0], e.key[1], e.key[2], e.key[3]}))
        << "fixture: niche given twice or not reached";
  }
  return grid;
}

// "size 3: [0,1,2,3]=7:0x3fe0000000000000 ...", the niches in ascending order, the fitness
// as its bits.
inline std::string Describe(const Grid& grid) {
  std::vector<std::pair<CellKey, Cell>> cells;
  for (const auto& [key, cell] : grid.Elites()) {
    cells.emplace_back(key, cell);
  }
  std::sort(cells.begin(), cells.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = "size " + std::to_string(grid.Size()) + ":";
  for (const auto& [key, cell] : cells) {
    char bits[32];
    std::snprintf(bits, sizeof bits, "%#llx",
                  static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(cell.Fitness)));
    out += " [" + std::to_string(key[0]) + "," + std::to_string(key[1]) + "," +
           std::to_string(key[2]) + "," + std::to_string(key[3]) +
           "]=" + std::to_string(cell.ProgramID) + ":" + bits;
  }
  return out;
}

}  // namespace mapelites::testing
