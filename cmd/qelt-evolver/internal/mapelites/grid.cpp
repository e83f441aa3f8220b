#include "mapelites/grid.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "prng/splitmix.hpp"

namespace mapelites {

Grid New(std::int64_t size) { return Grid(std::max<std::int64_t>(size, 1)); }

std::size_t CellKeyHash::operator()(const CellKey& key) const noexcept {
  std::uint64_t h = 0;
  for (const std::int64_t k : key) {
    h = prng::SplitMix64Finalize(h ^ static_cast<std::uint64_t>(k));
  }
  return static_cast<std::size_t>(h);
}

std::int64_t Grid::dimBin(double v) const {
  const double t = std::floor(v * static_cast<double>(size));
  // The cap as a double may round (sizes past 2^53), but any double below it converts to at
  // most size - 1, and t >= cap takes the integer cap itself.
  const auto cap = static_cast<double>(size - 1);
  // -2^63 is exact in a double; at or below it the integer conversion would be undefined.
  constexpr double kLowest = -0x1p63;
  if (t < cap && t > kLowest) {  // the common case: one conversion, no further test
    return static_cast<std::int64_t>(t);
  }
  if (std::isnan(t)) {
    return size;
  }
  return t <= kLowest ? std::numeric_limits<std::int64_t>::min() : size - 1;
}

std::array<std::int64_t, 4> Grid::BehaviorToCell(double aggression, double economy,
                                                 double exploration, double formation) const {
  return {dimBin(aggression), dimBin(economy), dimBin(exploration), dimBin(formation)};
}

std::pair<Placement, bool> Grid::TryPlace(std::int64_t id, double fitness, double aggression,
                                          double economy, double exploration, double formation) {
  const CellKey key = BehaviorToCell(aggression, economy, exploration, formation);
  const Placement placement{key[0], key[1], key[2], key[3]};
  const Cell candidate{id, fitness, true};
  // One lookup: try_emplace finds the elite or inserts the candidate in the same probe.
  const auto [it, inserted] = cells.try_emplace(key, candidate);
  if (inserted) {
    return {placement, true};
  }
  if (!(fitness > it->second.Fitness)) {
    return {placement, false};
  }
  it->second = candidate;
  return {placement, true};
}

namespace {

// Whether `challenger` beats `elite` in a merge: a strict total order on (fitness, ProgramID,
// fitness bits), so that the better of two cells does not depend on which side it came from.
bool MergeBeats(const Cell& challenger, const Cell& elite) {
  const bool challengerNaN = std::isnan(challenger.Fitness);
  const bool eliteNaN = std::isnan(elite.Fitness);
  if (challengerNaN != eliteNaN) {
    return eliteNaN;  // a number beats NaN; NaN never evicts a number
  }
  if (!challengerNaN && challenger.Fitness != elite.Fitness) {
    return challenger.Fitness > elite.Fitness;
  }
  if (challenger.ProgramID != elite.ProgramID) {
    return challenger.ProgramID < elite.ProgramID;
  }
  // Equal fitness and ProgramID: only +0 against -0, or NaNs of other bits, are left apart.
  return std::bit_cast<std::uint64_t>(challenger.Fitness) <
         std::bit_cast<std::uint64_t>(elite.Fitness);
}

}  // namespace

MergeStatus Grid::Merge(const Grid& other) {
  if (other.size != size) {
    return MergeStatus::kSizeMismatch;
  }
  if (&other == this) {
    return MergeStatus::kMerged;  // every cell already beats or is itself
  }
  for (const auto& [key, cell] : other.cells) {
    const auto [it, inserted] = cells.try_emplace(key, cell);
    if (!inserted && MergeBeats(cell, it->second)) {
      it->second = cell;
    }
  }
  return MergeStatus::kMerged;
}

bool operator==(const Grid& a, const Grid& b) {
  if (a.size != b.size || a.cells.size() != b.cells.size()) {
    return false;
  }
  return std::all_of(a.cells.begin(), a.cells.end(), [&b](const auto& entry) {
    const auto it = b.cells.find(entry.first);
    return it != b.cells.end() && it->second == entry.second;
  });
}

std::vector<std::pair<CellKey, Cell>> SortedElites(const Grid& grid) {
  // Copied out of the map's nodes first, so that the sort runs over contiguous records
  // rather than chasing a pointer per comparison.
  std::vector<std::pair<CellKey, Cell>> elites(grid.Elites().begin(), grid.Elites().end());
  std::sort(elites.begin(), elites.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return elites;
}

}  // namespace mapelites
