// For tests and benchmarks: which storage a grid's niche index uses (niche_index.hpp), and a
// way to move a grid to the other one, so that the same stream can be given to both storages
// of the same box. No result of a grid depends on it.
#pragma once

#include "mapelites/grid.hpp"

namespace mapelites::detail {

struct StorageAccess {
  // Whether `grid` finds the niches of its box through the dense directory.
  [[nodiscard]] static bool Dense(const Grid& grid) noexcept { return grid.index.Dense(); }

  // Reindexes `grid` in the dense directory (`dense`) or the hash table alone, whatever its
  // box's size (a dense directory past kDenseCells is the caller's memory to spend). Throws
  // std::bad_alloc with the grid's index emptied: the grid is then not to be used.
  static void Use(Grid& grid, bool dense) {
    grid.index = NicheIndex<std::pair<const CellKey, Cell>>(grid.bins, dense);
    grid.index.Build(grid.entries);
  }
};

}  // namespace mapelites::detail
