// The grid's read-only answers over its elites: the progress figures (Stats), the best elite,
// uniform draws of elites (SampleElites) and the canonical order of the niches (SortedElites).
// See grid.hpp.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "exactsum/exact_sum.hpp"
#include "mapelites/grid.hpp"
#include "mapelites/text.hpp"
#include "prng/generator.hpp"

namespace mapelites {

namespace {

// This is the one order of niches behind BestElite's last tie-break, the draw order and
// SortedElites, so all three rank niches alike.
bool KeyLess(const CellKey& a, const CellKey& b) noexcept { return a < b; }

}  // namespace

ArchiveStats Grid::Stats(double qdOffset) const {
  ArchiveStats stats;
  // The box's niche count is taken in doubles, so a large product cannot overflow; with 10 bins a
  // dimension it is 10000, and 250 numeric elites then give Coverage 0.025.
  const double cells = (static_cast<double>(bins[0]) * static_cast<double>(bins[1])) *
                       (static_cast<double>(bins[2]) * static_cast<double>(bins[3]));
  std::int64_t numeric = 0;
  exactsum::ExactSum qd;
  exactsum::ExactSum total;
  double best = std::numeric_limits<double>::quiet_NaN();
  for (const auto& [key, cell] : entries) {
    const double f = cell.Fitness;
    // The box is checked before the fitness, so a NaN elite outside the box counts only in
    // NumOutside.
    if (!inside(key)) {
      ++stats.NumOutside;
      continue;
    }
    if (std::isnan(f)) {
      ++stats.NumNaN;
      continue;
    }
    // Each elite adds its fitness less qdOffset: a fitness of 3 with an offset of -1 adds 4.
    qd.Add(f - qdOffset);
    total.Add(f);
    // +0 over -0, so that the figure does not depend on which niche came first.
    if (numeric == 0 || f > best || (f == best && std::signbit(best) && !std::signbit(f))) {
      best = f;
    }
    ++numeric;
  }
  stats.NumElites = numeric;
  stats.Coverage = static_cast<double>(numeric) / cells;
  stats.QDScore = qd.Value();
  stats.NormQDScore = stats.QDScore / cells;
  stats.ObjMax = best;
  // ObjMean is NaN when no elite is inside the box with a numeric fitness, instead of dividing by
  // zero.
  stats.ObjMean = numeric == 0 ? std::numeric_limits<double>::quiet_NaN()
                               : total.Value() / static_cast<double>(numeric);
  return stats;
}

std::optional<std::pair<CellKey, Cell>> Grid::BestElite() const {
  const std::pair<const CellKey, Cell>* best = nullptr;
  for (const auto& entry : entries) {
    const Cell& cell = entry.second;
    if (std::isnan(cell.Fitness) || !inside(entry.first)) {
      continue;
    }
    // Equal fitness goes to the smaller ProgramID, then to the smaller key, so the answer does not
    // depend on entry order; here +0 and -0 compare equal and fall to those ties.
    if (best == nullptr || cell.Fitness > best->second.Fitness ||
        (cell.Fitness == best->second.Fitness &&
         (cell.ProgramID < best->second.ProgramID ||
          (cell.ProgramID == best->second.ProgramID && KeyLess(entry.first, best->first))))) {
      best = &entry;
    }
  }
  if (best == nullptr) {
    return std::nullopt;
  }
  return std::pair<CellKey, Cell>{best->first, best->second};
}

// SampleElites' checks and draws: `prepare()` before the first draw, `put(i, entry)` for
// draw i.
template <class Prepare, class Put>
BatchOutcome Grid::drawElites(std::int64_t n, prng::Generator& rng, const StopFn& stop,
                              Prepare prepare, Put put) const {
  if (n < 0) {
    return {BatchEnd::kRefused, text::Cat("n: ", n, " draws, want 0 or more")};
  }
  // Zero draws succeed on any grid, even one with no elite, and leave rng untouched.
  if (n == 0) {
    return {};
  }
  // These are indices of the eligible entries only: inside the box with a numeric fitness, the
  // same set that Stats counts.
  std::vector<std::uint32_t> order;
  order.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (inside(entries[i].first) && !std::isnan(entries[i].second.Fitness)) {
      order.push_back(static_cast<std::uint32_t>(i));
    }
  }
  if (order.empty()) {
    return {BatchEnd::kRefused,
            text::Cat("n: ", n, " draws from a grid with no elite (", entries.size(),
                      " niches, none inside the box with a numeric fitness)")};
  }
  prepare();  // before any draw: may throw
  // The indices are sorted by key, so a given rng state draws the same elites whatever order the
  // niches were filled in.
  std::sort(order.begin(), order.end(), [this](std::uint32_t a, std::uint32_t b) {
    return KeyLess(entries[a].first, entries[b].first);
  });
  const auto count = static_cast<std::uint64_t>(order.size());
  prng::Generator draws = rng;  // rng takes its state only once every draw is made
  for (std::int64_t i = 0; i < n; ++i) {
    // The stop check runs before draws 0, kStopChunk, 2 * kStopChunk and so on; a stop discards
    // the draws made so far and leaves rng unchanged.
    if (static_cast<std::uint64_t>(i) % kStopChunk == 0 && stop && stop()) {
      return {BatchEnd::kStopped, {}};
    }
    // The drawn position indexes `order`, which names the entry handed to put as draw i.
    put(static_cast<std::size_t>(i), entries[order[static_cast<std::size_t>(draws.Below(count))]]);
  }
  rng = draws;
  return {};
}

SampleResult Grid::SampleElites(std::int64_t n, prng::Generator& rng, const StopFn& stop) const {
  SampleResult result;
  BatchOutcome outcome = drawElites(
      n, rng, stop, [&] { result.Elites.reserve(static_cast<std::size_t>(n)); },
      [&](std::size_t, const std::pair<const CellKey, Cell>& e) {
        result.Elites.emplace_back(e.first, e.second);
      });
  // A refusal or a stop returns no elites, only the error and how the batch ended.
  if (outcome.End != BatchEnd::kDone) {
    return SampleResult{{}, std::move(outcome.Error), outcome.End};
  }
  return result;
}

BatchOutcome Grid::SampleElitesInto(prng::Generator& rng, std::span<std::int64_t> keys,
                                    std::span<std::int64_t> programIDs, std::span<double> fitness,
                                    const StopFn& stop) const {
  const std::size_t n = programIDs.size();
  // Both tests are needed: for 3 draws, 13 keys pass the division (13 / 4 = 3) but fail the
  // remainder, so only 12 keys pass.
  if (keys.size() / 4 != n || keys.size() % 4 != 0) {
    return {BatchEnd::kRefused,
            text::Cat("keys: ", keys.size(), " entries for ", n, " draws, want 4 each")};
  }
  if (fitness.size() != n) {
    return {BatchEnd::kRefused,
            text::Cat("fitness: ", fitness.size(), " entries for ", n, " draws")};
  }
  // The spans by value, so that the stores need not reload them (see AddInto).
  return drawElites(
      static_cast<std::int64_t>(n), rng, stop, [] {},
      [keys, programIDs, fitness](std::size_t i, const std::pair<const CellKey, Cell>& e) {
        // Draw i fills keys[4i] through keys[4i + 3], then programIDs[i] and fitness[i].
        std::copy(e.first.begin(), e.first.end(), keys.subspan(4 * i, 4).begin());
        programIDs[i] = e.second.ProgramID;
        fitness[i] = e.second.Fitness;
      });
}

std::vector<std::pair<CellKey, Cell>> SortedElites(const Grid& grid) {
  // Copied out of the grid first, so that the sort moves plain records.
  std::vector<std::pair<CellKey, Cell>> elites(grid.Elites().begin(), grid.Elites().end());
  std::sort(elites.begin(), elites.end(),
            [](const auto& a, const auto& b) { return KeyLess(a.first, b.first); });
  return elites;
}

}  // namespace mapelites
