// Helpers the benchmark files share: allocation counters per operation and seeded inputs.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "alloc_counter.hpp"
#include "prng/generator.hpp"

namespace bench {

// Reports the heap allocations per iteration of the timed loop since `before`.
inline void ReportAllocations(benchmark::State& state, const HeapCounts& before) {
  const HeapCounts after = Heap();
  state.counters["allocs_per_op"] =
      benchmark::Counter(static_cast<double>(after.Allocations - before.Allocations) /
                         static_cast<double>(state.iterations()));
}

// `n` doubles uniform in [0, 1), the same for the same seed.
inline std::vector<double> UniformDoubles(std::size_t n, std::uint64_t seed) {
  prng::Generator rng(seed);
  std::vector<double> out(n);
  for (double& v : out) {
    v = static_cast<double>(rng.Next() >> 11U) * 0x1p-53;
  }
  return out;
}

}  // namespace bench
