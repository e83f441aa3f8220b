// The maximum-entropy Nash equilibrium of a symmetric zero-sum game (a league's population
// game): the one equilibrium that no relabelling or copying of players can skew.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "league/zero_sum.hpp"

namespace league {

// What SolveMaxEntNash checked of its answer x, with A the game scaled so that max |A| lies
// in [0.5, 1) (0 for a game of zeros). Verified is true when every check passed:
// - Feasibility = max_i (A x)_i: an equilibrium has (A x)_i <= 0 for every player; at most
//   1e-12 here.
// - Stationarity: the largest deviation, over the support, of log x from the optimality
//   condition log x_i = mu + sum_k nu_k A[k, i] (the constraints that hold with equality);
//   at most 1e-9.
// - MinMultiplier: the smallest multiplier nu_k of a player k outside the support whose
//   constraint (A x)_k <= 0 binds (0 when none does); at least -1e-12.
// - ExclusionMargin: for the players outside the support, the smallest -(A w)_k of a witness
//   equilibrium w whose support is exactly the support (such a w proves that no equilibrium
//   gives them weight); ExclusionResidual = max |(A w)_i| over the support, its own error. The
//   margin must exceed 1000 times the residual (both 0 when every player is in the support).
// - InclusionMargin: the smallest weight w_i of the witness over the support (such a w
//   proves that some equilibrium gives each of them weight); it too must exceed 1000 times
//   the residual, so that a weight the simplex left by rounding (1e-18 beside a residual of
//   1e-17) is not taken for a member of the support.
struct MaxEntCertificate {
  std::int64_t Support = 0;
  double Feasibility = 0;
  double Stationarity = 0;
  double MinMultiplier = 0;
  double ExclusionMargin = 0;
  double ExclusionResidual = 0;
  double InclusionMargin = 0;
  bool UsedInteriorPoint = false;  // whether the support needed the interior-point phase
  bool Verified = false;
};

// SolveMaxEntNash's answer: Mix (n weights, a probability distribution), Payoff = A * Mix in
// the game's own units (each player's expected payoff against the mixture: <= 0 up to
// rounding, 0 on the support), Gap = max(A * Mix) - min(Mixᵀ * A) >= 0 and the Entropy
// -sum Mix log Mix; or Error (one line) and nothing else. Status says which: Solved, or
// InvalidInput, OutOfMemory (any of its working copies: no std::bad_alloc escapes) or
// Stopped (the stop callback).
struct MaxEntResult {
  std::vector<double> Mix;
  std::vector<double> Payoff;
  double Gap = 0;
  double Entropy = 0;
  MaxEntCertificate Certificate;
  std::string Error;
  ZeroSumStatus Status = ZeroSumStatus::Solved;
};

// The maximum-entropy Nash equilibrium of the symmetric zero-sum game with the n x n
// skew-symmetric payoff matrix `game` (row-major; A[i, j] = -A[j, i], a zero diagonal): the
// mixture x that maximises -sum x log x over all equilibria {x in the simplex : A x <= 0}.
// It is unique (the entropy is strictly concave), gives every player that some equilibrium
// uses a positive weight and every other player exactly 0, gives exact copies of a player
// equal weights (to the last bit), and does not depend on the order of the players beyond
// rounding.
//
// Copies. Players with equal rows (ExactCopies, league/copies.hpp) form classes c of k_c
// players; B is the game of the classes (one representative each), y_c = sum_{i in c} x_i.
// Then (A x)_i = (B y)_{c(i)}, so x is an equilibrium of A exactly when y is one of B, and by
// the chain rule of entropy H(x) = sum_c (-y_c log y_c + y_c H(x restricted to c / y_c)) <=
// sum_c -y_c log(y_c / k_c) =: F(y), with equality exactly when x is uniform within every
// class. So max H over A's equilibria = max F over B's, attained at x_i = y*_{c(i)} / k_c
// with y* the unique (F is strictly concave) maximiser of F: the solve runs steps (1)-(4) on
// B with F in place of the entropy and splits y* equally. Note that y* is B's own
// maximum-entropy equilibrium only where the k_c are equal or B's equilibrium is unique: two
// players who always draw get 1/2 each, and with a copy of the second 1/3 each (F weighs a
// class by its number of copies). Solving B also removes the degeneracy copies bring (equal
// constraint rows, faces of many dimensions), which otherwise stalls step (3).
//
// Method: (1) SolveZeroSum gives an equilibrium y; players with (A y)_i < 0 are out of every
// equilibrium. When every other player has y_i > 0, the support is y's. Otherwise (2) a
// primal-dual interior-point method (Mehrotra's predictor-corrector on the homogeneous
// self-dual embedding of the remaining game) finds a strictly complementary equilibrium,
// whose support is the largest any equilibrium has. (3) On that support, Newton's method
// on the entropy over the affine set of equilibria (an orthonormal null-space basis, exact
// line search, an active set for the constraints of the players outside) gives the optimum
// to rounding, and (4) the optimality conditions are checked (Certificate).
//
// Deterministic: the same matrix gives the same doubles on every build. Scaling the game
// by a power of two changes nothing but Payoff and Gap (scaled alike).
//
// Errors: n below 1, a span whose size is not n * n, a NaN or infinite entry, an entry
// that is not the negative of its mirror (named by row and column).
//
// Stopping: `stop` is asked as SolveZeroSum asks it during step (1), and after that between
// steps of (2) and (3) (every column of a factorisation, every Newton iteration), so a
// stop is obeyed within milliseconds of work at any size; the result is then Status
// Stopped with Error set and nothing else. An empty function never stops.
//
// Cost: O(n^2) to find the copies, then on the game of the m classes one SolveZeroSum,
// O(k^3) for a support of k classes (the null-space basis and the Newton
// steps), and where step (2) runs, about 20 LU factorisations of the undecided subgame.
// Certificate describes the answer on the whole game (Support counts players; the other
// checks are the same numbers on either game, since (A x)_i = (B y)_{c(i)}).
[[nodiscard]] MaxEntResult SolveMaxEntNash(std::span<const double> game, std::int64_t n,
                                           const ZeroSumStop& stop = {});

}  // namespace league
