// The win rate, both Nash computations and the gate, each beside its bare baseline.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "arena/gate.hpp"
#include "arena/psro.hpp"
#include "arena/winrate.hpp"
#include "bench_util.hpp"
#include "mapelites/grid.hpp"

namespace {

// Totals from 10 to 10^9: the cost must not depend on them.
void WinRateTotals(benchmark::internal::Benchmark* b) {
  for (const std::int64_t total : {10, 1000, 100000, 10000000, 1000000000}) {
    b->Arg(total);
  }
  b->Complexity(benchmark::o1);
}

// WinRate over wins 0..total in turn.
void BM_WinRate(benchmark::State& state) {
  std::int64_t wins = 0;
  const bench::HeapCounts before = bench::Heap();
  std::int64_t total = state.range(0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(total);  // as in the baseline: nothing may be hoisted
    benchmark::DoNotOptimize(arena::WinRate(wins, total));
    wins = wins == total ? 0 : wins + 1;
  }
  bench::ReportAllocations(state, before);
  state.SetComplexityN(total);
}
BENCHMARK(BM_WinRate)->Apply(WinRateTotals);

// The baseline: the bare Wilson formula, inline, on the same counts.
void BM_WinRateBaseline(benchmark::State& state) {
  std::int64_t total = state.range(0);
  std::int64_t wins = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(total);  // the formula is recomputed in full, as WinRate does
    const auto n = static_cast<double>(total);
    const double p = static_cast<double>(wins) / n;
    const double z2 = 3.8416;
    const double d = z2 / n + 1;
    const double center = (z2 / (n + n) + p) / d;
    const double margin = 1.96 * std::sqrt(z2 / (n * (4 * n)) + ((1 - p) * p) / n) / d;
    benchmark::DoNotOptimize(std::max(0.0, center - margin));
    benchmark::DoNotOptimize(std::min(1.0, center + margin));
    benchmark::DoNotOptimize(p);
    wins = wins == total ? 0 : wins + 1;
  }
  state.SetComplexityN(total);
}
BENCHMARK(BM_WinRateBaseline)->Apply(WinRateTotals);

// Pairs for the batch: totals from 1 to 1000 with about half won, and one pair in 16 neutral
// (no games, or more won than played), as a trainer's arrays hold them.
struct Pairs {
  std::vector<std::int64_t> wins, totals;
  std::vector<double> rate, lower, upper;
  explicit Pairs(std::size_t n) : wins(n), totals(n), rate(n), lower(n), upper(n) {
    std::uint64_t x = 88172645463325252ULL;
    for (std::size_t i = 0; i < n; ++i) {
      x ^= x << 13U;
      x ^= x >> 7U;
      x ^= x << 17U;
      totals[i] = static_cast<std::int64_t>(x % 1000) + (i % 16 == 0 ? -1000 : 1);
      wins[i] = static_cast<std::int64_t>((x >> 20U) % 1001) / 2;
    }
  }
};

void BatchSizes(benchmark::internal::Benchmark* b) { b->Arg(1000)->Arg(1000000); }

// WinRates over n pairs into arrays of the caller's.
void BM_WinRates(benchmark::State& state) {
  Pairs p(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(arena::WinRates(p.wins, p.totals, p.rate, p.lower, p.upper));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WinRates)->Apply(BatchSizes);

// The baseline: a loop of WinRate over the same pairs, into the same arrays.
void BM_WinRateLoop(benchmark::State& state) {
  Pairs p(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    for (std::size_t i = 0; i < p.wins.size(); ++i) {
      const arena::WinRateResult r = arena::WinRate(p.wins[i], p.totals[i]);
      p.rate[i] = r.Rate;
      p.lower[i] = r.Lower;
      p.upper[i] = r.Upper;
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WinRateLoop)->Apply(BatchSizes);

void BM_ComputeNash(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::vector<double> rates = bench::UniformDoubles(n, 1);
  const bench::HeapCounts before = bench::Heap();
  for (auto _ : state) {
    benchmark::DoNotOptimize(arena::ComputeNash(rates));
  }
  bench::ReportAllocations(state, before);
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ComputeNash)
    ->Arg(3)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Complexity(benchmark::oN);

// Lengths x iterations; the complexity is fitted against iterations * (length - 1), the
// number of comparisons.
void FictitiousPlayArgs(benchmark::internal::Benchmark* b) {
  for (const std::int64_t length : {3, 10, 100, 1000}) {
    for (const std::int64_t iterations : {10, 100, 1000, 10000}) {
      b->Args({length, iterations});
    }
  }
  b->Complexity(benchmark::oN);
}

void BM_FictitiousPlayNash(benchmark::State& state) {
  const auto length = static_cast<std::size_t>(state.range(0));
  const std::int64_t iterations = state.range(1);
  const std::vector<double> rates = bench::UniformDoubles(length, 2);
  const bench::HeapCounts before = bench::Heap();
  for (auto _ : state) {
    benchmark::DoNotOptimize(arena::FictitiousPlayNash(rates, iterations));
  }
  bench::ReportAllocations(state, before);
  state.SetComplexityN(iterations * (state.range(0) - 1));
}
BENCHMARK(BM_FictitiousPlayNash)->Apply(FictitiousPlayArgs);

// The baseline: a bare loop that finds the first minimum of the same list, every round.
void BM_FirstMinimumBaseline(benchmark::State& state) {
  const auto length = static_cast<std::size_t>(state.range(0));
  const std::int64_t iterations = state.range(1);
  const std::vector<double> rates = bench::UniformDoubles(length, 2);
  for (auto _ : state) {
    for (std::int64_t round = 0; round < iterations; ++round) {
      std::size_t best = 0;
      double lowest = rates[0];
      for (std::size_t i = 1; i < length; ++i) {
        if (rates[i] < lowest) {
          best = i;
          lowest = rates[i];
        }
      }
      benchmark::DoNotOptimize(best);  // its memory clobber keeps the search in the round loop
    }
  }
  state.SetComplexityN(iterations * (state.range(0) - 1));
}
BENCHMARK(BM_FirstMinimumBaseline)->Apply(FictitiousPlayArgs);

// The gate on series with 3 to 3000 opponents, against a grid of 1000 cells that fills as
// candidates take their niches.
void BM_GateEvaluate(benchmark::State& state) {
  const auto opponents = static_cast<std::size_t>(state.range(0));
  mapelites::Grid grid = mapelites::New(10);
  arena::Gate gate = arena::NewGate(arena::GateConfig{0.4, 0.3}, grid);
  arena::Result series;
  series.Wins = 70;
  series.Losses = 25;
  series.Draws = 5;
  series.WinRateVec = bench::UniformDoubles(opponents, 3);
  constexpr std::size_t kCandidates = 1024;
  const std::vector<double> behaviour = bench::UniformDoubles(4 * kCandidates, 4);
  const std::vector<double> fitness = bench::UniformDoubles(kCandidates, 5);
  std::size_t k = 0;
  const bench::HeapCounts before = bench::Heap();
  for (auto _ : state) {
    benchmark::DoNotOptimize(gate.Evaluate(series, static_cast<std::int64_t>(k), fitness[k],
                                           std::span<const double>(behaviour).subspan(4 * k, 4)));
    k = (k + 1) % kCandidates;
  }
  bench::ReportAllocations(state, before);
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_GateEvaluate)->Arg(3)->Arg(30)->Arg(300)->Arg(3000)->Complexity(benchmark::oN);

}  // namespace
