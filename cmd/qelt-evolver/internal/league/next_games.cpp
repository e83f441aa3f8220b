/*
 * Chooses the next k games for a league. NextGames checks k, gets a decision from Decided over the
 * given or the active players, and passes it to allocate. allocate hands out games one at a time
 * to the open pair whose weight, divided by its games so far plus those already assigned plus one,
 * is largest. A heap holds one entry per open pair. Each pick pops the top, appends its row and
 * column, and pushes the pair back with its lowered priority, so a pair can appear many times in
 * the result.
 */
#include <cstddef>
#include <queue>
#include <string>
#include <utility>
#include <vector>

#include "league/allocation.hpp"

namespace league {
namespace {

NextGamesResult allocate(const PayoffTable& table, std::int64_t k, const DecisionResult& d,
                         prng::Generator* rng, const std::function<bool()>& stop) {
  NextGamesResult out;
  // A failed decision is passed on with its status and no games.
  if (d.Status.Code != TableError::None) {
    out.Status = d.Status;
    return out;
  }
  // The open pairs two active players can play.
  std::vector<std::size_t> open;
  for (std::size_t m = 0; m < d.OpenRows.size(); ++m) {
    if (table.IsActive(d.OpenRows[m]) && table.IsActive(d.OpenCols[m])) {
      open.push_back(m);
    }
  }
  // If no games were asked for, or no pair of active players is open, the result is empty with the
  // default status.
  if (k == 0 || open.empty()) {
    return out;
  }
  // The order that breaks ties: the open pairs' own, or a permutation drawn from `rng`.
  std::vector<std::int64_t> rank(open.size());
  if (rng != nullptr) {
    const std::vector<std::int64_t> perm = rng->Permutation(static_cast<std::int64_t>(open.size()));
    // rank is the inverse of the permutation: the pair drawn at position m gets rank m, so the
    // draw fixes a total order over the pairs.
    for (std::size_t m = 0; m < open.size(); ++m) {
      rank[static_cast<std::size_t>(perm[m])] = static_cast<std::int64_t>(m);
    }
  } else {
    for (std::size_t m = 0; m < open.size(); ++m) {
      rank[m] = static_cast<std::int64_t>(m);
    }
  }
  // The priority of a pair after `given` more games: weight / (played + given + 1). The
  // division is the same double for equal arguments, so ties are exact and go by rank.
  std::vector<std::int64_t> given(open.size(), 0);
  // With weight 2 and one game played, the priority is 2 / 2 = 1 before any game is given, then 2
  // / 3, then 2 / 4.
  const auto priority = [&](std::size_t m) {
    const std::size_t at = open[m];
    return d.OpenWeight[at] /
           (static_cast<double>(d.OpenGames[at]) + static_cast<double>(given[m]) + 1.0);
  };
  // Orders the max-heap so that its top is the highest priority and, among equal priorities, the
  // lowest rank.
  const auto after = [&](const std::pair<double, std::size_t>& x,
                         const std::pair<double, std::size_t>& y) {
    if (x.first != y.first) {
      return x.first < y.first;
    }
    return rank[x.second] > rank[y.second];
  };
  std::priority_queue<std::pair<double, std::size_t>, std::vector<std::pair<double, std::size_t>>,
                      decltype(after)>
      heap(after);
  for (std::size_t m = 0; m < open.size(); ++m) {
    heap.emplace(priority(m), m);
  }
  out.Rows.reserve(static_cast<std::size_t>(k));
  out.Cols.reserve(static_cast<std::size_t>(k));
  for (std::int64_t g = 0; g < k; ++g) {
    // stop is asked once every 4096 games, at g = 4095, 8191 and so on. A stop discards the games
    // chosen so far.
    if ((g & 4095) == 4095 && stop && stop()) {
      NextGamesResult halted;
      halted.Status = TableStatus{TableError::Stopped, "the choice of games was stopped"};
      return halted;
    }
    // The popped pair is pushed back at once, so each pair keeps exactly one entry and the heap
    // never empties inside the loop.
    const std::size_t m = heap.top().second;
    heap.pop();
    out.Rows.push_back(d.OpenRows[open[m]]);
    out.Cols.push_back(d.OpenCols[open[m]]);
    ++given[m];
    heap.emplace(priority(m), m);
  }
  return out;
}

TableStatus checkCount(std::int64_t k) {
  if (k < 0) {
    return TableStatus{TableError::InvalidArgument, "k = " + std::to_string(k) + " is negative"};
  }
  return {};
}

}  // namespace

NextGamesResult NextGames(const PayoffTable& table, std::int64_t k, Goal goal, double delta,
                          std::int64_t top, prng::Generator* rng,
                          const std::function<bool()>& stop) {
  const std::vector<std::int64_t> active = table.ActivePlayers();
  return NextGames(table, k, goal, delta, active, top, rng, stop);
}

NextGamesResult NextGames(const PayoffTable& table, std::int64_t k, Goal goal, double delta,
                          std::span<const std::int64_t> players, std::int64_t top,
                          prng::Generator* rng, const std::function<bool()>& stop) {
  NextGamesResult out;
  out.Status = checkCount(k);
  if (out.Status.Code != TableError::None) {
    return out;
  }
  return allocate(table, k, Decided(table, goal, delta, players, top, stop), rng, stop);
}

}  // namespace league
