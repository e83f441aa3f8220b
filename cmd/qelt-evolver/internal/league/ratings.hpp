// Bradley–Terry ratings of a league's players on the Elo scale, with standard errors, from the
// payoff table's counts; and the hand-over of those ratings to the rating-spread opponent
// selection (arena::BotRecord::RatingMu).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "arena/arena.hpp"
#include "league/payoff_table.hpp"

namespace league {

// How a drawn game enters the fit.
enum class DrawRule {
  Half,  // half a win for each side: one game, scored 1/2 to each
  Loss   // a game lost by both: two games in the fit, one won by each side, so that a draw
         // weighs twice a decisive game and pulls the pair's ratings together more strongly
};

// Why ratings were refused.
enum class RatingsError {
  None,            // rated
  UnknownPlayer,   // a player index outside 0..Size()-1
  RepeatedPlayer,  // a player listed twice
  BadPrior,        // prior negative, NaN or infinite
  BadDrawRule,     // a DrawRule that is none of the enumerators
  Unbounded,       // prior 0 and no finite maximum: a player (or a group) never lost or never
                   // won against the rest of the rated players
  Disconnected,    // prior 0 and the rated players fall into groups that never met (a player
                   // without games among them is a group of its own)
  NotConverged,    // the Newton iteration stopped short of its tolerance (not seen in practice)
  Interrupted      // the caller's `stop` asked to stop
};

// The ratings of the players `Players` (table indices, in the order asked for): entry k of
// every array belongs to Players[k]. On the Elo scale, P(i beats j) = 1 / (1 + 10^((r_j -
// r_i) / 400)), centred so that the ratings' mean is 0. When Code is not None every array is
// empty and Error is a one-line message naming the argument or the players concerned.
struct RatingsResult {
  std::vector<std::int64_t> Players;
  std::vector<double> Rating;       // Elo points, mean 0
  std::vector<double> StdErr;       // from the observed information, centring included
  std::vector<double> Lower;        // Rating - 1.959963984540054 * StdErr (95%)
  std::vector<double> Upper;        // Rating + 1.959963984540054 * StdErr
  std::vector<std::int64_t> Games;  // real games against the other rated players (a draw 1)
  DrawRule Draws = DrawRule::Half;
  double Prior = 0;
  std::int64_t Iterations = 0;  // Newton steps taken (one factorisation each)
  RatingsError Code = RatingsError::None;
  std::string Error;
};

// Equality of every field, the doubles compared bit for bit (so the results of two identical
// calls are equal, and NaNs never arise to compare).
bool operator==(const RatingsResult& a, const RatingsResult& b);

// The Bradley–Terry maximum-likelihood ratings of `players` (table indices, each at most once;
// an empty span rates nobody) from their games against each other in `table`; games against
// players outside the set are ignored.
//
// The model: the probability that i beats j is σ(θ_i − θ_j) (σ the logistic function), the
// rating r = 400 / ln 10 · θ. A pair's games enter as binomial counts: under DrawRule::Half i
// scores wins + draws / 2 out of wins + losses + draws; under DrawRule::Loss, wins + draws out
// of wins + losses + 2 draws.
//
// The prior: `prior` (>= 0) virtual drawn games for each player, spread evenly over the other
// rated players (every pair of the N rated players gets prior / (N − 1) virtual draws). It
// keeps every rating finite whatever the table (an unbeaten or winless player, one who never
// played, a league whose comparison graph is in pieces) and pulls the ratings towards each
// other by about as much as `prior` drawn games against an average opponent would; for two
// players the rating difference is exactly 400 log10((s + prior/2) / (n − s + prior/2)).
// `prior` 0 gives the plain maximum likelihood, refused where it does not exist: a graph in
// pieces (Disconnected) or a player or group that never lost, or never won, against the rest
// (Unbounded), each named in Error. The default, 1, is weak beside a few dozen games a player.
//
// StdErr is the square root of the diagonal of the pseudo-inverse of the negative Hessian of
// the log-likelihood (the prior's terms included) at the maximum: the covariance of the
// centred ratings. Lower and Upper are the normal 95% interval. One player rates 0 with
// StdErr 0 (the centring fixes it).
//
// Numerics: Newton's method on the concave log-likelihood from the log-odds of each player's
// whole score. Each step holds the best-determined player (the largest information) fixed and
// solves the other N - 1 players' positive definite system by a Cholesky factorisation of our
// own whose every sum is taken in a fixed order, so the doubles are the same on every build,
// vector width and compiler; the ratings are then centred again. A step of at most 1e-3 in θ
// is taken whole; a longer one backtracks (halving) until the log-likelihood rises by a
// fraction of what its slope promises, less the sums' rounding. The counts are scaled by a
// power of two so that no sum overflows. Stops when the largest component of a step is at
// most 1e-8 in θ (about 2e-6 Elo points) and takes that step: the error left is of the order
// of its square. The standard errors come from the factorisation at the last point, within
// 1e-8 of the maximum (relative error about 1e-8).
//
// `stop`, when set, is called between the steps and within long factorisations; returning
// true abandons the call (Interrupted).
//
// Cost: O(Size()^2) time and memory to read the counts (a copy of the whole table's), then
// per Newton step O(N^2) exponentials and one factorisation of N^3 / 6 multiply-adds (usually
// 3 to 5 steps), and N^3 / 6 more for the standard errors; memory about 6 N^2 doubles.
// Invalid arguments change nothing and return an error.
[[nodiscard]] RatingsResult Ratings(const PayoffTable& table, std::span<const std::int64_t> players,
                                    DrawRule draws = DrawRule::Half, double prior = 1.0,
                                    const std::function<bool()>& stop = {});

// Ratings of the active players of `table` (ActivePlayers(), ascending), as the other
// table-wide calls span them; name the players to rate retired ones too.
[[nodiscard]] RatingsResult Ratings(const PayoffTable& table, DrawRule draws = DrawRule::Half,
                                    double prior = 1.0);

// A result rebuilt from its stored parts (as a pickle keeps them), Lower and Upper computed
// again as Ratings computes them, Code None. Refused (Code BadPrior, UnknownPlayer or
// RepeatedPlayer, or NotConverged for parts no fit gives, with Error naming the part) when
// the arrays differ in length, a player is negative or repeated, a rating is not finite, a
// standard error is negative or not finite, a games count is negative, the prior is not one
// Ratings accepts, the rule is unknown or `iterations` is negative. O(N log N).
[[nodiscard]] RatingsResult RatingsFromParts(std::vector<std::int64_t> players,
                                             std::vector<double> rating, std::vector<double> stdErr,
                                             std::vector<std::int64_t> games, DrawRule draws,
                                             double prior, std::int64_t iterations);

// The probability that a player rated `ri` beats one rated `rj` under the Elo-scale model
// (draws as half a win): 1 / (1 + 10^((rj − ri) / 400)). NaN for a NaN rating.
[[nodiscard]] double PredictScore(double ri, double rj);

// Where table player `player` sits in `r.Players`, or −1 when it was not rated. O(N).
[[nodiscard]] std::int64_t RatedPosition(const RatingsResult& r, std::int64_t player);

// The rated players' records for the rating-spread selection (arena::selectDiverse): for
// each k, a copy of bots[Players[k]] with RatingMu = Rating[k], in the order of Players. The
// pool `bots` holds one record per table player, indexed by table index. Error (and no
// records) when `r` carries an error or a rated player has no record in `bots`.
struct BotsResult {
  std::vector<arena::BotRecord> Bots;
  std::string Error;
};
[[nodiscard]] BotsResult RatedBots(const RatingsResult& r, std::span<const arena::BotRecord> bots);

}  // namespace league
