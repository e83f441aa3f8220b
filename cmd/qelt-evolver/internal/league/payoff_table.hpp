// The payoff table of a league: every pair's match counts, which players are active, the
// win-rate interval of each pair, the Nash equilibrium of the meta-game the table defines,
// merging of tables and their byte form.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "league/maxent.hpp"
#include "league/zero_sum.hpp"

namespace league {

// Why a record was refused.
enum class TableError {
  None,              // accepted
  UnknownPlayer,     // an index outside 0..Size()-1
  SamePlayer,        // a player recorded against itself
  NegativeCount,     // wins, losses or draws below 0
  Overflow,          // a count, or a pair's games in all, would leave the int64 range
  LengthMismatch,    // RecordMany's arrays differ in length, or FromCounts' are not N x N
  NotMirrored,       // FromCounts: losses not the transpose of wins, draws not symmetric, or a
                     // diagonal count not 0
  DuplicatePlayer,   // a player selection names a player twice
  SizeMismatch,      // Merge: the tables have different numbers of players
  EmptySelection,    // a call that needs players was given none (MetaNash, Pfsp)
  UnknownWeighting,  // Pfsp: a weighting that is none of the enumerators
  OutOfMemory,       // MetaNash: the selection's rates, its meta-game or the solver's working
                     // copies could not be allocated (the message names the size)
  SolveFailed,       // MetaNash: the solver refused the table's own game (never expected: a
                     // skew-symmetric game of finite entries always solves)
  Stopped,           // MetaNash, WinRates: the caller's stop callback asked to stop
  InvalidArgument    // Decided, NextGames: a goal, delta, top or k outside its range; Create:
                     // a count of players below 0 or above kMaxPlayers
};

// How a drawn game counts in a win rate. Half: as half a win for each side, so that a pair's
// two rates add up to 1 and a drawn pair is even (the league's default: the meta-game then
// has the same value for a draw whichever side looks). Loss: as a game not won by either,
// the arena's WinRate(wins, games) of a match series.
enum class Draws { Half, Loss };

// Which equilibrium of the meta-game MetaNash returns. MaxEntropy: the unique maximum-entropy
// Nash equilibrium (SolveMaxEntNash), which exact copies of a player share equally. Any: the
// equilibrium SolveZeroSum's simplex path ends at, one vertex of the set.
enum class NashMethod { MaxEntropy, Any };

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

// The win-rate interval of every pair of the selected players `Players` (K of them), K x K
// row-major: Rate[a * K + b] is the rate of Players[a] against Players[b]. With Draws::Loss
// Rate, Lower and Upper are bit for bit arena::WinRate(wins, wins + losses + draws); with
// Draws::Half they are the same 95% Wilson interval of the score wins + draws / 2 out of the
// games (identical to the former when there are no draws). An unplayed pair and the diagonal
// are neutral (0.5, 0 and 1); Games tells them apart from pairs played to 0.5: Games[a * K + b]
// is the pair's number of games (0 on the diagonal). Status is None, or the refusal of the
// selection (then every array is empty).
struct TableRates {
  std::vector<std::int64_t> Players;
  std::vector<double> Rate, Lower, Upper;
  std::vector<std::int64_t> Games;
  TableStatus Status;
};

// The population game of the selected players, K x K row-major: Game[a * K + b] is
// Rate[a, b] - Rate[b, a], exactly skew-symmetric; or Status the refusal of the selection.
struct PopulationGameResult {
  std::vector<std::int64_t> Players;
  std::vector<double> Game;
  TableStatus Status;
};

// The meta-game's equilibrium over the selected players: Mix[a] is the weight of Players[a]
// (a probability distribution), NashAverage[a] = (Game * Mix)[a], the expected edge of
// Players[a] against the mixture (at most 0 up to rounding, 0 on the mixture's support), and
// Gap = max(Game * Mix) - min(Mixᵀ * Game) >= 0 (0 at an exact equilibrium). Entropy is
// -sum Mix log Mix. For NashMethod::MaxEntropy, Certificate holds the solver's own checks
// (see MaxEntResult). Status is None or the refusal (selection, an empty one, memory, a
// stop); then the arrays are empty.
struct MetaNashResult {
  std::vector<std::int64_t> Players;
  std::vector<double> Mix;
  std::vector<double> NashAverage;
  double Gap = 0;
  double Entropy = 0;
  MaxEntCertificate Certificate;
  TableStatus Status;
};

// The fault of a meta-game equilibrium's parts read back from outside (a pickled one), ""
// when none: Players distinct indices >= 0, Mix a distribution over them (MixFault), as many
// NashAverage entries, each finite, Gap finite and >= 0, Entropy finite, >= 0 and at most
// log(Players.size()) (to rounding). The table is not at hand, so Gap and NashAverage are
// taken as given.
[[nodiscard]] std::string MetaNashFault(const MetaNashResult& r);

struct TableParse;

// The most players a table holds (here, through AddPlayer and in a byte form): far beyond any
// table that fits in memory (2^48 counts a side), and small enough that the storage's size
// never overflows.
inline constexpr std::int64_t kMaxPlayers = std::int64_t{1} << 24;

// A league's payoff table over players 0..Size()-1. A record of i against j is kept as j's
// record against i too (i's wins are j's losses; draws are shared). Counts never wrap: a
// record that would take any count, or a pair's total of games, beyond the int64 range is
// refused. Every player is active when it joins; a retired player keeps its index, its counts
// and its place in the byte form, may still be recorded, and is left out of the calls that
// span the active players by default (WinRates, PopulationGame, MetaNash without a
// selection). A selection is a list of distinct player indices, in the order the results
// use. Copyable; equality compares the players, their active marks and every count; no
// internal locking.
class PayoffTable {
 public:
  // A table of `players` players (none for 0 or below) who have played nothing. More than
  // 2^24 players (here or through AddPlayer) throw std::length_error.
  explicit PayoffTable(std::int64_t players = 0);

  // The table of `players` players who have played nothing, with Code None; refused (an
  // empty table and the reason, which names the count n_players as the bindings spell it):
  // a negative count or one above kMaxPlayers (InvalidArgument), storage that cannot be had
  // (OutOfMemory).
  [[nodiscard]] static std::pair<PayoffTable, TableStatus> Create(std::int64_t players);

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

  // Marks player i retired (Retire) or active again (Reinstate); UnknownPlayer for an index
  // outside the table, nothing changed then. Counts are untouched. O(1).
  TableStatus Retire(std::int64_t i);
  TableStatus Reinstate(std::int64_t i);

  // Whether player i is active (false for an index outside the table).
  [[nodiscard]] bool IsActive(std::int64_t i) const;

  // The active players' indices, ascending. O(Size()).
  [[nodiscard]] std::vector<std::int64_t> ActivePlayers() const;

  // None when `players` is a valid selection: every index within the table
  // (UnknownPlayer) and none twice (DuplicatePlayer), named in Message. Retired players may
  // be selected. O(K) and O(Size()) bytes of scratch.
  [[nodiscard]] TableStatus CheckSelection(std::span<const std::int64_t> players) const;

  // A copy of the counts. O(Size()^2).
  [[nodiscard]] TableCounts Counts() const;

  // i's wins, losses and draws against j. The indices must lie within the table (checked by
  // the caller, as with CheckSelection); a player against itself is all 0. O(1).
  struct PairRecord {
    std::int64_t Wins = 0, Losses = 0, Draws = 0;
  };
  [[nodiscard]] PairRecord Pair(std::int64_t i, std::int64_t j) const {
    return {wins_[at(i, j)], wins_[at(j, i)], draws_[at(i, j)]};
  }

  // The counts among `players` alone (each a player of the table, which the caller has
  // checked): wins[a * k + b] = players[a]'s wins against players[b] and draws[a * k + b]
  // the pair's draws, k = players.size(), both k x k row-major (resized here). O(k^2): no
  // copy of the whole table. `stop` is asked every few rows, the arrays growing a row at a
  // time (a large selection answers it from its start); false when it said stop.
  [[nodiscard]] bool SelectionCounts(std::span<const std::int64_t> players,
                                     std::vector<std::int64_t>& wins,
                                     std::vector<std::int64_t>& draws,
                                     const ZeroSumStop& stop = {}) const;

  // The table of `players` players whose Counts() are `counts` (each array N x N row-major),
  // so that FromCounts(t.Size(), t.Counts()) is a copy of t; with Code None. Refused (an
  // empty table and the reason): arrays not of N * N elements (LengthMismatch), counts that
  // do not mirror (NotMirrored), a negative count or a pair beyond int64 as in Record.
  // O(N^2).
  [[nodiscard]] static std::pair<PayoffTable, TableStatus> FromCounts(std::int64_t players,
                                                                      const TableCounts& counts);

  // The interval of every pair of the active players (first form) or of `players`, with
  // draws counted as `draws` says. `stop` is asked every few rows (see ZeroSumStop); when it
  // says stop the result is Stopped and nothing else. O(K^2), vectorized.
  [[nodiscard]] TableRates WinRates(Draws draws = Draws::Half, const ZeroSumStop& stop = {}) const;
  [[nodiscard]] TableRates WinRates(std::span<const std::int64_t> players, Draws draws,
                                    const ZeroSumStop& stop = {}) const;

  // The rate of player i against each of `opponents`, as WinRates gives it (0.5 for an
  // unplayed pair and for i itself). The indices must lie within the table (checked by the
  // caller, as with CheckSelection). O(K).
  [[nodiscard]] std::vector<double> RatesOf(std::int64_t i, std::span<const std::int64_t> opponents,
                                            Draws draws) const;

  // The population game of the active players or of `players`: entry a, b is
  // Rate[a, b] - Rate[b, a] of WinRates, a's edge over b; skew-symmetric (exactly: x - y is
  // -(y - x) in IEEE arithmetic), so its value is 0. With Draws::Half a played pair's entry
  // is 2 * Rate[a, b] - 1 up to rounding; an unplayed pair's is 0. O(K^2).
  [[nodiscard]] PopulationGameResult PopulationGame(Draws draws = Draws::Half) const;
  [[nodiscard]] PopulationGameResult PopulationGame(std::span<const std::int64_t> players,
                                                    Draws draws) const;

  // The Nash equilibrium of the population game of the active players or of `players`: the
  // mixture of players no newcomer can beat on average, and each player's Nash average
  // against it. MaxEntropy solves SolveMaxEntNash, Any takes SolveZeroSum's row mix.
  // Refused: an invalid selection, none selected (EmptySelection), memory that cannot be had
  // for the rates, the game or the solver's copies (OutOfMemory: no std::bad_alloc escapes).
  // `stop` is asked during the solve (see ZeroSumStop); when it says stop the result is
  // Stopped and nothing else. Cost: that of the solve.
  [[nodiscard]] MetaNashResult MetaNash(NashMethod method = NashMethod::MaxEntropy,
                                        Draws draws = Draws::Half,
                                        const ZeroSumStop& stop = {}) const;
  [[nodiscard]] MetaNashResult MetaNash(std::span<const std::int64_t> players, NashMethod method,
                                        Draws draws, const ZeroSumStop& stop = {}) const;

  // Adds every count of `other` to this table's, as if its records had been recorded here:
  // commutative and associative (the counts are sums), so tables kept apart by workers pool
  // to the same table in any order. A player stays active only when it is active in both.
  // Refused, with this table unchanged: another number of players (SizeMismatch), a count or
  // a pair's games beyond int64 (Overflow, naming the pair). `other` may be this table.
  // O(Size()^2).
  TableStatus Merge(const PayoffTable& other);

  // The table's byte form (see docs/league.md): magic "QELTPTAB", version 1, the number of
  // players, one byte a player for its active mark, the count of played pairs, then each
  // played pair i < j ascending as i, j, i's wins, j's wins, draws (every integer
  // little-endian int64), and last the XXH3-64 checksum of all the bytes before it. Equal
  // tables give equal bytes. 28 + N + 40 a played pair + 8 bytes.
  [[nodiscard]] std::string ToBytes() const;

  // The table whose ToBytes() is exactly `bytes`, or an Error naming the fault: truncated,
  // wrong magic, unknown version, a checksum that does not match, more players than a table
  // holds, an active mark other than 0 or 1, a pair out of order or outside the table, a
  // pair with no games or a negative count, counts beyond int64, trailing bytes. Counts are
  // checked against the input's length before anything is allocated. O(size + N^2).
  [[nodiscard]] static TableParse FromBytes(std::string_view bytes);

  friend bool operator==(const PayoffTable& a, const PayoffTable& b);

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
  std::vector<std::uint8_t> active_;  // one a player, 1 when active

  void grow(std::int64_t capacity);
  [[nodiscard]] std::size_t at(std::int64_t i, std::int64_t j) const;
  // The refusal of one record against the current counts, or None.
  [[nodiscard]] TableStatus check(std::int64_t i, std::int64_t j, std::int64_t wins,
                                  std::int64_t losses, std::int64_t draws) const;
  void add(std::int64_t i, std::int64_t j, std::int64_t wins, std::int64_t losses,
           std::int64_t draws, std::int64_t sign);
  // The rates of a checked selection.
  [[nodiscard]] TableRates rates(std::vector<std::int64_t> players, Draws draws,
                                 const ZeroSumStop& stop) const;
  [[nodiscard]] MetaNashResult metaNash(std::vector<std::int64_t> players, NashMethod method,
                                        Draws draws, const ZeroSumStop& stop) const;
};

bool operator==(const PayoffTable& a, const PayoffTable& b);

// The outcome of PayoffTable::FromBytes: the table, or none and a one-line Error naming the
// fault.
struct TableParse {
  std::optional<PayoffTable> Table;
  std::string Error;
};

}  // namespace league
