// The payoff table of a league: every pair's match counts, the win-rate interval of each
// pair, and the Nash equilibrium of the meta-game the table defines.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "league/zero_sum.hpp"

namespace league {

// Why a record was refused.
enum class TableError {
  None,            // accepted
  UnknownPlayer,   // an index outside 0..Size()-1
  SamePlayer,      // a player recorded against itself
  NegativeCount,   // wins, losses or draws below 0
  Overflow,        // a count, or a pair's games in all, would leave the int64 range
  LengthMismatch,  // RecordMany's arrays differ in length, or FromCounts' are not N x N
  NotMirrored      // FromCounts: losses not the transpose of wins, draws not symmetric, or a
                   // diagonal count not 0
};

// The outcome of a record: Code None and an empty Message when accepted; otherwise the reason
// and a one-line Message naming the argument and its value, and the table is unchanged.
struct TableStatus {
  TableError Code = TableError::None;
  std::string Message;
};

// The table's counts, N x N row-major: Wins[i * N + j] is i's wins against j, Losses[i * N +
// j] its losses (j's wins against i), Draws[i * N + j] the drawn games of the pair. The
// diagonal is 0.
struct TableCounts {
  std::vector<std::int64_t> Wins, Losses, Draws;
};

// The win-rate interval of every pair, N x N row-major: Rate[i * N + j], Lower and Upper are
// bit for bit arena::WinRate(wins, wins + losses + draws) of i against j, so an unplayed
// pair and the diagonal are neutral: 0.5, 0 and 1.
struct TableRates {
  std::vector<double> Rate, Lower, Upper;
};

// A league's payoff table over players 0..Size()-1. A record of i against j is kept as j's
// record against i too (i's wins are j's losses; draws are shared). Counts never wrap: a
// record that would take any count, or a pair's total of games, beyond the int64 range is
// refused. Copyable; no internal locking.
class PayoffTable {
 public:
  // A table of `players` players (none for 0 or below) who have played nothing. More than
  // 2^24 players (here or through AddPlayer) throw std::length_error.
  explicit PayoffTable(std::int64_t players = 0);

  // Adds a player who has played nothing and returns its index (the old Size()). Amortised
  // O(Size()) (the storage doubles when full, O(Size()^2) then).
  std::int64_t AddPlayer();

  // The number of players.
  [[nodiscard]] std::int64_t Size() const { return size_; }

  // Adds `wins`, `losses` and `draws` to i's record against j (and the mirrored record of j
  // against i). Refused, with the table unchanged: i or j unknown (UnknownPlayer), i == j
  // (SamePlayer), a count below 0 (NegativeCount), a sum beyond int64 (Overflow). O(1).
  TableStatus Record(std::int64_t i, std::int64_t j, std::int64_t wins, std::int64_t losses,
                     std::int64_t draws = 0);

  // Record(i[k], j[k], wins[k], losses[k], draws[k]) for every k in order, all or nothing:
  // the first refusal (or arrays of different lengths, LengthMismatch) leaves the table as it
  // was and names the failing k in Message. O(length).
  TableStatus RecordMany(std::span<const std::int64_t> i, std::span<const std::int64_t> j,
                         std::span<const std::int64_t> wins, std::span<const std::int64_t> losses,
                         std::span<const std::int64_t> draws);

  // A copy of the counts. O(Size()^2).
  [[nodiscard]] TableCounts Counts() const;

  // The table of `players` players whose Counts() are `counts` (each array N x N row-major),
  // so that FromCounts(t.Size(), t.Counts()) is a copy of t; with Code None. Refused (an
  // empty table and the reason): arrays not of N * N elements (LengthMismatch), counts that
  // do not mirror (NotMirrored), a negative count or a pair beyond int64 as in Record.
  // O(N^2).
  [[nodiscard]] static std::pair<PayoffTable, TableStatus> FromCounts(std::int64_t players,
                                                                      const TableCounts& counts);

  // The interval of every pair, through arena::WinRates. O(Size()^2), vectorized.
  [[nodiscard]] TableRates WinRates() const;

  // The population game, N x N row-major: entry i, j is Rate[i, j] - Rate[j, i] of
  // WinRates(), i's edge over j; skew-symmetric (exactly: a - b is -(b - a) in IEEE
  // arithmetic), so its value is 0. O(Size()^2).
  [[nodiscard]] std::vector<double> PopulationGame() const;

  // SolveZeroSum(PopulationGame(), N, N): the Nash equilibrium of the population game, whose
  // row mix is the mixture of players no newcomer can beat on average. An empty table gives
  // SolveZeroSum's error for an empty dimension.
  [[nodiscard]] ZeroSumResult MetaNash() const;

 private:
  // Storage with room for `capacity_` players a side: wins_[i * capacity_ + j] is i's wins
  // against j, draws_ the pair's draws and games_ its games in all (both symmetric); i's
  // losses against j are wins_ of j against i. games_ keeps the rows of the intervals'
  // totals contiguous.
  std::int64_t size_ = 0;
  std::int64_t capacity_ = 0;
  std::vector<std::int64_t> wins_;
  std::vector<std::int64_t> draws_;
  std::vector<std::int64_t> games_;

  void grow(std::int64_t capacity);
  [[nodiscard]] std::size_t at(std::int64_t i, std::int64_t j) const;
  // The refusal of one record against the current counts, or None.
  [[nodiscard]] TableStatus check(std::int64_t i, std::int64_t j, std::int64_t wins,
                                  std::int64_t losses, std::int64_t draws) const;
  void add(std::int64_t i, std::int64_t j, std::int64_t wins, std::int64_t losses,
           std::int64_t draws, std::int64_t sign);
};

}  // namespace league
