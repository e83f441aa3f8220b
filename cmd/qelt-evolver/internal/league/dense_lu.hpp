// Dense LU factorisation with partial pivoting and the solves with it, for the league's
// solvers. Internal to the league library.
#pragma once

#include <cstddef>
#include <vector>

#include "league/stop.hpp"

namespace league::dense {

// LU factorisation with partial pivoting of the k x k matrix held in rows of `stride` (>= k)
// doubles in `lu`, in place: L (unit, below the diagonal) and U; perm[r] is the original row
// now at r (resized to k). False when a pivot is exactly 0. `poll` is asked every 64 columns
// (it may throw StopRequested). Cost: k^3 / 3 multiply-adds.
bool FactoriseLu(std::vector<double>& lu, std::size_t k, std::size_t stride,
                 std::vector<std::size_t>& perm, const Poll& poll);

// The solution z of M·z = b, M the matrix FactoriseLu factorised into `lu` and `perm`
// (forward with L, back with U). b has `size` entries.
[[nodiscard]] std::vector<double> SolveLu(const std::vector<double>& lu, std::size_t size,
                                          std::size_t stride, const std::vector<std::size_t>& perm,
                                          const std::vector<double>& b);

// The solution t of Mᵀ·t = b, with Mᵀ = Uᵀ·Lᵀ·P: forward with Uᵀ, back with Lᵀ, then P undone.
[[nodiscard]] std::vector<double> SolveLuTransposed(const std::vector<double>& lu, std::size_t size,
                                                    std::size_t stride,
                                                    const std::vector<std::size_t>& perm,
                                                    const std::vector<double>& b);

}  // namespace league::dense
