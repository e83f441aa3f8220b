// Opponent selection: draws a rating-spread, shuffled set of opponents from a pool of bots.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "prng/generator.hpp"

namespace arena {

// One opponent bot in a pool; copied by value into a selection.
struct BotRecord {
  std::string BotID;
  std::string Name;
  std::string EndpointURL;
  std::string Secret;   // goes with EndpointURL; never printed
  double RatingMu = 0;  // higher is stronger
};

// Prints `bot` for diagnostics with its Secret redacted: the output never contains it.
std::ostream& operator<<(std::ostream& os, const BotRecord& bot);

// Draws exactly `n` opponents from `all` (none when `all` is empty or n <= 0).
//
// Reorders `all` in place by RatingMu, highest first (equal ratings keep their pool order,
// NaN ratings go last). When the pool holds at least n bots, picks the positions
// floor((i / n) * m) for i = 0..n-1 (m = pool size, in doubles), spread evenly from the
// strongest; otherwise appends whole random permutations of the pool until n records are
// taken, so each bot occurs floor(n/m) or floor(n/m) + 1 times. The selection is then
// shuffled. Uses `rng` only when the pool is non-empty; the same seed, pool and order give
// the same result. Returns new copies, owned by the caller.
// Cost: O(m log m) for the sort plus O(n); each pool record is moved once by the sort.
std::vector<BotRecord> selectDiverse(std::vector<BotRecord>& all, std::int64_t n,
                                     prng::Generator& rng);

}  // namespace arena
