// The niche grid: a MAP-Elites archive over four behaviour descriptors (aggression, economy,
// exploration, formation). Each descriptor is cut into `size` equal bins; the grid keeps,
// for every cell reached so far, the single fittest program seen there (its elite).
//
// Thread safety: none inside. A grid must not be used from two threads at once while one of
// them may call TryPlace.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>

namespace mapelites {

// The number of behaviour dimensions.
inline constexpr std::int64_t NumDims = 4;

// One niche's elite. The zero cell {0, 0.0, false} stands for an empty niche; every stored
// cell has Occupied set.
struct Cell {
  std::int64_t ProgramID = 0;
  double Fitness = 0;
  bool Occupied = false;
};

// A cell's coordinates for aggression, economy, exploration and formation.
struct Placement {
  std::int64_t X = 0;
  std::int64_t Y = 0;
  std::int64_t Z = 0;
  std::int64_t W = 0;

  friend bool operator==(const Placement&, const Placement&) = default;
};

// A cell's key: its bins for aggression, economy, exploration and formation.
using CellKey = std::array<std::int64_t, 4>;

// The hash the grid keys its cells by: splitmix64's finaliser folded over the four bins, so
// that neighbouring cells spread over the whole word. Public so that a caller (or a
// benchmark) can key a map of its own exactly as the grid does. Never throws.
struct CellKeyHash {
  std::size_t operator()(const CellKey& key) const noexcept;
};

class Grid;

// A read-only view of a grid's filled niches, in no fixed order: each element binds as
// `const auto& [key, cell]`, with `key` the niche's four bins (aggression, economy,
// exploration, formation) and `cell` its elite. It refers to the grid's own storage and
// copies nothing; it and its iterators are invalidated by the next TryPlace that places (a
// refusal leaves them valid), and by the grid's destruction or assignment.
class EliteRange {
 public:
  using const_iterator = std::unordered_map<CellKey, Cell, CellKeyHash>::const_iterator;
  using iterator = const_iterator;

  [[nodiscard]] const_iterator begin() const noexcept { return first; }
  [[nodiscard]] const_iterator end() const noexcept { return last; }

 private:
  friend class Grid;
  EliteRange(const_iterator first, const_iterator last) noexcept : first(first), last(last) {}

  const_iterator first;
  const_iterator last;
};

// A new empty grid with `size` bins per dimension, owned by the caller. A `size` below 1 is
// taken as 1 (every descriptor then falls in bin 0 or below). Touches no cell.
[[nodiscard]] Grid New(std::int64_t size);

class Grid {
 public:
  // The cell of four descriptors: each one's bin, in argument order. A value v falls in bin
  // floor(v * size), capped at size - 1, with no lower cap: a value from 1 up (+inf included)
  // is in bin size - 1, a value below 0 in a negative bin, and a value so far below 0 that
  // the bin would lie below the smallest 64-bit integer (-inf included) in bin INT64_MIN.
  // A NaN descriptor falls in bin `size`, one past the last, which no number reaches, so a
  // NaN never lands in or evicts the elite of an ordinary niche.
  // Does not change the grid; touches no cell.
  [[nodiscard]] std::array<std::int64_t, 4> BehaviorToCell(double aggression, double economy,
                                                           double exploration,
                                                           double formation) const;

  // Offers program `id` with `fitness` to the cell of the four descriptors. It takes the
  // cell when the cell is empty or `fitness` is strictly greater than the elite's (a tie, a
  // NaN fitness against an elite, and any fitness against a NaN elite all leave the elite).
  // Returns the cell and whether the program was placed. One lookup, and one insertion when
  // it places.
  std::pair<Placement, bool> TryPlace(std::int64_t id, double fitness, double aggression,
                                      double economy, double exploration, double formation);

  // A copy of the elite stored at (x, y, z, w), or the zero cell when none is. One lookup.
  [[nodiscard]] Cell Get(std::int64_t x, std::int64_t y, std::int64_t z, std::int64_t w) const {
    const auto it = cells.find(CellKey{x, y, z, w});
    return it == cells.end() ? Cell{} : it->second;
  }

  // The number of bins per dimension (1 or more). Constant time.
  [[nodiscard]] std::int64_t Size() const noexcept { return size; }

  // The number of filled niches: 0 for a new grid, one more for each TryPlace that fills an
  // empty niche (a replacement keeps the count). Constant time.
  [[nodiscard]] std::int64_t Count() const noexcept {
    return static_cast<std::int64_t>(cells.size());
  }

  // The filled niches, each once, in no fixed order (see EliteRange: invalidated by the next
  // TryPlace that places). Copies nothing and allocates nothing; iterating costs a step per
  // niche. Not callable on a temporary grid, whose niches would be gone before the loop.
  [[nodiscard]] EliteRange Elites() const& noexcept { return {cells.begin(), cells.end()}; }
  EliteRange Elites() const&& = delete;

 private:
  explicit Grid(std::int64_t size) : size(size) {}
  friend Grid New(std::int64_t size);

  [[nodiscard]] std::int64_t dimBin(double v) const;

  std::int64_t size;
  std::unordered_map<CellKey, Cell, CellKeyHash> cells;
};

}  // namespace mapelites
