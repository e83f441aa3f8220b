/*
 * Keeps the match records of a growing league. Wins, draws and games for each ordered pair live in
 * three square arrays of side capacity_, with row i starting at i * capacity_; only the first
 * size_ rows and columns are in use, and each player also has an active flag. Games and draws are
 * stored in both cells of a pair, and wins[i][j] and wins[j][i] hold each side's wins. Every
 * change goes through check and then add, so a refused record leaves the table as it was. From
 * these counts it derives win rates with Wilson intervals, the antisymmetric population game of
 * rate differences, and that game's meta-Nash mix.
 */
#include "league/payoff_table.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "arena/winrate.hpp"

namespace league {
namespace {

TableStatus refusal(TableError code, std::string message) {
  return TableStatus{code, std::move(message)};
}

// The 95% Wilson score interval of `score` out of `n` games, in the arena's order and grouping
// of operations (arena::WinRate), so that an integer score gives the arena's doubles bit for
// bit. For a score that counts draws as halves the interval is conservative: a game's score
// lies in [0, 1], so its variance is at most p (1 - p), the binomial variance the interval is
// built on.
struct Interval {
  double rate, lower, upper;
};
// Worked example, 7 out of 10: p = 0.7, zn = 0.38416, center = 0.89208 / 1.38416 ≈ 0.6445, and
// margin ≈ 0.3429 / 1.38416 ≈ 0.2477. The interval is about [0.397, 0.892]; the clamps keep it
// within [0, 1] when n is small. n must be positive.
Interval wilsonOfScore(double n, double score) {
  constexpr double z = 1.96;
  constexpr double z2 = 3.8416;
  const double p = score / n;
  const double zn = z2 / n;
  const double d = zn + 1;
  const double center = (zn * 0.5 + p) / d;
  const double margin = z * std::sqrt(z2 / (n * (4 * n)) + ((1 - p) * p) / n) / d;
  return {p, std::max(0.0, center - margin), std::min(1.0, center + margin)};
}

// Whether a + b stays within int64 (both >= 0 here).
bool fits(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  return !__builtin_add_overflow(a, b, &sum);
}

}  // namespace

// The table is sized exactly to players with no spare capacity, and every player is active. Zero
// or a negative count gives an empty table with no storage.
PayoffTable::PayoffTable(std::int64_t players) {
  if (players > 0) {
    grow(players);
    size_ = players;
    std::fill_n(active_.begin(), players, std::uint8_t{1});
  }
}

// Checks the count before allocating. A negative count, or one above kMaxPlayers, is refused with
// an empty table. If the three players x players arrays cannot be allocated, the result reports
// OutOfMemory instead of throwing.
std::pair<PayoffTable, TableStatus> PayoffTable::Create(std::int64_t players) {
  if (players < 0) {
    return {PayoffTable(), refusal(TableError::InvalidArgument,
                                   "n_players is negative (" + std::to_string(players) + ")")};
  }
  if (players > kMaxPlayers) {
    return {PayoffTable(),
            refusal(TableError::InvalidArgument, "n_players = " + std::to_string(players) +
                                                     " is above 2**24, the most a table holds")};
  }
  try {
    return {PayoffTable(players), TableStatus{}};
  } catch (const std::bad_alloc&) {
    return {PayoffTable(),
            refusal(TableError::OutOfMemory, "n_players: not enough memory for a table of " +
                                                 std::to_string(players) + " players")};
  }
}

// Flat index into the capacity_-wide arrays. i and j are not bounded here, so callers check them
// against size_ first.
std::size_t PayoffTable::at(std::int64_t i, std::int64_t j) const {
  return static_cast<std::size_t>(i) * static_cast<std::size_t>(capacity_) +
         static_cast<std::size_t>(j);
}

// Builds new zeroed arrays of side capacity and copies the used size_ x size_ block row by row,
// because a row's start moves from i * capacity_ to i * capacity. The members are replaced only
// after every allocation has succeeded, so a bad_alloc or the length_error leaves the table
// unchanged.
void PayoffTable::grow(std::int64_t capacity) {
  if (capacity > kMaxPlayers) {
    throw std::length_error("a payoff table holds at most 2^24 players");
  }
  const auto cap = static_cast<std::size_t>(capacity);
  std::vector<std::int64_t> wins(cap * cap, 0);
  std::vector<std::int64_t> draws(cap * cap, 0);
  std::vector<std::int64_t> games(cap * cap, 0);
  std::vector<std::uint8_t> active(cap, 0);
  std::copy_n(active_.begin(), size_, active.begin());
  for (std::int64_t i = 0; i < size_; ++i) {
    // at() still uses the old capacity_ here, which is only updated at the end.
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
  active_ = std::move(active);
  capacity_ = capacity;
}

// Capacity doubles, starting at 4 and capped at kMaxPlayers, so it goes 0, 4, 8, 16. A table that
// already holds kMaxPlayers asks grow for one more, which throws length_error and leaves the table
// unchanged. Returns the new player's index; the player is active and has no games.
std::int64_t PayoffTable::AddPlayer() {
  if (size_ == capacity_) {
    grow(size_ == kMaxPlayers ? kMaxPlayers + 1
                              : std::min(kMaxPlayers, std::max<std::int64_t>(4, 2 * capacity_)));
  }
  active_[static_cast<std::size_t>(size_)] = 1;
  return size_++;
}

// Retiring only clears the active flag. The player's counts stay, and a selection that names the
// player still rates them.
TableStatus PayoffTable::Retire(std::int64_t i) {
  if (i < 0 || i >= size_) {
    return refusal(TableError::UnknownPlayer, "player " + std::to_string(i) +
                                                  " is not in the table (size " +
                                                  std::to_string(size_) + ")");
  }
  active_[static_cast<std::size_t>(i)] = 0;
  return {};
}

TableStatus PayoffTable::Reinstate(std::int64_t i) {
  if (i < 0 || i >= size_) {
    return refusal(TableError::UnknownPlayer, "player " + std::to_string(i) +
                                                  " is not in the table (size " +
                                                  std::to_string(size_) + ")");
  }
  active_[static_cast<std::size_t>(i)] = 1;
  return {};
}

// Indices out of range, including negative ones, count as inactive rather than as an error.
bool PayoffTable::IsActive(std::int64_t i) const {
  return i >= 0 && i < size_ && active_[static_cast<std::size_t>(i)] != 0;
}

// Listed in increasing index order. This is the selection used by the overloads that take no
// player list.
std::vector<std::int64_t> PayoffTable::ActivePlayers() const {
  std::vector<std::int64_t> players;
  for (std::int64_t i = 0; i < size_; ++i) {
    if (active_[static_cast<std::size_t>(i)] != 0) {
      players.push_back(i);
    }
  }
  return players;
}

// A selection may name retired players and may be in any order. It is refused at the first entry
// that is out of range or repeated, and the message gives that entry's position.
TableStatus PayoffTable::CheckSelection(std::span<const std::int64_t> players) const {
  std::vector<bool> seen(static_cast<std::size_t>(size_), false);
  for (std::size_t k = 0; k < players.size(); ++k) {
    const std::int64_t p = players[k];
    if (p < 0 || p >= size_) {
      return refusal(TableError::UnknownPlayer,
                     "players[" + std::to_string(k) + "]: player " + std::to_string(p) +
                         " is not in the table (size " + std::to_string(size_) + ")");
    }
    if (seen[static_cast<std::size_t>(p)]) {
      return refusal(TableError::DuplicatePlayer, "players[" + std::to_string(k) + "]: player " +
                                                      std::to_string(p) + " is selected twice");
    }
    seen[static_cast<std::size_t>(p)] = true;
  }
  return {};
}

// Checks one record of i against j without changing anything: both players in range and distinct,
// no negative count, and no count or total that would overflow. wins and losses are from i's side,
// so losses add to wins_[j][i].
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
  // wji is j's wins over i, that is, i's losses. Draws are mirrored, so one cell serves both
  // sides.
  const std::int64_t wij = wins_[at(i, j)];
  const std::int64_t wji = wins_[at(j, i)];
  const std::int64_t d = draws_[at(i, j)];
  // The new counts, then the pair's new total, must all stay within int64 (the total is the
  // sum of the three, so the counts fit when it does).
  const bool ok = fits(wij, wins) && fits(wji, losses) && fits(d, draws) &&
                  fits(wij + wins, wji + losses) && fits(wij + wins + wji + losses, d + draws);
  // The tests are ordered so that each sum is made of terms already proven to fit by the earlier
  // tests, and && stops at the first failure, so the tests themselves never overflow.
  if (!ok) {
    return refusal(TableError::Overflow, "the record of players " + std::to_string(i) + " and " +
                                             std::to_string(j) +
                                             " would count more games than an int64 holds");
  }
  return {};
}

// Applies a record with sign 1, or removes an earlier one exactly with sign -1. Example: 2 wins, 1
// loss and 3 draws add 2 to wins_[i][j], 1 to wins_[j][i], 3 to both draw cells and 6 to both game
// cells.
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

// All or nothing: the table changes only when check accepts the record.
TableStatus PayoffTable::Record(std::int64_t i, std::int64_t j, std::int64_t wins,
                                std::int64_t losses, std::int64_t draws) {
  TableStatus status = check(i, j, wins, losses, draws);
  if (status.Code == TableError::None) {
    add(i, j, wins, losses, draws, 1);
  }
  return status;
}

// Also all or nothing. Each record is checked against the table as updated by the earlier records
// in the batch, so a pair whose batch total would overflow is caught. On the first refusal, the
// earlier records are subtracted in reverse order and the message is prefixed with the record's
// position.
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

// Copies the k x k block of wins and draws for the selection, in selection order, row-major, with
// row a for players[a]. Indices are not checked here. stop is asked before rows 0, 16, 32 and so
// on; a stop returns false, and the vectors then hold only the rows copied so far.
bool PayoffTable::SelectionCounts(std::span<const std::int64_t> players,
                                  std::vector<std::int64_t>& wins, std::vector<std::int64_t>& draws,
                                  const ZeroSumStop& stop) const {
  constexpr std::size_t kRowsBetweenPolls = 16;
  const std::size_t k = players.size();
  wins.clear();
  draws.clear();
  wins.reserve(k * k);
  draws.reserve(k * k);
  for (std::size_t a = 0; a < k; ++a) {
    if (stop && a % kRowsBetweenPolls == 0 && stop()) {
      return false;
    }
    wins.resize((a + 1) * k);
    draws.resize((a + 1) * k);
    for (std::size_t b = 0; b < k; ++b) {
      const std::size_t from = at(players[a], players[b]);
      wins[a * k + b] = wins_[from];
      draws[a * k + b] = draws_[from];
    }
  }
  return true;
}

// Returns dense size_ x size_ copies without the spare capacity. Losses[i][j] is read from j's
// wins over i, so Losses is Wins transposed.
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

// Rebuilds a table from Counts-style arrays, treating a negative player count as 0. Every pair
// must mirror: Losses[i][j] must equal Wins[j][i], draws must be symmetric and the diagonal must
// be all zero; otherwise nothing is built. Each unordered pair is then recorded once from i's side
// with i < j, so Record still refuses any total that would overflow int64. Every player in the
// result is active.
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

// Builds rates, lower and upper bounds and game counts for each ordered pair of the selection,
// with row a for players[a]; the selection is not checked here. With Draws::Loss only wins count
// and each row goes to arena::WinRates; otherwise a draw scores a half and wilsonOfScore gives the
// interval. A stop, asked first and then before rows 0, 16, 32 and so on, returns an empty result
// with status Stopped.
TableRates PayoffTable::rates(std::vector<std::int64_t> players, Draws draws,
                              const ZeroSumStop& stop) const {
  // Rows between two questions to `stop`: a few thousand pairs, well under a millisecond.
  constexpr std::size_t kRowsBetweenPolls = 16;
  const auto stopped = [] {
    TableRates halted;
    halted.Status = refusal(TableError::Stopped, "stopped");
    return halted;
  };
  if (stop && stop()) {
    return stopped();
  }
  const std::size_t k = players.size();
  TableRates r;
  r.Players = std::move(players);
  // Reserved, then grown a row at a time: the pages are touched as the rows are written, so
  // a large table answers `stop` from its first row rather than after zeroing four arrays.
  r.Rate.reserve(k * k);
  r.Lower.reserve(k * k);
  r.Upper.reserve(k * k);
  r.Games.reserve(k * k);
  // Scratch space reused for every row, so arena::WinRates receives one row's counts as contiguous
  // arrays.
  std::vector<std::int64_t> wins(k);
  std::vector<std::int64_t> games(k);
  for (std::size_t a = 0; a < k; ++a) {
    if (stop && a % kRowsBetweenPolls == 0 && stop()) {
      return stopped();
    }
    r.Rate.resize((a + 1) * k);
    r.Lower.resize((a + 1) * k);
    r.Upper.resize((a + 1) * k);
    r.Games.resize((a + 1) * k);
    const std::int64_t i = r.Players[a];
    for (std::size_t b = 0; b < k; ++b) {
      const std::int64_t j = r.Players[b];
      wins[b] = wins_[at(i, j)];
      games[b] = games_[at(i, j)];
      r.Games[a * k + b] = games[b];
    }
    const std::size_t from = a * k;
    if (draws == Draws::Loss) {
      (void)arena::WinRates(wins, games, std::span<double>(r.Rate).subspan(from, k),
                            std::span<double>(r.Lower).subspan(from, k),
                            std::span<double>(r.Upper).subspan(from, k));
      continue;
    }
    // Pairs with no games get rate 0.5 within [0, 1]. This includes each player against itself,
    // since no record ever has i == j.
    for (std::size_t b = 0; b < k; ++b) {
      if (games[b] <= 0) {
        r.Rate[from + b] = 0.5;
        r.Lower[from + b] = 0;
        r.Upper[from + b] = 1;
        continue;
      }
      // Draws also count in games. With 3 wins, 2 draws and 5 games, the score is 4 out of 5 and
      // the rate is 0.8.
      const double score =
          static_cast<double>(wins[b]) + 0.5 * static_cast<double>(draws_[at(i, r.Players[b])]);
      const Interval iv = wilsonOfScore(static_cast<double>(games[b]), score);
      r.Rate[from + b] = iv.rate;
      r.Lower[from + b] = iv.lower;
      r.Upper[from + b] = iv.upper;
    }
  }
  return r;
}

// Gives the rate only, with no interval, for player i against each opponent, and 0.5 where no
// games were played. i and the opponents must be below the table's size, since they are not
// checked here. Draws::Half uses the half-draw score; any other mode uses arena::WinRate of the
// wins alone.
std::vector<double> PayoffTable::RatesOf(std::int64_t i, std::span<const std::int64_t> opponents,
                                         Draws draws) const {
  std::vector<double> out(opponents.size());
  for (std::size_t k = 0; k < opponents.size(); ++k) {
    const std::int64_t j = opponents[k];
    const std::int64_t games = games_[at(i, j)];
    if (games <= 0) {
      out[k] = 0.5;
      continue;
    }
    const double score = static_cast<double>(wins_[at(i, j)]) +
                         (draws == Draws::Half ? 0.5 * static_cast<double>(draws_[at(i, j)]) : 0.0);
    out[k] = draws == Draws::Half ? wilsonOfScore(static_cast<double>(games), score).rate
                                  : arena::WinRate(wins_[at(i, j)], games).Rate;
  }
  return out;
}

TableRates PayoffTable::WinRates(Draws draws, const ZeroSumStop& stop) const {
  return rates(ActivePlayers(), draws, stop);
}

TableRates PayoffTable::WinRates(std::span<const std::int64_t> players, Draws draws,
                                 const ZeroSumStop& stop) const {
  // A bad selection is refused before any rate is computed.
  TableStatus status = CheckSelection(players);
  if (status.Code != TableError::None) {
    TableRates r;
    r.Status = std::move(status);
    return r;
  }
  return rates({players.begin(), players.end()}, draws, stop);
}

namespace {

// Forms the antisymmetric game from the rates: entry i, j is i's rate against j minus j's rate
// against i. Rates of 0.7 and 0.3 give entries 0.4 and -0.4, and the diagonal is 0. A failed or
// stopped rates result has no players, which gives an empty game that carries its status.
PopulationGameResult gameOf(TableRates rates) {
  const std::size_t n = rates.Players.size();
  PopulationGameResult g{std::move(rates.Players), std::vector<double>(n * n),
                         std::move(rates.Status)};
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      g.Game[i * n + j] = rates.Rate[i * n + j] - rates.Rate[j * n + i];
    }
  }
  return g;
}

}  // namespace

PopulationGameResult PayoffTable::PopulationGame(Draws draws) const {
  return gameOf(WinRates(draws));
}

PopulationGameResult PayoffTable::PopulationGame(std::span<const std::int64_t> players,
                                                 Draws draws) const {
  return gameOf(WinRates(players, draws));
}

// Solves the meta-game of the selection. It computes the rates, then the antisymmetric game, then
// SolveZeroSum's row mix for NashMethod::Any or the maximum-entropy equilibrium otherwise, and
// finally the mix's payoffs, gap and entropy. Every allocation that may fail sits inside the try,
// so a bad_alloc there becomes OutOfMemory.
MetaNashResult PayoffTable::metaNash(std::vector<std::int64_t> players, NashMethod method,
                                     Draws draws, const ZeroSumStop& stop) const {
  MetaNashResult out;
  // An empty selection is refused before any work is done.
  if (players.empty()) {
    out.Status = refusal(TableError::EmptySelection, "no players to solve the meta-game of");
    return out;
  }
  const auto k = static_cast<std::int64_t>(players.size());
  const auto n = static_cast<std::size_t>(k);
  // A skew-symmetric game of finite entries always solves; what can fail is memory: the
  // rates (3 k x k doubles and k x k counts), the game (k x k) and the solver's copies.
  const auto outOfMemory = [n] {
    MetaNashResult failed;
    failed.Status = refusal(TableError::OutOfMemory,
                            "not enough memory for the meta-game of " + std::to_string(n) +
                                " players (its rates, its " + std::to_string(n) + " x " +
                                std::to_string(n) + " game and the solver's working copies)");
    return failed;
  };
  PopulationGameResult g;
  std::string error;
  ZeroSumStatus solved = ZeroSumStatus::Solved;
  std::vector<double> column;
  try {
    TableRates rated = rates(std::move(players), draws, stop);
    if (rated.Status.Code == TableError::Stopped) {
      MetaNashResult halted;
      halted.Status = refusal(TableError::Stopped, "the meta-game's solve was stopped");
      return halted;
    }
    g = gameOf(std::move(rated));
    if (method == NashMethod::Any) {
      const ZeroSumResult z = SolveZeroSum(g.Game, k, k, stop);
      out.Mix = z.RowMix;
      error = z.Error;
      solved = z.Status;
    } else {
      MaxEntResult m = SolveMaxEntNash(g.Game, k, stop);
      out.Mix = std::move(m.Mix);
      out.Certificate = m.Certificate;
      error = m.Error;
      solved = m.Status;
    }
    // Allocated here, inside the try, so the loop below needs no allocation.
    if (solved == ZeroSumStatus::Solved) {
      out.NashAverage.assign(n, 0.0);
      column.assign(n, 0.0);
    }
  } catch (const std::bad_alloc&) {
    return outOfMemory();
  }
  // Failures are reported in this order: stopped, out of memory, then a solver error or a mix of
  // the wrong length. Each returns a fresh result without the mix.
  if (solved == ZeroSumStatus::Stopped) {
    MetaNashResult halted;
    halted.Status = refusal(TableError::Stopped, "the meta-game's solve was stopped");
    return halted;
  }
  if (solved == ZeroSumStatus::OutOfMemory) {
    return outOfMemory();
  }
  if (!error.empty() || out.Mix.size() != n) {
    MetaNashResult failed;
    failed.Status = refusal(TableError::SolveFailed, "the meta-game's solve failed: " + error);
    return failed;
  }
  // NashAverage[i] is row i's payoff against the mix, (A x)_i, and column[j] is the mix's payoff
  // against j, (x^T A)_j.
  for (std::size_t i = 0; i < n; ++i) {
    double s = 0;
    for (std::size_t j = 0; j < n; ++j) {
      s += g.Game[i * n + j] * out.Mix[j];
      column[j] += out.Mix[i] * g.Game[i * n + j];
    }
    out.NashAverage[i] = s;
  }
  // For an antisymmetric A, x^T A x = 0, so the largest row payoff is at least 0 and the smallest
  // column payoff is at most 0. Both are 0 at an exact equilibrium, so Gap measures how far the
  // mix falls short, and the clamp only absorbs rounding.
  out.Gap = std::max(0.0, *std::max_element(out.NashAverage.begin(), out.NashAverage.end()) -
                              *std::min_element(column.begin(), column.end()));
  // Shannon entropy in nats. Zero weights contribute nothing and are skipped to avoid log(0).
  for (const double w : out.Mix) {
    if (w > 0) {
      out.Entropy -= w * std::log(w);
    }
  }
  out.Players = std::move(g.Players);
  return out;
}

MetaNashResult PayoffTable::MetaNash(NashMethod method, Draws draws,
                                     const ZeroSumStop& stop) const {
  return metaNash(ActivePlayers(), method, draws, stop);
}

MetaNashResult PayoffTable::MetaNash(std::span<const std::int64_t> players, NashMethod method,
                                     Draws draws, const ZeroSumStop& stop) const {
  TableStatus status = CheckSelection(players);
  if (status.Code != TableError::None) {
    MetaNashResult r;
    r.Status = std::move(status);
    return r;
  }
  return metaNash({players.begin(), players.end()}, method, draws, stop);
}

// All or nothing. The sizes must match, and every pair is checked against this table's current
// counts before any pair is added. Checking each pair alone is enough because each pair's cells
// receive only one addition.
TableStatus PayoffTable::Merge(const PayoffTable& other) {
  if (other.size_ != size_) {
    return refusal(TableError::SizeMismatch, "the tables have " + std::to_string(size_) + " and " +
                                                 std::to_string(other.size_) +
                                                 " players; nothing was merged");
  }
  for (std::int64_t i = 0; i < size_; ++i) {
    for (std::int64_t j = i + 1; j < size_; ++j) {
      const std::size_t ij = other.at(i, j);
      const std::size_t ji = other.at(j, i);
      TableStatus s = check(i, j, other.wins_[ij], other.wins_[ji], other.draws_[ij]);
      if (s.Code != TableError::None) {
        s.Message += "; nothing was merged";
        return s;
      }
    }
  }
  for (std::int64_t i = 0; i < size_; ++i) {
    for (std::int64_t j = i + 1; j < size_; ++j) {
      const std::int64_t w = other.wins_[other.at(i, j)];
      const std::int64_t l = other.wins_[other.at(j, i)];
      const std::int64_t d = other.draws_[other.at(i, j)];
      add(i, j, w, l, d, 1);
    }
  }
  // After the merge, a player is active only if it is active in both tables.
  for (std::int64_t i = 0; i < size_; ++i) {
    const auto k = static_cast<std::size_t>(i);
    active_[k] = static_cast<std::uint8_t>(active_[k] & other.active_[k]);
  }
  return {};
}

// Compares active flags, wins and draws over the used block only, through each table's own at(),
// so tables of different capacity can be equal. Games are not compared, since they follow from the
// wins in both directions and the draws.
bool operator==(const PayoffTable& a, const PayoffTable& b) {
  if (a.size_ != b.size_) {
    return false;
  }
  for (std::int64_t i = 0; i < a.size_; ++i) {
    if (a.active_[static_cast<std::size_t>(i)] != b.active_[static_cast<std::size_t>(i)]) {
      return false;
    }
    for (std::int64_t j = 0; j < a.size_; ++j) {
      if (a.wins_[a.at(i, j)] != b.wins_[b.at(i, j)] ||
          a.draws_[a.at(i, j)] != b.draws_[b.at(i, j)]) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace league
