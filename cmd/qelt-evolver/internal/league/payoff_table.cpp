#include "league/payoff_table.hpp"

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>

#include "arena/winrate.hpp"

namespace league {
namespace {

// Far beyond any table that fits in memory (2^48 counts a side), and small enough that the
// storage's size never overflows.
constexpr std::int64_t kMaxPlayers = std::int64_t{1} << 24;

TableStatus refusal(TableError code, std::string message) {
  return TableStatus{code, std::move(message)};
}

// Whether a + b stays within int64 (both >= 0 here).
bool fits(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  return !__builtin_add_overflow(a, b, &sum);
}

}  // namespace

PayoffTable::PayoffTable(std::int64_t players) {
  if (players > 0) {
    grow(players);
    size_ = players;
  }
}

std::size_t PayoffTable::at(std::int64_t i, std::int64_t j) const {
  return static_cast<std::size_t>(i) * static_cast<std::size_t>(capacity_) +
         static_cast<std::size_t>(j);
}

void PayoffTable::grow(std::int64_t capacity) {
  if (capacity > kMaxPlayers) {
    throw std::length_error("a payoff table holds at most 2^24 players");
  }
  const auto cap = static_cast<std::size_t>(capacity);
  std::vector<std::int64_t> wins(cap * cap, 0);
  std::vector<std::int64_t> draws(cap * cap, 0);
  std::vector<std::int64_t> games(cap * cap, 0);
  for (std::int64_t i = 0; i < size_; ++i) {
    const std::size_t from = at(i, 0);
    const std::size_t to = static_cast<std::size_t>(i) * cap;
    const auto n = static_cast<std::ptrdiff_t>(size_);
    std::copy_n(wins_.begin() + static_cast<std::ptrdiff_t>(from), n,
                wins.begin() + static_cast<std::ptrdiff_t>(to));
    std::copy_n(draws_.begin() + static_cast<std::ptrdiff_t>(from), n,
                draws.begin() + static_cast<std::ptrdiff_t>(to));
    std::copy_n(games_.begin() + static_cast<std::ptrdiff_t>(from), n,
                games.begin() + static_cast<std::ptrdiff_t>(to));
  }
  wins_ = std::move(wins);
  draws_ = std::move(draws);
  games_ = std::move(games);
  capacity_ = capacity;
}

std::int64_t PayoffTable::AddPlayer() {
  if (size_ == capacity_) {
    grow(size_ == kMaxPlayers ? kMaxPlayers + 1
                              : std::min(kMaxPlayers, std::max<std::int64_t>(4, 2 * capacity_)));
  }
  return size_++;
}

TableStatus PayoffTable::check(std::int64_t i, std::int64_t j, std::int64_t wins,
                               std::int64_t losses, std::int64_t draws) const {
  for (const std::int64_t p : {i, j}) {
    if (p < 0 || p >= size_) {
      return refusal(TableError::UnknownPlayer, "player " + std::to_string(p) +
                                                    " is not in the table (size " +
                                                    std::to_string(size_) + ")");
    }
  }
  if (i == j) {
    return refusal(TableError::SamePlayer,
                   "player " + std::to_string(i) + " cannot play against itself");
  }
  const std::pair<const char*, std::int64_t> counts[] = {
      {"wins", wins}, {"losses", losses}, {"draws", draws}};
  for (const auto& [name, value] : counts) {
    if (value < 0) {
      return refusal(TableError::NegativeCount,
                     std::string(name) + " is negative (" + std::to_string(value) + ")");
    }
  }
  const std::int64_t wij = wins_[at(i, j)];
  const std::int64_t wji = wins_[at(j, i)];
  const std::int64_t d = draws_[at(i, j)];
  // The new counts, then the pair's new total, must all stay within int64 (the total is the
  // sum of the three, so the counts fit when it does).
  const bool ok = fits(wij, wins) && fits(wji, losses) && fits(d, draws) &&
                  fits(wij + wins, wji + losses) && fits(wij + wins + wji + losses, d + draws);
  if (!ok) {
    return refusal(TableError::Overflow, "the record of players " + std::to_string(i) + " and " +
                                             std::to_string(j) +
                                             " would count more games than an int64 holds");
  }
  return {};
}

void PayoffTable::add(std::int64_t i, std::int64_t j, std::int64_t wins, std::int64_t losses,
                      std::int64_t draws, std::int64_t sign) {
  wins_[at(i, j)] += sign * wins;
  wins_[at(j, i)] += sign * losses;
  draws_[at(i, j)] += sign * draws;
  draws_[at(j, i)] += sign * draws;
  const std::int64_t games = wins + losses + draws;  // fits: the new total does
  games_[at(i, j)] += sign * games;
  games_[at(j, i)] += sign * games;
}

TableStatus PayoffTable::Record(std::int64_t i, std::int64_t j, std::int64_t wins,
                                std::int64_t losses, std::int64_t draws) {
  TableStatus status = check(i, j, wins, losses, draws);
  if (status.Code == TableError::None) {
    add(i, j, wins, losses, draws, 1);
  }
  return status;
}

TableStatus PayoffTable::RecordMany(std::span<const std::int64_t> i,
                                    std::span<const std::int64_t> j,
                                    std::span<const std::int64_t> wins,
                                    std::span<const std::int64_t> losses,
                                    std::span<const std::int64_t> draws) {
  const std::size_t n = i.size();
  if (j.size() != n || wins.size() != n || losses.size() != n || draws.size() != n) {
    return refusal(TableError::LengthMismatch,
                   "the arrays differ in length (i " + std::to_string(i.size()) + ", j " +
                       std::to_string(j.size()) + ", wins " + std::to_string(wins.size()) +
                       ", losses " + std::to_string(losses.size()) + ", draws " +
                       std::to_string(draws.size()) + ")");
  }
  for (std::size_t k = 0; k < n; ++k) {
    TableStatus status = check(i[k], j[k], wins[k], losses[k], draws[k]);
    if (status.Code != TableError::None) {
      // Undo the records already added, which are exact: none of them overflowed.
      for (std::size_t u = k; u-- > 0;) {
        add(i[u], j[u], wins[u], losses[u], draws[u], -1);
      }
      status.Message = "record " + std::to_string(k) + ": " + status.Message;
      return status;
    }
    add(i[k], j[k], wins[k], losses[k], draws[k], 1);
  }
  return {};
}

TableCounts PayoffTable::Counts() const {
  const auto n = static_cast<std::size_t>(size_);
  TableCounts c{std::vector<std::int64_t>(n * n), std::vector<std::int64_t>(n * n),
                std::vector<std::int64_t>(n * n)};
  for (std::int64_t i = 0; i < size_; ++i) {
    for (std::int64_t j = 0; j < size_; ++j) {
      const std::size_t k = static_cast<std::size_t>(i) * n + static_cast<std::size_t>(j);
      c.Wins[k] = wins_[at(i, j)];
      c.Losses[k] = wins_[at(j, i)];
      c.Draws[k] = draws_[at(i, j)];
    }
  }
  return c;
}

std::pair<PayoffTable, TableStatus> PayoffTable::FromCounts(std::int64_t players,
                                                            const TableCounts& counts) {
  const std::int64_t n = std::max<std::int64_t>(players, 0);
  const auto cells = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
  if (n > kMaxPlayers || counts.Wins.size() != cells || counts.Losses.size() != cells ||
      counts.Draws.size() != cells) {
    return {PayoffTable(),
            refusal(TableError::LengthMismatch, "the counts are not " + std::to_string(n) + " x " +
                                                    std::to_string(n) + " arrays")};
  }
  const auto k = [n](std::int64_t i, std::int64_t j) {
    return static_cast<std::size_t>(i * n + j);
  };
  for (std::int64_t i = 0; i < n; ++i) {
    for (std::int64_t j = 0; j < n; ++j) {
      const bool mirrored = counts.Losses[k(i, j)] == counts.Wins[k(j, i)] &&
                            counts.Draws[k(i, j)] == counts.Draws[k(j, i)] &&
                            (i != j || (counts.Wins[k(i, i)] == 0 && counts.Draws[k(i, i)] == 0));
      if (!mirrored) {
        return {PayoffTable(), refusal(TableError::NotMirrored,
                                       "the counts of players " + std::to_string(i) + " and " +
                                           std::to_string(j) + " do not mirror each other")};
      }
    }
  }
  PayoffTable t(n);
  for (std::int64_t i = 0; i < n; ++i) {
    for (std::int64_t j = i + 1; j < n; ++j) {
      TableStatus s =
          t.Record(i, j, counts.Wins[k(i, j)], counts.Wins[k(j, i)], counts.Draws[k(i, j)]);
      if (s.Code != TableError::None) {
        return {PayoffTable(), std::move(s)};
      }
    }
  }
  return {std::move(t), TableStatus{}};
}

TableRates PayoffTable::WinRates() const {
  const auto n = static_cast<std::size_t>(size_);
  TableRates r{std::vector<double>(n * n), std::vector<double>(n * n), std::vector<double>(n * n)};
  // A row at a time: the row of i's wins and the row of its games, both contiguous.
  for (std::int64_t i = 0; i < size_; ++i) {
    const std::size_t from = static_cast<std::size_t>(i) * n;
    (void)arena::WinRates(std::span<const std::int64_t>(wins_).subspan(at(i, 0), n),
                          std::span<const std::int64_t>(games_).subspan(at(i, 0), n),
                          std::span<double>(r.Rate).subspan(from, n),
                          std::span<double>(r.Lower).subspan(from, n),
                          std::span<double>(r.Upper).subspan(from, n));
  }
  return r;
}

std::vector<double> PayoffTable::PopulationGame() const {
  const auto n = static_cast<std::size_t>(size_);
  const std::vector<double> rate = WinRates().Rate;
  std::vector<double> game(n * n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      game[i * n + j] = rate[i * n + j] - rate[j * n + i];
    }
  }
  return game;
}

ZeroSumResult PayoffTable::MetaNash() const { return SolveZeroSum(PopulationGame(), size_, size_); }

}  // namespace league
