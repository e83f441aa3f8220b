// Drives the opponent selector with arbitrary pools (NaN, infinite and tied ratings) and
// counts, and checks what it promises: exactly n records, the pool left sorted (stable, NaN
// last), evenly spread picks from a large pool, and balanced repeats from a small one.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "arena/arena.hpp"
#include "fuzz_input.hpp"
#include "prng/generator.hpp"

namespace {

using fuzz::Check;

// The pool order the selector promises: higher rating first, NaN last, ties in pool order
// (the bots' ids are their first pool positions).
bool SortedAsPromised(const std::vector<arena::BotRecord>& pool) {
  for (std::size_t i = 1; i < pool.size(); ++i) {
    const double a = pool[i - 1].RatingMu;
    const double b = pool[i].RatingMu;
    const bool tie = a == b || (std::isnan(a) && std::isnan(b));
    if (std::isnan(a) && !std::isnan(b)) {
      return false;
    }
    if (!std::isnan(a) && !std::isnan(b) && a < b) {
      return false;
    }
    if (tie && std::stoul(pool[i - 1].BotID) > std::stoul(pool[i].BotID)) {
      return false;
    }
  }
  return true;
}

// The secret the fuzzer gives the bot with `id`, so that a copy can be checked whole.
std::string SecretOf(const std::string& id) {
  std::string secret = "s";
  secret += id;  // appended rather than "s" + id, which trips a false -Wrestrict in g++ 12 -O3
  return secret;
}

std::map<std::string, std::int64_t> CountByID(const std::vector<arena::BotRecord>& bots) {
  std::map<std::string, std::int64_t> counts;
  for (const arena::BotRecord& bot : bots) {
    ++counts[bot.BotID];
  }
  return counts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(std::span<const std::uint8_t>(data, size));
  std::vector<arena::BotRecord> pool(in.Count(48));
  for (std::size_t i = 0; i < pool.size(); ++i) {
    pool[i].BotID = std::to_string(i);
    pool[i].Secret = SecretOf(pool[i].BotID);
    // Mostly a few distinct ratings, so that ties are common; sometimes any double.
    const auto kind = in.Take<std::uint8_t>();
    pool[i].RatingMu = kind < 192 ? static_cast<double>(kind % 5) : in.Take<double>();
  }
  const std::int64_t n = static_cast<std::int64_t>(in.Take<std::int8_t>()) * 2;  // -256..254
  prng::Generator rng(in.Take<std::uint64_t>());

  const std::map<std::string, std::int64_t> before = CountByID(pool);
  const std::vector<arena::BotRecord> picked = arena::selectDiverse(pool, n, rng);
  const auto m = static_cast<std::int64_t>(pool.size());

  Check(CountByID(pool) == before, "selectDiverse: the pool keeps the same bots");
  Check(SortedAsPromised(pool), "selectDiverse: pool sorted by rating, stable, NaN last");
  const std::int64_t want = m == 0 || n <= 0 ? 0 : n;
  Check(static_cast<std::int64_t>(picked.size()) == want, "selectDiverse: exactly n records");
  for (const arena::BotRecord& bot : picked) {
    Check(bot.Secret == SecretOf(bot.BotID), "selectDiverse: picks are whole copies");
  }
  if (want == 0) {
    return 0;
  }
  const std::map<std::string, std::int64_t> counts = CountByID(picked);
  if (m >= n) {
    // The spread positions floor((i / n) * m) of the sorted pool, each once.
    std::map<std::string, std::int64_t> spread;
    for (std::int64_t i = 0; i < n; ++i) {
      const auto at = static_cast<std::size_t>(
          std::floor(static_cast<double>(i) / static_cast<double>(n) * static_cast<double>(m)));
      ++spread[pool[at].BotID];
    }
    Check(counts == spread, "selectDiverse: picks spread evenly from the strongest");
  } else {
    // Whole permutations of the pool: each bot floor(n/m) or floor(n/m) + 1 times.
    Check(static_cast<std::int64_t>(counts.size()) == m, "selectDiverse: every bot picked");
    for (const auto& [id, count] : counts) {
      Check(count == n / m || count == n / m + 1, "selectDiverse: repeats balanced");
    }
  }
  return 0;
}
