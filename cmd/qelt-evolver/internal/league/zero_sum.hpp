// The Nash equilibrium of a two-player zero-sum game given by its payoff matrix: the row
// player receives A[i, j] and the column player pays it. Solved exactly (to rounding) by the
// simplex method over the game's linear program, then checked by the gap of the mixes it
// returns.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace league {

// Why a solve gave no equilibrium; Solved when it did.
enum class ZeroSumStatus {
  Solved,
  InvalidInput,  // an empty dimension, a size mismatch, a NaN or infinite entry
  OutOfMemory,   // the working copies of the matrix (about 2 x rows x cols doubles) could not
                 // be allocated
  Stopped,       // the caller's stop callback asked to stop
};

// An equilibrium of a zero-sum game, returned by value. When Status is Solved (Error empty),
// RowMix and ColMix are probability distributions (entries >= 0 that sum to 1 up to
// rounding), Value is RowMixᵀ·A·ColMix (kept within the two bounds below), and
// Gap = max_i (A·ColMix)_i - min_j (RowMixᵀ·A)_j, computed from the returned mixes in
// extended precision and rounded once (>= 0, 0 at an exact equilibrium): neither player can
// gain more than Gap by leaving its mix. Otherwise Error is one line saying what went wrong
// (naming the offending argument or entry), the mixes are empty and Value and Gap are 0.
struct ZeroSumResult {
  std::vector<double> RowMix;  // one weight per row of the matrix
  std::vector<double> ColMix;  // one weight per column
  double Value = 0;
  double Gap = 0;
  std::string Error;
  ZeroSumStatus Status = ZeroSumStatus::Solved;
};

// Asked by a solve between steps (at least every few milliseconds of work, and at least
// once per simplex pivot); returning true stops the solve, which then returns Status
// Stopped. Called on the solving thread; an empty function never stops.
using ZeroSumStop = std::function<bool()>;

// A Nash equilibrium of the zero-sum game whose payoff to the row player is the `rows` x
// `cols` matrix `payoff`, row-major (payoff[i * cols + j] is A[i, j]).
//
// Exact to rounding at any scale: Gap is at most 1e-9 * max |A[i, j]| for every matrix of
// finite entries, whatever its shape (1 x 1 up), its scale (the matrix is rescaled by a power
// of two before the solve, so 1e-300 and 1e300 entries give the same mixes as 1), spread of
// magnitudes, degeneracy (ties, duplicated or dominated rows and columns, small integers,
// rank one, skew-symmetric population games of value 0), sparsity or size. A matrix whose
// entries are all equal gives the uniform mixes and Gap 0; a game with a saddle point (every
// single row or column, among others) gives pure strategies and Gap 0. Strategies that are
// strictly dominated get weight exactly 0. In practice the gap is a few units of rounding.
//
// Deterministic: the same matrix gives the same doubles on every build (no reduction whose
// order depends on the vector width, no threads, no randomness; the perturbation below is a
// fixed function of the row index).
//
// Errors (in Status and Error, nothing else set): `rows` or `cols` below 1, a span whose
// size is not rows * cols, a NaN or infinite entry (named by its row and column); memory for
// the working copies that cannot be had; a stop asked for by `stop`.
//
// Method: a dense tableau simplex (steepest-edge pricing, Harris's ratio test, a fixed
// perturbation of the right-hand side against stalling, Bland's rule as the last resort
// against cycling) on max 1ᵀu subject to B·u <= 1, u >= 0, where B is A itself when A's
// value is plainly positive (sparsity kept) and A mapped onto [1, 2] otherwise; the
// perturbation is then removed and a dual simplex restores feasibility. The equilibrium is
// solved again on the final basis's support from A itself (LU with partial pivoting and a
// refinement step in extended precision) and the gap of the mixes is measured. Should it
// miss the bound, the tableau is rebuilt from the original matrix on the last basis and the
// simplex goes on from there. Cost: O(rows * cols) per pivot (only the rows a pivot changes),
// typically O(min(rows, cols)) pivots, plus O(k^3) for a support of k strategies; memory
// O(rows * cols).
[[nodiscard]] ZeroSumResult SolveZeroSum(std::span<const double> payoff, std::int64_t rows,
                                         std::int64_t cols, const ZeroSumStop& stop = {});

}  // namespace league
