#include "arena/arena.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numeric>
#include <ostream>
#include <span>
#include <utility>

namespace arena {
namespace {

// The rating as an unsigned integer whose ascending order is the order of the pool: higher
// ratings first, equal ratings equal (-0.0 as +0.0), NaN after every number. Integer keys
// make the sort's comparisons plain and branch-light.
std::uint64_t SortKey(double rating) {
  if (std::isnan(rating)) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  // Adding +0.0 turns -0.0 into +0.0 and leaves every other number as it is.
  const auto bits = std::bit_cast<std::uint64_t>(rating + 0.0);
  constexpr std::uint64_t kSign = std::uint64_t{1} << 63U;
  // Ascending doubles as ascending integers: flip all bits of a negative number, only the
  // sign of a positive one. The complement then puts the highest rating first; the largest
  // key a number reaches (-inf's) stays below the NaN key.
  const std::uint64_t ascending = (bits & kSign) != 0 ? ~bits : bits | kSign;
  return ~ascending;
}

// The `index` of each key in order: the pool position each place of the sorted pool takes
// its record from.
template <class Index, class Key>
std::vector<Index> SourcePositions(const std::vector<Key>& keys) {
  std::vector<Index> source(keys.size());
  for (std::size_t to = 0; to < keys.size(); ++to) {
    source[to] = static_cast<Index>(keys[to].index);
  }
  return source;
}

// Reorders `all` so that place `to` holds the record that was at source[to], moving every
// record once (the first of each cycle twice, through `held`), in the pool's own storage.
// Follows each cycle of the permutation and marks each place done as it fills. The walk is
// one chain of random reads, so a second cursor runs kAhead steps further along the cycle
// and prefetches the records the walk will reach.
template <class Index>
void MoveIntoPlace(std::vector<BotRecord>& all, std::vector<Index> source) {
  constexpr int kAhead = 16;
  const auto prefetch = [&all](std::size_t at) {
    const auto* bytes = reinterpret_cast<const char*>(&all[at]);
    for (std::size_t line = 0; line < sizeof(BotRecord); line += 64) {
      __builtin_prefetch(bytes + line);
    }
  };
  for (std::size_t start = 0; start < source.size(); ++start) {
    if (source[start] == start) {
      continue;  // in place already, or its cycle is done
    }
    std::size_t ahead = start;
    for (int k = 0; k < kAhead && (k == 0 || ahead != start); ++k) {
      ahead = source[ahead];
    }
    BotRecord held = std::move(all[start]);
    std::size_t to = start;
    for (;;) {
      if (ahead != start) {
        ahead = source[ahead];
        prefetch(ahead);
      }
      const std::size_t from = source[to];
      source[to] = static_cast<Index>(to);
      if (from == start) {
        all[to] = std::move(held);
        break;
      }
      all[to] = std::move(all[from]);
      to = from;
    }
  }
}

// Orders the pool by rating, highest first, as a strict weak order for every double: NaN
// ratings go last, and equal ratings keep their pool order, so the result is the same with
// every standard library. Sorts (key, index) pairs, then moves each record once, in place.
void SortByRating(std::vector<BotRecord>& all) {
  struct Key {
    std::uint64_t order;
    std::size_t index;
  };
  std::vector<Key> keys(all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    keys[i] = Key{SortKey(all[i].RatingMu), i};
  }
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    return a.order != b.order ? a.order < b.order : a.index < b.index;
  });
  // source[to] is the pool position of the record that belongs at `to`; in the narrowest
  // index type that holds every position, which keeps the cycle walk below in cache.
  if (all.size() <= std::numeric_limits<std::uint32_t>::max()) {
    MoveIntoPlace(all, SourcePositions<std::uint32_t>(keys));
  } else {
    MoveIntoPlace(all, SourcePositions<std::size_t>(keys));
  }
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const BotRecord& bot) {
  return os << "BotRecord{BotID: \"" << bot.BotID << "\", Name: \"" << bot.Name
            << "\", EndpointURL: \"" << bot.EndpointURL
            << "\", Secret: [redacted], RatingMu: " << bot.RatingMu << "}";
}

std::vector<BotRecord> selectDiverse(std::vector<BotRecord>& all, std::int64_t n,
                                     prng::Generator& rng) {
  if (all.empty()) {
    return {};
  }
  SortByRating(all);
  const std::size_t wanted = n > 0 ? static_cast<std::size_t>(n) : 0;
  const std::size_t m = all.size();
  std::vector<BotRecord> selected;
  selected.reserve(wanted);
  if (m >= wanted) {
    for (std::size_t i = 0; i < wanted; ++i) {
      // Keep this double formula and its order: with m == n it repeats and skips some
      // positions (22 bots: position 14 twice, 15 never), and callers rely on those picks.
      const double position =
          (static_cast<double>(i) / static_cast<double>(wanted)) * static_cast<double>(m);
      const auto idx = std::min(static_cast<std::size_t>(position), m - 1);
      selected.push_back(all[idx]);
    }
  } else {
    // Whole random permutations of the pool, drawn as rng.Permutation(m) draws them, into
    // one buffer reused for every round.
    std::vector<std::size_t> order(m);
    while (selected.size() < wanted) {
      std::iota(order.begin(), order.end(), std::size_t{0});
      rng.Shuffle(std::span(order));
      for (const std::size_t p : order) {
        selected.push_back(all[p]);
        if (selected.size() == wanted) {
          break;
        }
      }
    }
  }
  rng.Shuffle(std::span(selected));
  return selected;
}

}  // namespace arena
