// The zero-sum solver's entry: the game checked, scaled by a power of two, its saddle point
// found or its linear program set up (shifted or not, with which perturbation), solved by the
// simplex method (simplex.hpp) with the answer checked and solved again on its support
// (support_solve.hpp), and the attempts that follow when an answer misses the bound.
#include "league/zero_sum.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "league/simplex.hpp"
#include "league/stop.hpp"
#include "league/support_solve.hpp"

namespace league {
namespace {

using simplex::Candidate;
using simplex::Index;
using simplex::Measure;
using simplex::Program;
using simplex::Simplex;
using simplex::SolveOnSupport;

// The right-hand side 1 of row i is solved first as 1 + delta * (1 + xi_i), and the cost 1 of
// column j as 1 + delta * (1 + zeta_j), xi and zeta fixed hashes in [0, 1): distinct values
// make every vertex of a tied game (0/1 games, round robins, small integers) nondegenerate,
// so that neither the primal nor the dual simplex stalls on it. The first attempt takes
// kPerturbation, large against the tolerances (ties of large games are broken firmly); a
// game whose answer then misses the bound is solved again with kFinePerturbation, which
// leaves alone the structure of entries spread over many orders of magnitude.
constexpr double kPerturbation = 1e-7;
constexpr double kFinePerturbation = 1e-10;
// A game most of whose nonzero entries lie below kSpreadEntry (of max |A| in [0.5, 1)) has
// its structure where the coarse perturbation blurs it: from kSpreadGame entries on, it is
// solved with the fine perturbation first (the coarse attempt there wanders for seconds
// before its answer is given up; on smaller games it is cheap and often closer).
constexpr double kSpreadEntry = 0x1p-24;
constexpr std::size_t kSpreadGame = std::size_t{200} * 200;
// Once a basis's answer meets the bound, the stages still to run may polish it with at most
// this many pivots more, or as many as the solve has taken so far if that is more, and
// kPolishRefreshes more rebuilds: polishing a game whose tableau is ill-conditioned (entries
// over many orders of magnitude) can otherwise wander for thousands of pivots that do not
// improve an answer already within the contract.
constexpr std::size_t kPolishPivots = 32;
constexpr int kPolishRefreshes = 2;
// Entries below this fraction of max |A| enter the linear program as 0 (the answer is still
// measured, and solved again on its support, on A itself). Moving every entry by at most
// d moves each side of the gap by at most d, so this costs at most 2^-39 of max |A| of gap;
// it spares the program the bases made ill-conditioned by entries hundreds of orders of
// magnitude apart, and leaves every other game unchanged.
constexpr double kNegligible = 0x1p-40;
// Relative to max |A|: a gap this small ends the solve at once; one up to kAcceptedGap is
// returned when the remaining stages do no better, and a larger one sends the tableau to be
// rebuilt (the contract's bound is 1e-9).
constexpr double kGoodGap = 1e-13;
constexpr double kAcceptedGap = 5e-10;
// A's value counts as plainly positive (so that A is solved unshifted and keeps its zeros)
// when a simple lower bound on it reaches this fraction of max |A|.
constexpr double kUnshiftedValue = 0x1p-12;

ZeroSumResult failure(ZeroSumStatus status, std::string error) {
  ZeroSumResult r;
  r.Status = status;
  r.Error = std::move(error);
  return r;
}

// `a` times 2^e, exactly (rounded only where the result is subnormal).
double timesPowerOfTwo(double a, int e) { return std::ldexp(a, e); }

// The pure strategies of a saddle point, when the game has one: row i* maximising its
// minimum and column j* minimising its maximum (the first of each on ties) with equal
// security levels. Also returns the row player's security level max_i min_j A[i, j].
struct Saddle {
  std::optional<std::pair<Index, Index>> point;
  double rowSecurity = 0;
  double colSecurity = 0;  // min_j max_i A[i, j]
};
Saddle findSaddle(const std::vector<double>& a, Index m, Index n) {
  std::vector<double> colMax(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n));
  Index bestRow = 0;
  double rowSecurity = -std::numeric_limits<double>::infinity();
  for (Index i = 0; i < m; ++i) {
    const double* r = a.data() + i * n;
    double rowMin = r[0];
    for (Index j = 0; j < n; ++j) {
      rowMin = std::min(rowMin, r[j]);
      colMax[j] = std::max(colMax[j], r[j]);
    }
    if (rowMin > rowSecurity) {
      rowSecurity = rowMin;
      bestRow = i;
    }
  }
  const auto bestCol =
      static_cast<Index>(std::min_element(colMax.begin(), colMax.end()) - colMax.begin());
  Saddle s;
  s.rowSecurity = rowSecurity;
  s.colSecurity = colMax[bestCol];
  if (colMax[bestCol] == rowSecurity) {
    s.point = std::make_pair(bestRow, bestCol);
  }
  return s;
}

// The solve proper on the matrix scaled to max |A| in [0.5, 1): a game without a saddle
// point whose entries are not all equal. Returns the best candidate found.
// The least and the largest of len (>= 1) finite doubles, kept as four running bounds (four
// independent chains, where min_element's one chain waits on every compare) combined in a
// fixed order.
std::pair<double, double> rangeOf(const double* v, Index len) {
  std::array<double, 4> lo{v[0], v[0], v[0], v[0]};
  std::array<double, 4> hi = lo;
  Index e = 0;
  for (; e + 4 <= len; e += 4) {
    for (Index k = 0; k < 4; ++k) {
      lo[k] = std::min(lo[k], v[e + k]);
      hi[k] = std::max(hi[k], v[e + k]);
    }
  }
  for (; e < len; ++e) {
    lo[0] = std::min(lo[0], v[e]);
    hi[0] = std::max(hi[0], v[e]);
  }
  return {std::min(std::min(lo[0], lo[1]), std::min(lo[2], lo[3])),
          std::max(std::max(hi[0], hi[1]), std::max(hi[2], hi[3]))};
}

Candidate solveScaled(const std::vector<double>& a, Index m, Index n, double rowSecurity,
                      double perturbation, const Poll& poll) {
  const auto [lo, hi] = rangeOf(a.data(), a.size());
  double maxAbs = std::max(std::abs(lo), std::abs(hi));
  // Two row mixes whose guarantees bound the value from below: the uniform mix (the least
  // column mean), and the mix that weights each row by 1 / its largest entry (exact for
  // diagonal games, whose value 1 / sum(1 / d_i) the uniform mix underrates n-fold).
  std::vector<double> colSum(n, 0.0);
  std::vector<double> weightedSum(n, 0.0);
  double weights = 0;
  bool allRowsPositive = true;
  for (Index i = 0; i < m; ++i) {
    const double* r = a.data() + i * n;
    const double rowMax = rangeOf(r, n).second;
    allRowsPositive = allRowsPositive && rowMax > 0;
    const double w = rowMax > 0 ? 1.0 / rowMax : 0.0;
    weights += w;
    for (Index j = 0; j < n; ++j) {
      colSum[j] += r[j];
      weightedSum[j] += w * r[j];
    }
  }
  const double uniformSecurity =
      *std::min_element(colSum.begin(), colSum.end()) / static_cast<double>(m);
  const double weightedSecurity =
      allRowsPositive ? *std::min_element(weightedSum.begin(), weightedSum.end()) / weights
                      : -std::numeric_limits<double>::infinity();
  const bool shifted =
      std::max({rowSecurity, uniformSecurity, weightedSecurity}) < kUnshiftedValue * maxAbs;
  const Program program{a, m, n, shifted, lo, 1.0 / (hi - lo), perturbation, kNegligible * maxAbs};
  const double bound = kAcceptedGap * maxAbs;
  const double good = kGoodGap * maxAbs;

  Candidate best;
  Simplex simplex(program, poll);
  int stage = 0;
  // The answer of the current basis: the tableau's own, and the equilibrium solved again on
  // the basis's support from the matrix; the better is kept. True once it meets the bound.
  const auto accept = [&] {
    Candidate fromTableau =
        Measure(a, m, n, simplex.dualSolution(), simplex.primalSolution(), poll);
    const auto [supportCols, supportRows] = simplex.support();
    const double k = static_cast<double>(supportRows.size()) + 1.0;
    // The final solve costs k^3 / 3: always worth it unless the tableau's answer already
    // holds and the solve would cost more than the whole simplex did (identity games).
    if (fromTableau.gap > bound || k * k * k / 3 <= simplex.work()) {
      if (auto refined = SolveOnSupport(a, m, n, supportRows, supportCols, poll)) {
        Candidate c = Measure(a, m, n, std::move(refined->first), std::move(refined->second), poll);
        if (c.gap <= fromTableau.gap) {
          fromTableau = std::move(c);
        }
      }
    }
    ++stage;
    if (fromTableau.gap < best.gap) {
      best = std::move(fromTableau);
    }
    if (best.gap <= bound) {
      simplex.limitEffort(std::max(kPolishPivots, simplex.pivots()), kPolishRefreshes);
    }
    return best.gap <= good;
  };
  if (simplex.stages(accept)) {
    return best;
  }
  for (int repair = 0; repair < simplex::kRepairs && best.gap > bound; ++repair) {
    if (!simplex.rebuild()) {
      break;
    }
    if (simplex.stages(accept)) {
      return best;
    }
  }
  if (best.x.empty()) {
    // Every attempt failed outright: the uniform mixes are a valid (if poor) answer.
    best = Measure(a, m, n, std::vector<double>(m, 1.0), std::vector<double>(n, 1.0), poll);
  }
  return best;
}

ZeroSumResult solveChecked(std::span<const double> payoff, std::int64_t rows, std::int64_t cols,
                           const Poll& poll) {
  const auto m = static_cast<Index>(rows);
  const auto n = static_cast<Index>(cols);
  // One pass: the first non-finite entry, or the range.
  double lo = payoff[0];
  double hi = payoff[0];
  for (Index e = 0; e < payoff.size(); ++e) {
    const double v = payoff[e];
    if (!std::isfinite(v)) {
      return failure(ZeroSumStatus::InvalidInput,
                     "the payoff matrix has a non-finite entry (" + std::to_string(v) +
                         ") at row " + std::to_string(e / n) + ", column " + std::to_string(e % n));
    }
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  const double maxAbs = std::max(std::abs(lo), std::abs(hi));
  ZeroSumResult r;
  if (lo == hi) {
    r.RowMix.assign(m, 1.0 / static_cast<double>(m));
    r.ColMix.assign(n, 1.0 / static_cast<double>(n));
    r.Value = lo;
    return r;
  }

  // The game scaled by a power of two so that max |A| lies in [0.5, 1): exact (but where the
  // result is subnormal), so this is the same game, and every tolerance is relative to the
  // matrix's own scale.
  int exponent = 0;
  (void)std::frexp(maxAbs, &exponent);
  std::vector<double> a(payoff.size());
  std::size_t nonzero = 0;
  std::size_t small = 0;
  // A product with 2^-exponent is rounded as ldexp rounds (both exact unless the result is
  // subnormal, then rounded to nearest), and far cheaper; the factor itself is a double
  // unless max |A| is subnormal.
  const double factor = exponent >= -1022 ? std::ldexp(1.0, -exponent) : 0.0;
  for (Index e = 0; e < a.size(); ++e) {
    a[e] = factor != 0.0 ? payoff[e] * factor : timesPowerOfTwo(payoff[e], -exponent);
    nonzero += a[e] != 0.0 ? 1 : 0;
    small += a[e] != 0.0 && std::abs(a[e]) < kSpreadEntry ? 1 : 0;
  }
  const bool fineFirst = a.size() >= kSpreadGame && 2 * small > nonzero;
  const double first = fineFirst ? kFinePerturbation : kPerturbation;
  const double second = fineFirst ? kPerturbation : kFinePerturbation;
  poll();
  const Saddle saddle = findSaddle(a, m, n);
  if (saddle.point) {
    r.RowMix.assign(m, 0.0);
    r.ColMix.assign(n, 0.0);
    r.RowMix[saddle.point->first] = 1.0;
    r.ColMix[saddle.point->second] = 1.0;
    r.Value = payoff[saddle.point->first * n + saddle.point->second];
    return r;
  }
  Candidate best = solveScaled(a, m, n, saddle.rowSecurity, first, poll);
  const double bound = kAcceptedGap * timesPowerOfTwo(maxAbs, -exponent);
  if (best.gap > bound) {
    Candidate other = solveScaled(a, m, n, saddle.rowSecurity, second, poll);
    if (other.gap < best.gap) {
      best = std::move(other);
    }
  }
  if (best.gap > bound) {
    // The rare game whose program defeats every repair (bases ill-conditioned by entries
    // spread over many orders of magnitude): the column player's program, -Aᵀ, takes another
    // path through the same equilibria, and the better answer is kept.
    std::vector<double> transposed(a.size());
    for (Index i = 0; i < m; ++i) {
      for (Index j = 0; j < n; ++j) {
        transposed[j * m + i] = -a[i * n + j];
      }
    }
    Candidate other = solveScaled(transposed, n, m, -saddle.colSecurity, kFinePerturbation, poll);
    if (!other.x.empty()) {
      Candidate c = Measure(a, m, n, std::move(other.y), std::move(other.x), poll);
      if (c.gap < best.gap) {
        best = std::move(c);
      }
    }
  }
  r.RowMix = std::move(best.x);
  r.ColMix = std::move(best.y);
  r.Value = std::clamp(timesPowerOfTwo(best.value, exponent), lo, hi);
  r.Gap = timesPowerOfTwo(best.gap, exponent);
  return r;
}

}  // namespace

ZeroSumResult SolveZeroSum(std::span<const double> payoff, std::int64_t rows, std::int64_t cols,
                           const ZeroSumStop& stop) {
  if (rows < 1 || cols < 1) {
    return failure(ZeroSumStatus::InvalidInput, "the payoff matrix has an empty dimension (" +
                                                    std::to_string(rows) + " x " +
                                                    std::to_string(cols) + ")");
  }
  const auto m = static_cast<Index>(rows);
  const auto n = static_cast<Index>(cols);
  if (n > payoff.size() / m || m * n != payoff.size()) {
    return failure(ZeroSumStatus::InvalidInput, "the payoff has " + std::to_string(payoff.size()) +
                                                    " entries, not " + std::to_string(rows) +
                                                    " x " + std::to_string(cols));
  }
  const Poll poll(stop);
  try {
    return solveChecked(payoff, rows, cols, poll);
  } catch (const StopRequested&) {
    return failure(ZeroSumStatus::Stopped, "the solve was stopped by its caller");
  } catch (const std::bad_alloc&) {
    return failure(ZeroSumStatus::OutOfMemory,
                   "not enough memory for the solver's working copies of the " +
                       std::to_string(rows) + " x " + std::to_string(cols) + " payoff matrix");
  }
}

}  // namespace league
