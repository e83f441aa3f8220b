// The Nash equilibrium of a two-player zero-sum game given by its payoff matrix: the row
// player receives A[i, j] and the column player pays it. Solved exactly (to rounding) by the
// simplex method over the game's linear program, then checked by the gap of the mixes it
// returns.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace league {

// An equilibrium of a zero-sum game, returned by value. When Error is empty, RowMix and
// ColMix are probability distributions (entries >= 0 that sum to 1 up to rounding), Value
// is RowMixᵀ·A·ColMix, and Gap = max_i (A·ColMix)_i - min_j (RowMixᵀ·A)_j, computed from the
// returned mixes (>= 0, 0 at an exact equilibrium): neither player can gain more than Gap
// by leaving its mix. When Error is set (one line naming what is wrong with the input) the
// mixes are empty and Value and Gap are 0.
struct ZeroSumResult {
  std::vector<double> RowMix;  // one weight per row of the matrix
  std::vector<double> ColMix;  // one weight per column
  double Value = 0;
  double Gap = 0;
  std::string Error;
};

// A Nash equilibrium of the zero-sum game whose payoff to the row player is the `rows` x
// `cols` matrix `payoff`, row-major (payoff[i * cols + j] is A[i, j]).
//
// Exact to rounding at any scale: Gap is at most 1e-9 * max |A[i, j]| for every matrix of
// finite entries, whatever its shape (1 x 1 up), its scale (the matrix is rescaled by a power
// of two and shifted before the solve, so 1e-6 and 1e6 entries give the same mixes as 1),
// degeneracy (duplicated or dominated rows and columns, rank one, skew-symmetric population
// games of value 0) or size. A matrix whose entries are all equal gives the uniform mixes
// and Gap 0. Strategies that are strictly dominated get weight exactly 0. In practice the gap
// is a few units of rounding (about 1e-15 * max |A| for a 1000 x 1000 population game).
//
// Deterministic: the same matrix gives the same doubles on every build (no reduction whose
// order depends on the vector width, no threads, no randomness).
//
// Errors (in Error, nothing else set): `rows` or `cols` below 1, a span whose size is not
// rows * cols, a NaN or infinite entry (named by its row and column).
//
// Method: a dense tableau simplex (steepest-edge pricing, Bland's rule after a run of
// degenerate pivots, which rules out cycling) on max 1ᵀu subject to B·u <= 1, u >= 0, where
// B is A mapped onto [1, 2]; then the equilibrium is solved again on the final basis's
// support from A itself, by LU with partial pivoting, and the mixes with the smaller gap are
// returned. Cost: O(rows * cols) per pivot, typically O(min(rows, cols)) pivots, plus
// O(k^3) for a support of k strategies; memory O(rows * cols).
[[nodiscard]] ZeroSumResult SolveZeroSum(std::span<const double> payoff, std::int64_t rows,
                                         std::int64_t cols);

}  // namespace league
