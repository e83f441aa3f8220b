// The opponent selector on pools of 10^2 to 10^6 bots, in both branches, beside std::sort
// of the bare (rating, index) pairs of the same pool.
#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "arena/arena.hpp"
#include "bench_util.hpp"

namespace {

// A pool of `m` bots with distinct random ratings, in random order; realistic string sizes
// (the endpoint and the secret outgrow the short-string buffer).
std::vector<arena::BotRecord> Pool(std::int64_t m) {
  const std::vector<double> ratings = bench::UniformDoubles(static_cast<std::size_t>(m), 11);
  std::vector<arena::BotRecord> pool(static_cast<std::size_t>(m));
  for (std::size_t i = 0; i < pool.size(); ++i) {
    const std::string id = std::to_string(i);
    pool[i] = arena::BotRecord{"bot-" + id, "Bot " + id, "http://bots.internal:8080/bot-" + id,
                               "secret-" + id + "-0123456789", 1500 + 400 * ratings[i]};
  }
  return pool;
}

void PoolSizes(benchmark::internal::Benchmark* b) {
  for (const std::int64_t m : {100, 1000, 10000, 100000, 1000000}) {
    b->Arg(m);
  }
  b->Complexity(benchmark::oNLogN)->Unit(benchmark::kMicrosecond);
}

// Each iteration starts from the same shuffled pool (restored untimed, as selectDiverse
// reorders it in place). `pick` gives n for a pool of m.
template <class Pick>
void RunSelect(benchmark::State& state, Pick pick) {
  const std::int64_t m = state.range(0);
  const std::vector<arena::BotRecord> shuffled = Pool(m);
  std::vector<arena::BotRecord> pool;
  prng::Generator rng(42);
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    pool = shuffled;
    const bench::HeapCounts before = bench::Heap();
    state.ResumeTiming();
    benchmark::DoNotOptimize(arena::selectDiverse(pool, pick(m), rng));
    state.PauseTiming();
    allocations += bench::Heap().Allocations - before.Allocations;
    state.ResumeTiming();
  }
  state.counters["allocs_per_op"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations());
  state.SetComplexityN(m);
}

// The pool holds more than n: 10 spread picks.
void BM_SelectDiverseSpread(benchmark::State& state) {
  RunSelect(state, [](std::int64_t) { return std::int64_t{10}; });
}
BENCHMARK(BM_SelectDiverseSpread)->Apply(PoolSizes);

// The pool holds fewer than n: one and a half rounds of permutations.
void BM_SelectDiverseRepeat(benchmark::State& state) {
  RunSelect(state, [](std::int64_t m) { return m + m / 2; });
}
BENCHMARK(BM_SelectDiverseRepeat)->Apply(PoolSizes);

// The baseline: std::sort of the bare (rating, index) pairs, highest rating first.
void BM_SortPairsBaseline(benchmark::State& state) {
  const std::int64_t m = state.range(0);
  const std::vector<arena::BotRecord> shuffled = Pool(m);
  std::vector<std::pair<double, std::size_t>> master;
  for (std::size_t i = 0; i < shuffled.size(); ++i) {
    master.emplace_back(shuffled[i].RatingMu, i);
  }
  std::vector<std::pair<double, std::size_t>> pairs;
  for (auto _ : state) {
    state.PauseTiming();
    pairs = master;
    state.ResumeTiming();
    std::sort(pairs.begin(), pairs.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    benchmark::DoNotOptimize(pairs.data());
  }
  state.SetComplexityN(m);
}
BENCHMARK(BM_SortPairsBaseline)->Apply(PoolSizes);

}  // namespace
