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
  OutOfMemory,   // the working copies of the matrix (about 2 x rows x cols doubles, and
                 // (rows + cols) x 64 for the held-back pivots) could not be allocated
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
// once per simplex pivot, and within each fold and each rebuild of the tableau); returning
// true stops the solve, which then returns Status Stopped once the helper threads, if any,
// have ended the chunk of columns in hand (a fold's) or reached their next check (a
// rebuild's). Called on the solving thread only; an empty function never stops.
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
// Deterministic: the same matrix gives the same doubles on every build and machine (no
// reduction whose order depends on the vector width, no randomness; the perturbation below is
// a fixed function of the row index; threads split only the fold and the rebuild below by
// columns, each column's arithmetic the same whichever thread does it and however many there
// are).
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
// miss the bound, the tableau is rebuilt from the original matrix on the last basis (by
// chunks of columns, split over up to eight threads) and the simplex goes on from there.
// From 200 strategies a side the pivots are held back: the tableau is stored by columns and
// brought up to date every 8 (from 600 a side, 16) pivots by one pass over it (the fold,
// split over up to eight threads from 512 x 512 entries), the entering column and the
// leaving row being formed from it and the held-back pivots; the steepest-edge norms are
// exact after each fold, estimated in between (Devex), and measured exactly on the 16
// leading columns before one is chosen. Smaller games take every pivot at once. Entries
// below 2^-40 of max |A| enter the program as 0 (at most 2^-39 of max |A| of gap; the
// answer is still measured on A); a game most of whose entries lie below 2^-24 of max |A|
// is solved with the finer perturbation first; an answer within the bound is polished with
// a bounded number of further pivots, and a tableau that keeps drifting after 8 rebuilds
// ends its attempt. Cost: O(rows * cols) arithmetic per pivot (the fold's, at one memory
// pass per block; on sparse games only the columns a pivot changes) plus O((rows + cols) *
// block) for each entering column and leaving row, typically 1-3.5 x min(rows, cols) pivots
// (up to about 4.7 x on games of 2000 a side), plus O(k^3) for a support of k strategies and
// O(k * rows * cols) for each rebuild on a basis of k; memory O(rows * cols).
[[nodiscard]] ZeroSumResult SolveZeroSum(std::span<const double> payoff, std::int64_t rows,
                                         std::int64_t cols, const ZeroSumStop& stop = {});

// The fault of a probability distribution read back from outside (a pickled equilibrium):
// "" when every weight of `mix` is finite and within [0, 1] and the weights sum to 1 within
// 1e-9 * (size + 1), as every mix of a solve does; otherwise one line that starts with `name`
// and names the first faulty weight (by its index and value) or the sum. An empty mix is a
// fault.
[[nodiscard]] std::string MixFault(std::span<const double> mix, const std::string& name);

// The fault of a solved equilibrium's parts read back from outside (a pickled one), "" when
// none: RowMix and ColMix as MixFault checks them, Value and Gap finite, Gap >= 0. The
// payoff matrix is not at hand, so Value and Gap are taken as given.
[[nodiscard]] std::string ZeroSumFault(const ZeroSumResult& r);

}  // namespace league
