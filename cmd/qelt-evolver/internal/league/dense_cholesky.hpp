// Dense Cholesky factorisation and the solves with it, for the league's solvers (the ratings'
// Newton steps and covariance, the maximum-entropy solve's Newton steps). Internal to the
// league library.
//
// Every sum of products is league::dot (eight interleaved partial sums, kernels.hpp) and every
// update league::subtractMultiple, in a fixed order, so the doubles do not depend on the
// vector width, the blocking (four rows share each read of an earlier row) or the build.
#pragma once

#include <cstddef>
#include <vector>

#include "league/stop.hpp"

namespace league::dense {

// How FactoriseCholesky ended: the factor is complete (Done), a pivot was refused (Singular:
// not positive definite to working precision), or `poll` said stop (Stopped). On Singular and
// Stopped `a` holds a partial factor.
enum class Cholesky { Done, Singular, Stopped };

// Whether a pivot that is +infinity is refused (Singular) or kept (its row of L is then
// +infinity on the diagonal, and the later rows see it as a division by infinity).
enum class InfinitePivot { Refused, Kept };

// In-place Cholesky factorisation L Lᵀ of the m x m lower triangle of `a` (row-major, row
// stride m; the upper triangle is neither read nor written), in the Cholesky–Banachiewicz
// order: every entry is (a_ij - dot(L_i, L_j, j)) / L_jj and every pivot a_ii - dot(L_i, L_i,
// i). A pivot is refused when it is not > 0 (zero, negative, NaN), and when it is +infinity
// under InfinitePivot::Refused. `poll.Stopped()` is asked before each panel of 32 rows (the
// first included, so at least once for m >= 1). Cost: m^3 / 6 multiply-adds.
[[nodiscard]] Cholesky FactoriseCholesky(std::vector<double>& a, std::size_t m, const Poll& poll,
                                         InfinitePivot infinite);

// Solves L Lᵀ x = b in place (b becomes x), L the factor FactoriseCholesky left in `a`:
// forward with dot, backward with subtractMultiple over the columns of Lᵀ.
void SolveCholesky(const std::vector<double>& a, std::size_t m, std::vector<double>& b);

// The diagonal of (L Lᵀ)^-1 = L^-T L^-1: the column sums of squares of X = L^-1, whose row i
// is -(sum over k < i of L_ik X_k) / L_ii (and 1 / L_ii on the diagonal), built in `work`
// (at least m x m doubles) in order of k.
[[nodiscard]] std::vector<double> CholeskyInverseDiagonal(const std::vector<double>& a,
                                                          std::size_t m, std::vector<double>& work);

}  // namespace league::dense
