// Exact copies among the players of a skew-symmetric game, private to the component: the
// maximum-entropy solve works on the game of their classes (see SolveMaxEntNash).
#pragma once

#include <cstddef>
#include <vector>

namespace league {

// The players of an n x n game grouped by their rows: two players are in one class exactly
// when their rows are equal entry by entry (as doubles compare, so -0 and +0 alike). In a
// skew-symmetric game equal rows i, j force A[i, j] = A[j, j] = 0 and equal columns too
// (A[k, i] = -A[i, k] = -A[j, k] = A[k, j]), so a class is a set of copies that draw with
// each other and meet everyone else alike. Classes are numbered in the order of their first
// player: ClassOf[i] is player i's class, First[c] its first (smallest) player, Count[c] its
// size. The result depends only on the entries, not on a hash seed or the build.
struct PlayerClasses {
  std::vector<std::size_t> ClassOf;
  std::vector<std::size_t> First;
  std::vector<std::size_t> Count;
};

// `a` is row-major n x n. Cost: one pass over the entries to hash each row, and a comparison
// of whole rows only between players whose hashes agree (O(n^2) for any game but a
// hash-colliding one). Throws std::bad_alloc when its index vectors do not fit.
[[nodiscard]] PlayerClasses ExactCopies(const double* a, std::size_t n);

}  // namespace league
