#include "arena/arena.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>
#include <ostream>
#include <utility>

namespace arena {
namespace {

// Orders the pool by rating, highest first, as a strict weak order for every double: NaN
// ratings go last, and equal ratings keep their pool order, so the result is the same with
// every standard library. Sorts (rating, index) keys, then moves each record once.
void SortByRating(std::vector<BotRecord>& all) {
  struct Key {
    double rating;
    std::size_t index;
  };
  std::vector<Key> keys(all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    keys[i] = Key{all[i].RatingMu, i};
  }
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    const bool aNaN = std::isnan(a.rating);
    const bool bNaN = std::isnan(b.rating);
    if (aNaN != bNaN) {
      return bNaN;
    }
    if (!aNaN && a.rating != b.rating) {
      return a.rating > b.rating;
    }
    return a.index < b.index;
  });
  std::vector<BotRecord> sorted;
  sorted.reserve(all.size());
  for (const Key& key : keys) {
    sorted.push_back(std::move(all[key.index]));
  }
  all = std::move(sorted);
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
      rng.Shuffle(static_cast<std::int64_t>(m), [&order](std::int64_t i, std::int64_t j) {
        std::swap(order[static_cast<std::size_t>(i)], order[static_cast<std::size_t>(j)]);
      });
      for (const std::size_t p : order) {
        selected.push_back(all[p]);
        if (selected.size() == wanted) {
          break;
        }
      }
    }
  }
  rng.Shuffle(
      static_cast<std::int64_t>(selected.size()), [&selected](std::int64_t i, std::int64_t j) {
        std::swap(selected[static_cast<std::size_t>(i)], selected[static_cast<std::size_t>(j)]);
      });
  return selected;
}

}  // namespace arena
