// Builds against the niche grid alone (qelt::mapelites, without the arena). Exits 0 when the
// archive holds the one elite that was placed.
#include <cstdint>

#include "mapelites/grid.hpp"

int main() {
  mapelites::Grid grid = mapelites::New(4);
  const bool placed = grid.TryPlace(3, 1.5, 0.0, 0.3, 0.6, 0.9).second;
  std::int64_t programs = 0;
  for (const auto& [key, cell] : grid.Elites()) {
    programs += key == mapelites::CellKey{0, 1, 2, 3} ? cell.ProgramID : 100;
  }
  return placed && grid.Count() == 1 && programs == 3 ? 0 : 1;
}
