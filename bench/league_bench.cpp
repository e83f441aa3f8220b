// The league: the zero-sum solver on random population games (the meta-games a league
// solves) and on random m x n games, and the payoff table's batch record, intervals and
// meta-game Nash at 1000 players. The comparison with scipy's HiGHS is bench/league_bench.py.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench_util.hpp"
#include "league/payoff_table.hpp"
#include "league/zero_sum.hpp"

namespace {

// rate - rateᵀ for random rates in [0, 1): a population game of n players.
std::vector<double> PopulationGame(std::int64_t n, std::uint64_t seed) {
  const auto size = static_cast<std::size_t>(n);
  const std::vector<double> rate = bench::UniformDoubles(size * size, seed);
  std::vector<double> game(size * size);
  for (std::size_t i = 0; i < size; ++i) {
    for (std::size_t j = 0; j < size; ++j) {
      game[i * size + j] = rate[i * size + j] - rate[j * size + i];
    }
  }
  return game;
}

// The timed loop: `solve` once an iteration; the last gap becomes a counter.
template <class Solve>
void TimeSolve(benchmark::State& state, Solve solve) {
  double gap = 0;
  for (auto _ : state) {
    const league::ZeroSumResult r = solve();
    gap = r.Gap;
    benchmark::DoNotOptimize(r.Value);
  }
  state.counters["gap"] = gap;
}

void BM_SolveZeroSumPopulation(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  const std::vector<double> game = PopulationGame(n, 5);
  TimeSolve(state, [&] { return league::SolveZeroSum(game, n, n); });
}
BENCHMARK(BM_SolveZeroSumPopulation)
    ->Arg(10)
    ->Arg(100)
    ->Arg(300)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond);

void BM_SolveZeroSumRandom(benchmark::State& state) {
  const std::int64_t m = state.range(0);
  const std::int64_t n = state.range(1);
  std::vector<double> game =
      bench::UniformDoubles(static_cast<std::size_t>(m * n), static_cast<std::uint64_t>(m + n));
  for (double& v : game) {
    v = 2 * v - 1;
  }
  TimeSolve(state, [&] { return league::SolveZeroSum(game, m, n); });
}
BENCHMARK(BM_SolveZeroSumRandom)
    ->Args({50, 200})
    ->Args({200, 50})
    ->Args({300, 300})
    ->Args({1000, 1000})
    ->Unit(benchmark::kMillisecond);

constexpr std::int64_t kPlayers = 1000;

// Every pair of kPlayers once, as record_many's five arrays, with counts from `seed`.
struct Batch {
  std::vector<std::int64_t> i, j, wins, losses, draws;
};
Batch EveryPair(std::uint64_t seed) {
  prng::Generator rng(seed);
  Batch b;
  for (std::int64_t i = 0; i < kPlayers; ++i) {
    for (std::int64_t j = i + 1; j < kPlayers; ++j) {
      b.i.push_back(i);
      b.j.push_back(j);
      b.wins.push_back(static_cast<std::int64_t>(rng.Below(20)));
      b.losses.push_back(static_cast<std::int64_t>(rng.Below(20)));
      b.draws.push_back(static_cast<std::int64_t>(rng.Below(3)));
    }
  }
  return b;
}

league::PayoffTable PlayedTable() {
  league::PayoffTable t(kPlayers);
  const Batch b = EveryPair(9);
  (void)t.RecordMany(b.i, b.j, b.wins, b.losses, b.draws);
  return t;
}

void BM_PayoffTableRecordMany(benchmark::State& state) {
  const Batch b = EveryPair(9);
  league::PayoffTable t(kPlayers);
  for (auto _ : state) {
    benchmark::DoNotOptimize(t.RecordMany(b.i, b.j, b.wins, b.losses, b.draws).Code);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(b.i.size()));
}
BENCHMARK(BM_PayoffTableRecordMany)->Unit(benchmark::kMillisecond);

void BM_PayoffTableWinRates(benchmark::State& state) {
  const league::PayoffTable t = PlayedTable();
  for (auto _ : state) {
    benchmark::DoNotOptimize(t.WinRates().Rate.data());
  }
}
BENCHMARK(BM_PayoffTableWinRates)->Unit(benchmark::kMillisecond);

// The meta-game's equilibrium: the maximum-entropy one (any:0) and the simplex's (any:1).
void BM_PayoffTableMetaNash(benchmark::State& state) {
  const league::PayoffTable t = PlayedTable();
  const league::NashMethod method =
      state.range(0) == 0 ? league::NashMethod::MaxEntropy : league::NashMethod::Any;
  double gap = 0;
  for (auto _ : state) {
    const league::MetaNashResult r = t.MetaNash(method, league::Draws::Half);
    gap = r.Gap;
    benchmark::DoNotOptimize(r.Mix.data());
  }
  state.counters["gap"] = gap;
}
BENCHMARK(BM_PayoffTableMetaNash)->ArgName("any")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
