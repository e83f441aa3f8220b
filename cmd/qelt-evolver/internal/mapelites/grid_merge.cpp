// Merging grids (Grid::Merge, the island model's fold) and comparing them (operator==): the
// total order of cells that makes a merge commutative, associative and idempotent. See
// grid.hpp.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>

#include "mapelites/grid.hpp"
#include "mapelites/niche_index.hpp"

namespace mapelites {

using detail::Home;
using detail::kAbsent;
using detail::Probe;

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
  // Equal fitness and ProgramID: +0 against -0, NaNs of other bits, or other evidence.
  const auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
  if (bits(challenger.Fitness) != bits(elite.Fitness)) {
    return bits(challenger.Fitness) < bits(elite.Fitness);
  }
  if (challenger.Count != elite.Count) {
    return challenger.Count > elite.Count;  // the more evidence
  }
  return bits(challenger.Variance) < bits(elite.Variance);
}

// Whether two grids' boxes hold the same niches: both unboxed, or the same bins and range
// bits (the outside rule aside).
bool SameBoxes(const std::optional<Box>& a, const std::optional<Box>& b) {
  if (a.has_value() != b.has_value()) {
    return false;
  }
  if (!a) {
    return true;
  }
  Box rulesAside = *b;
  rulesAside.Rule = a->Rule;
  return *a == rulesAside;
}

}  // namespace

MergeStatus Grid::Merge(const Grid& other) {
  if (!SameBoxes(box, other.box)) {
    return MergeStatus::kBoxMismatch;
  }
  if (other.size != size) {
    return MergeStatus::kSizeMismatch;
  }
  if (!(other.rules == rules)) {
    return MergeStatus::kRuleMismatch;
  }
  if (&other == this) {
    return MergeStatus::kMerged;  // every cell already beats or is itself
  }
  for (const auto& [key, cell] : other.entries) {
    const Home home = index.HomeOf(key);
    const Probe at = index.Find(key, home, entries);
    if (at.entry == kAbsent) {
      insert(key, home, at, cell);
    } else if (Cell& elite = entries[at.entry].second; MergeBeats(cell, elite)) {
      elite = cell;
      index.SetFitness(at, cell.Fitness);
      programs.Valid = false;
    }
  }
  return MergeStatus::kMerged;
}

bool operator==(const Grid& a, const Grid& b) {
  if (a.size != b.size || a.box != b.box || !(a.rules == b.rules) ||
      a.entries.size() != b.entries.size()) {
    return false;
  }
  return std::all_of(a.entries.begin(), a.entries.end(), [&b](const auto& entry) {
    const detail::Probe at = b.index.Find(entry.first, b.index.HomeOf(entry.first), b.entries);
    return at.entry != detail::kAbsent && b.entries[at.entry].second == entry.second;
  });
}

}  // namespace mapelites
