// The niche grid: a MAP-Elites archive over four behaviour descriptors (aggression, economy,
// exploration, formation). Each descriptor is cut into `size` equal bins; the grid keeps,
// for every cell reached so far, the single fittest program seen there (its elite).
//
// Grids travel and merge: Merge folds one grid's elites into another's (an island model
// keeps a grid per worker and merges them), and Serialize / Parse give a grid a stable,
// versioned byte form that equal grids share.
//
// Thread safety: none inside. A grid must not be used from two threads at once while one of
// them may call TryPlace.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace mapelites {

// The number of behaviour dimensions.
inline constexpr std::int64_t NumDims = 4;

// One niche's elite. The zero cell {0, 0.0, false} stands for an empty niche; every stored
// cell has Occupied set.
struct Cell {
  std::int64_t ProgramID = 0;
  double Fitness = 0;
  bool Occupied = false;

  // The same elite: the same ProgramID, Occupied and fitness bits (a NaN equals a NaN of
  // the same bits, -0 differs from +0), the equality that grids compare their cells by.
  friend bool operator==(const Cell& a, const Cell& b) noexcept {
    return a.ProgramID == b.ProgramID && a.Occupied == b.Occupied &&
           std::bit_cast<std::uint64_t>(a.Fitness) == std::bit_cast<std::uint64_t>(b.Fitness);
  }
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
struct ParseResult;

// A read-only view of a grid's filled niches, in no fixed order: each element binds as
// `const auto& [key, cell]`, with `key` the niche's four bins (aggression, economy,
// exploration, formation) and `cell` its elite. It refers to the grid's own storage and
// copies nothing; it and its iterators are invalidated by the next TryPlace that places or
// Merge that changes the grid (a refusal leaves them valid), and by the grid's destruction or
// assignment.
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

// What Grid::Merge did: merged, or refused because the grids' sizes differ.
enum class MergeStatus { kMerged, kSizeMismatch };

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

  // The number of filled niches: 0 for a new grid, one more for each TryPlace that fills an
  // empty niche (a replacement keeps the count). Constant time.
  [[nodiscard]] std::int64_t Count() const noexcept {
    return static_cast<std::int64_t>(cells.size());
  }

  // The filled niches, each once, in no fixed order (see EliteRange: invalidated by the next
  // TryPlace that places or Merge that changes the grid). Copies nothing and allocates nothing;
  // iterating costs a step per niche. Not callable on a temporary grid, whose niches would be gone
  // before the loop.
  [[nodiscard]] EliteRange Elites() const& noexcept { return {cells.begin(), cells.end()}; }
  EliteRange Elites() const&& = delete;

  // The bins per dimension, as New fixed it (1 or more). Constant time.
  [[nodiscard]] std::int64_t Size() const noexcept { return size; }

  // Folds `other`'s elites into this grid: every niche filled in either grid ends up holding
  // the better of the two elites, by this order of cells, total on (fitness, ProgramID):
  //   - a number beats NaN, so a NaN fitness never evicts an elite that has a number;
  //   - between numbers, the higher fitness wins (-0 and +0 are equal fitness);
  //   - on equal fitness (NaN and NaN included), the lower ProgramID wins;
  //   - the same ProgramID with equal fitness (only +0 against -0, or NaNs of different
  //     bits) keeps the fitness with the lower bit pattern, read as an unsigned integer.
  // Because it keeps the larger of two cells under one total order, merging is commutative,
  // associative and idempotent in the sense of operator==: any grouping and order of merges
  // of the same grids gives the same grid, and Merge of a grid with itself (or an equal one)
  // changes nothing.
  //
  // The law it keeps: split a stream of candidates into k parts in any way, place each part
  // into its own grid with TryPlace (in any order), and merge the k grids in any grouping:
  // the result equals the one grid that placing the whole stream with TryPlace gives,
  // provided that within each niche no two candidates have equal fitness and none has a NaN
  // fitness (a NaN candidate alone in its niche is fine). The proviso is TryPlace's, not
  // Merge's: TryPlace keeps the first of equal candidates where Merge keeps the lower
  // ProgramID, and a NaN elite refuses every later candidate under TryPlace, so a part whose
  // niche opened with a NaN ignores its later numbers, which the single grid may have kept.
  //
  // Grids of different sizes cannot be merged: returns kSizeMismatch and changes nothing.
  // Otherwise returns kMerged. `other` is only read and may be this grid. Cost: one lookup
  // per cell of `other`, and one insertion per niche new to this grid. Invalidates the
  // ranges of Elites() when it changes the grid. A failed allocation (std::bad_alloc) leaves a
  // valid grid in which each niche holds its old or its merged elite.
  [[nodiscard]] MergeStatus Merge(const Grid& other);

  // Whether two grids hold the same archive: the same size and the same filled niches, with
  // the same ProgramID and the same fitness in each. Fitness is compared by its bits, so a NaN
  // elite equals a NaN elite of the same bits, and -0 differs from +0: equal grids have equal
  // bytes (Serialize). Independent of the order the cells were placed in. Cost: one lookup
  // per cell.
  friend bool operator==(const Grid& a, const Grid& b);

 private:
  explicit Grid(std::int64_t size) : size(size) {}
  friend Grid New(std::int64_t size);
  // Parse builds the grid it returns cell by cell, under its own checks.
  friend ParseResult Parse(std::string_view bytes);

  [[nodiscard]] std::int64_t dimBin(double v) const;

  std::int64_t size;
  std::unordered_map<CellKey, Cell, CellKeyHash> cells;
};

// The byte form of `grid`: a header (magic "QELTGRID", format version 1, size, cell count),
// then each filled niche as its four bins, its ProgramID and its fitness's IEEE 754 bits,
// in ascending order of the bins (x, then y, z, w, as signed integers). Every integer is
// little-endian on every platform. Equal grids (operator==) give equal bytes. 28 bytes plus
// 48 per cell; the layout is in the README ("Byte form of a grid"). Cost: a sort of the
// cells, O(n log n), over a copy of them (SortedElites); two allocations: that copy and the
// result.
[[nodiscard]] std::string Serialize(const Grid& grid);

// The filled niches of `grid`, copied out, in ascending order of their bins (x, then y, z,
// w, as signed integers): the canonical order of the byte form. Cost: a copy of the cells
// and a sort, O(n log n).
[[nodiscard]] std::vector<std::pair<CellKey, Cell>> SortedElites(const Grid& grid);

// The result of Parse: the grid, or no grid and a one-line `error` naming what is wrong with
// the bytes (`error` is empty exactly when `grid` is set).
struct ParseResult {
  std::optional<Grid> grid;
  std::string error;
};

// Reads the byte form that Serialize writes. Any byte string gives either the grid or an
// error: truncated, wrong magic, unknown version, a size below 1, a cell count that does not
// match the bytes that follow, a bin above the grid's size (every bin BehaviorToCell gives
// lies in INT64_MIN..size: negatives, 0..size-1, and size for NaN), a niche given twice, or
// niches out of ascending order. So a byte string that parses is exactly Serialize of the
// grid it gives. Every fitness bit pattern is accepted (NaNs keep their bits). The cell count
// is checked against the remaining length before anything is reserved, so memory stays in
// proportion to the input. Cost: linear in the input.
[[nodiscard]] ParseResult Parse(std::string_view bytes);

}  // namespace mapelites
