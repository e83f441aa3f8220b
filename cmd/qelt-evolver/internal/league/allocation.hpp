// Which games a league should play next, and when its answer is settled: a certified
// decision (the top players, every pair's order, the meta-Nash support) at confidence
// 1 - delta that holds however often it is checked as games arrive, and the pairs whose next
// games most reduce what is still open. The arguments behind each goal are in docs/league.md.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "league/payoff_table.hpp"
#include "prng/generator.hpp"

namespace league {

// What a decision settles about the selected players (K of them).
enum class Goal {
  Top,    // the `top` best players by Bradley–Terry rating, each beating every other player
  Order,  // for every pair, which one scores more than half of their games (response graph)
  Nash    // the support of the maximum-entropy Nash equilibrium of the population game
};

// The anytime-valid confidence bound every goal rests on. For a pair that has played n games
// with score s (a win 1, a draw 1/2, a loss 0) the interval holds the pair's true expected
// score p with probability at least 1 - alpha at every n simultaneously:
//   { q : n * kl(s / n, q) <= log(2 n (n + 1) / alpha) },
// kl the Bernoulli relative entropy. Each tail of the Chernoff bound of a [0, 1] score at n
// games is at most exp(-n kl), so level alpha / (2 n (n + 1)) for each side at each n sums
// to alpha over all n >= 1: checking after every game, or after any batch, keeps the level.
// An unplayed pair's interval is [0, 1].
struct ScoreBound {
  double Lower = 0;
  double Upper = 1;
};
[[nodiscard]] ScoreBound AnytimeScoreBound(double score, std::int64_t games, double alpha);

// Whether a pair's anytime interval at level `alpha` lies wholly above (+1) or below (-1)
// one half, or holds it (0). Exactly one half (s = n / 2) is never decided. O(1).
[[nodiscard]] int AnytimeSign(double score, std::int64_t games, double alpha);

// A decision over the selected players `Players` (the table's active players, ascending, or
// the selection given, in its order). Answer:
// - Top: the `top` best players by rating (as Ratings gives them, draws as half, prior 1)
//   among those with fewer than `top` certain losses (a pair's interval at the goal's level
//   below one half), then the others by rating where fewer are left; best first, ties by
//   position in Players;
// - Nash: the support of the maximum-entropy Nash equilibrium of the population game
//   (PayoffTable::MetaNash with draws as half), in the order of Players;
// - Order: empty; Beats[a * K + b] is 1 when Players[a] is known to beat Players[b] (their
//   interval lies above one half), 0 otherwise (unknown, or known to lose).
// Decided tells whether the answer is certified at 1 - delta; the guarantee of each goal is
// in docs/league.md. Open lists the pairs (OpenRows[m], OpenCols[m], table indices, row
// before column in Players' order) whose games the certificate still needs, and
// OpenWeight[m] > 0 how much, OpenGames[m] the games the pair has played: empty exactly when
// Decided. A selection of one player is
// decided at once; a table whose pairs are unplayed never is (two players or more).
// Status is None, or the refusal (then everything else is empty and Decided false).
struct DecisionResult {
  bool Decided = false;
  std::vector<std::int64_t> Players;
  std::vector<std::int64_t> Answer;
  std::vector<std::uint8_t> Beats;
  std::vector<std::int64_t> OpenRows, OpenCols;
  std::vector<double> OpenWeight;
  std::vector<std::int64_t> OpenGames;
  TableStatus Status;
};

// The decision of `goal` over the active players (first form) or `players` at confidence
// 1 - delta, with `top` the size of the top set (read by Goal::Top only, but checked for
// every goal). Refused (InvalidArgument, naming the argument): a goal that is none of the
// enumerators, delta not in (0, 1) or NaN, top outside 1..K (K >= 1); an invalid selection
// or none selected as CheckSelection and EmptySelection say. `stop` is asked during the
// ratings' and the equilibrium's solves; when it says stop the result is Stopped and nothing
// else. Cost: Order O(K^2); Top one Ratings fit (O(K^3)); Nash one MetaNash solve and O(s^3)
// for a support of s, plus O(K s) bounds.
[[nodiscard]] DecisionResult Decided(const PayoffTable& table, Goal goal, double delta,
                                     std::int64_t top = 1, const std::function<bool()>& stop = {});
[[nodiscard]] DecisionResult Decided(const PayoffTable& table, Goal goal, double delta,
                                     std::span<const std::int64_t> players, std::int64_t top,
                                     const std::function<bool()>& stop = {});

// NextGames' answer: k pairs (Rows[m] against Cols[m], table indices), or fewer (none once
// the goal is decided), or Status the refusal and both empty.
struct NextGamesResult {
  std::vector<std::int64_t> Rows, Cols;
  TableStatus Status;
};

// The k games that most reduce what Decided(table, goal, delta, players, top) leaves open:
// its open pairs, each taken in turn by the largest OpenWeight / (games played + games given
// in this call + 1), so unplayed pairs come first and a pair may repeat. A retired player is
// never offered (its pairs are left out even when `players` names it), nor a player outside
// the selection. Ties go to the earlier open pair, or, with `rng`, to an order drawn from it
// (a permutation of the open pairs: one draw per pair); the same table and arguments (and
// generator state) give the same games. Refused as Decided is, and k below 0
// (InvalidArgument). Cost: that of Decided, then O(P + k log P) for P open pairs.
[[nodiscard]] NextGamesResult NextGames(const PayoffTable& table, std::int64_t k, Goal goal,
                                        double delta, std::int64_t top = 1,
                                        prng::Generator* rng = nullptr,
                                        const std::function<bool()>& stop = {});
[[nodiscard]] NextGamesResult NextGames(const PayoffTable& table, std::int64_t k, Goal goal,
                                        double delta, std::span<const std::int64_t> players,
                                        std::int64_t top, prng::Generator* rng = nullptr,
                                        const std::function<bool()>& stop = {});

}  // namespace league
