// The niche grid's TryPlace and Get beside a plain std::unordered_map with the same key and
// hash, on an empty grid and with 10^3 to 10^6 stored cells. Each stored-cell benchmark
// reports the bytes the container holds per cell. Then Merge of two grids of 10^3 to 10^6
// cells (beside the same fold over plain maps), and Serialize and Parse of such a grid.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bench_util.hpp"
#include "mapelites/grid.hpp"

namespace {

using mapelites::Cell;
using mapelites::CellKey;
using Map = std::unordered_map<CellKey, Cell, mapelites::CellKeyHash>;

// Descriptors that fall in a cell's bins exactly: the middle of each bin.
struct Descriptors {
  std::array<double, 4> v;
};

// `count` distinct cells of a grid of `size` bins, spread over the grid (a stride prime to
// every size used walks the cell numbers), as descriptors, in a shuffled order.
std::vector<Descriptors> DistinctCells(std::int64_t size, std::int64_t count) {
  const std::int64_t cells = size * size * size * size;
  std::vector<Descriptors> out;
  out.reserve(static_cast<std::size_t>(count));
  constexpr std::int64_t kStride = 1'000'003;
  for (std::int64_t c = 0, at = 0; c < count; ++c, at = (at + kStride) % cells) {
    Descriptors d{};
    std::int64_t rest = at;
    for (double& v : d.v) {
      v = (static_cast<double>(rest % size) + 0.5) / static_cast<double>(size);
      rest /= size;
    }
    out.push_back(d);
  }
  prng::Generator rng(9);
  rng.Shuffle(std::span(out));
  return out;
}

// The bins as a bare inline formula (what the baseline map is keyed by).
CellKey BareCell(const Descriptors& d, std::int64_t size) {
  CellKey key{};
  for (std::size_t k = 0; k < 4; ++k) {
    key[k] = static_cast<std::int64_t>(
        std::min(std::floor(d.v[k] * static_cast<double>(size)), static_cast<double>(size - 1)));
  }
  return key;
}

// A grid and a map holding the same `count` cells (fitness 1), with the bytes each holds
// per cell. Built once per (size, count) and shared by the benchmarks that only read.
struct Filled {
  std::vector<Descriptors> cells;
  mapelites::Grid grid = mapelites::New(1);
  Map map;
  double gridBytesPerCell = 0;
  double mapBytesPerCell = 0;
};

void Place(mapelites::Grid& grid, const std::vector<Descriptors>& cells, std::size_t i) {
  const auto& v = cells[i].v;
  (void)grid.TryPlace(static_cast<std::int64_t>(i), 1.0, v[0], v[1], v[2], v[3]);
}

void Place(Map& map, const std::vector<Descriptors>& cells, std::size_t i, std::int64_t size) {
  map.try_emplace(BareCell(cells[i], size), Cell{static_cast<std::int64_t>(i), 1.0, true});
}

// The heap bytes per cell that `fill` makes the container it returns hold.
template <class Fill>
double BytesPerCell(std::size_t count, Fill fill) {
  const bench::HeapCounts before = bench::Heap();
  const auto container = fill();
  return static_cast<double>(bench::Heap().LiveBytes - before.LiveBytes) /
         static_cast<double>(count);
}

Filled& FilledWith(std::int64_t size, std::int64_t count) {
  static std::map<std::pair<std::int64_t, std::int64_t>, std::unique_ptr<Filled>> cache;
  auto& slot = cache[{size, count}];
  if (!slot) {
    slot = std::make_unique<Filled>();
    Filled& f = *slot;
    f.cells = DistinctCells(size, count);
    const std::size_t n = f.cells.size();
    f.gridBytesPerCell = BytesPerCell(n, [&] {
      mapelites::Grid grid = mapelites::New(size);
      for (std::size_t i = 0; i < n; ++i) {
        Place(grid, f.cells, i);
      }
      return grid;
    });
    f.mapBytesPerCell = BytesPerCell(n, [&] {
      Map map;
      for (std::size_t i = 0; i < n; ++i) {
        Place(map, f.cells, i, size);
      }
      return map;
    });
    // The kept containers take their cells in turn, a grid node then a map node, so that
    // neither gets the better-placed memory.
    f.grid = mapelites::New(size);
    for (std::size_t i = 0; i < n; ++i) {
      Place(f.grid, f.cells, i);
      Place(f.map, f.cells, i, size);
    }
  }
  return *slot;
}

// (size, stored cells): size 10 up to all of its 10^4 cells, size 1000 up to 10^6.
void StoredSizes(benchmark::internal::Benchmark* b) {
  for (const auto& [size, count] : std::vector<std::pair<std::int64_t, std::int64_t>>{
           {10, 1000}, {10, 10000}, {1000, 1000}, {1000, 10000}, {1000, 100000}, {1000, 1000000}}) {
    b->Args({size, count});
  }
  b->Complexity(benchmark::o1);
}

// TryPlace on stored cells with a lower fitness: one lookup each, nothing placed.
void BM_GridTryPlace(benchmark::State& state) {
  Filled& filled = FilledWith(state.range(0), state.range(1));
  mapelites::Grid& grid = filled.grid;  // fitness 0.5 never places: the cells stay as built
  std::size_t k = 0;
  const bench::HeapCounts before = bench::Heap();
  for (auto _ : state) {
    const auto& v = filled.cells[k].v;
    benchmark::DoNotOptimize(grid.TryPlace(7, 0.5, v[0], v[1], v[2], v[3]));
    k = k + 1 == filled.cells.size() ? 0 : k + 1;
  }
  bench::ReportAllocations(state, before);
  state.counters["bytes_per_cell"] = filled.gridBytesPerCell;
  state.SetComplexityN(state.range(1));
}
BENCHMARK(BM_GridTryPlace)->Apply(StoredSizes);

void BM_MapTryPlaceBaseline(benchmark::State& state) {
  Filled& filled = FilledWith(state.range(0), state.range(1));
  Map& map = filled.map;  // fitness 0.5 never replaces: the cells stay as built
  const std::int64_t size = state.range(0);
  std::size_t k = 0;
  for (auto _ : state) {
    const Cell candidate{7, 0.5, true};
    const auto [it, inserted] = map.try_emplace(BareCell(filled.cells[k], size), candidate);
    if (!inserted && candidate.Fitness > it->second.Fitness) {
      it->second = candidate;
    }
    benchmark::DoNotOptimize(it);
    k = k + 1 == filled.cells.size() ? 0 : k + 1;
  }
  state.counters["bytes_per_cell"] = filled.mapBytesPerCell;
  state.SetComplexityN(state.range(1));
}
BENCHMARK(BM_MapTryPlaceBaseline)->Apply(StoredSizes);

void BM_GridGet(benchmark::State& state) {
  const Filled& filled = FilledWith(state.range(0), state.range(1));
  std::vector<CellKey> keys;
  for (const Descriptors& d : filled.cells) {
    keys.push_back(filled.grid.BehaviorToCell(d.v[0], d.v[1], d.v[2], d.v[3]));
  }
  std::size_t k = 0;
  const bench::HeapCounts before = bench::Heap();
  for (auto _ : state) {
    const CellKey& key = keys[k];
    benchmark::DoNotOptimize(filled.grid.Get(key[0], key[1], key[2], key[3]));
    k = k + 1 == keys.size() ? 0 : k + 1;
  }
  bench::ReportAllocations(state, before);
  state.counters["bytes_per_cell"] = filled.gridBytesPerCell;
  state.SetComplexityN(state.range(1));
}
BENCHMARK(BM_GridGet)->Apply(StoredSizes);

void BM_MapGetBaseline(benchmark::State& state) {
  const Filled& filled = FilledWith(state.range(0), state.range(1));
  std::vector<CellKey> keys;
  for (const Descriptors& d : filled.cells) {
    keys.push_back(BareCell(d, state.range(0)));
  }
  std::size_t k = 0;
  for (auto _ : state) {
    const auto it = filled.map.find(keys[k]);
    benchmark::DoNotOptimize(it == filled.map.end() ? Cell{} : it->second);
    k = k + 1 == keys.size() ? 0 : k + 1;
  }
  state.counters["bytes_per_cell"] = filled.mapBytesPerCell;
  state.SetComplexityN(state.range(1));
}
BENCHMARK(BM_MapGetBaseline)->Apply(StoredSizes);

// On an empty grid: Get misses; TryPlace inserts a new cell each time (the grid is emptied,
// untimed, every kBatch insertions).
constexpr std::int64_t kBatch = 4096;

void BM_GridGetEmpty(benchmark::State& state) {
  const mapelites::Grid grid = mapelites::New(1000);
  std::int64_t k = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(grid.Get(k & 1023, 3, 5, 7));
    ++k;
  }
}
BENCHMARK(BM_GridGetEmpty);

void BM_MapGetEmptyBaseline(benchmark::State& state) {
  const Map map;
  std::int64_t k = 0;
  for (auto _ : state) {
    const auto it = map.find(CellKey{k & 1023, 3, 5, 7});
    benchmark::DoNotOptimize(it == map.end() ? Cell{} : it->second);
    ++k;
  }
}
BENCHMARK(BM_MapGetEmptyBaseline);

void BM_GridTryPlaceEmpty(benchmark::State& state) {
  const std::vector<Descriptors> cells = DistinctCells(1000, kBatch);
  mapelites::Grid grid = mapelites::New(1000);
  std::size_t k = 0;
  for (auto _ : state) {
    const auto& v = cells[k].v;
    benchmark::DoNotOptimize(grid.TryPlace(7, 0.5, v[0], v[1], v[2], v[3]));
    if (++k == cells.size()) {
      state.PauseTiming();
      grid = mapelites::New(1000);
      k = 0;
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_GridTryPlaceEmpty);

void BM_MapTryPlaceEmptyBaseline(benchmark::State& state) {
  const std::vector<Descriptors> cells = DistinctCells(1000, kBatch);
  Map map;
  std::size_t k = 0;
  for (auto _ : state) {
    const Cell candidate{7, 0.5, true};
    const auto [it, inserted] = map.try_emplace(BareCell(cells[k], 1000), candidate);
    if (!inserted && candidate.Fitness > it->second.Fitness) {
      it->second = candidate;
    }
    benchmark::DoNotOptimize(it);
    if (++k == cells.size()) {
      state.PauseTiming();
      map = Map();
      k = 0;
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_MapTryPlaceEmptyBaseline);

// Two grids of `count` cells each (size 1000) that share half their niches: `into` holds
// cells 0..count-1 of DistinctCells, `from` cells count/2..3count/2-1. Of the shared niches,
// every other one is fitter in `from` and replaces its elite; the rest tie and stay (the
// lower ProgramID is `into`'s). The same cells in plain maps, and `into`'s byte form.
struct MergePair {
  mapelites::Grid into = mapelites::New(1);
  mapelites::Grid from = mapelites::New(1);
  Map intoMap;
  Map fromMap;
  std::string bytes;
};

MergePair& MergePairOf(std::int64_t count) {
  static std::map<std::int64_t, std::unique_ptr<MergePair>> cache;
  auto& slot = cache[count];
  if (!slot) {
    slot = std::make_unique<MergePair>();
    MergePair& p = *slot;
    constexpr std::int64_t kSize = 1000;
    const std::vector<Descriptors> cells = DistinctCells(kSize, count + count / 2);
    const auto fill = [&cells](mapelites::Grid& grid, Map& map, std::int64_t first,
                               std::int64_t last) {
      for (std::int64_t i = first; i < last; ++i) {
        const auto& v = cells[static_cast<std::size_t>(i)].v;
        const double fitness = first == 0 ? 1.0 : 1.0 + static_cast<double>(i % 2);
        (void)grid.TryPlace(first + i, fitness, v[0], v[1], v[2], v[3]);
        map.try_emplace(BareCell(cells[static_cast<std::size_t>(i)], kSize),
                        Cell{first + i, fitness, true});
      }
    };
    p.into = mapelites::New(kSize);
    p.from = mapelites::New(kSize);
    fill(p.into, p.intoMap, 0, count);
    fill(p.from, p.fromMap, count / 2, count + count / 2);
    p.bytes = mapelites::Serialize(p.into);
  }
  return *slot;
}

void MergeSizes(benchmark::internal::Benchmark* b) {
  for (const std::int64_t count : {1000, 10000, 100000, 1000000}) {
    b->Arg(count);
  }
  b->Complexity(benchmark::oN);
}

// Merge of `from` into a fresh copy of `into` (the copy untimed): one lookup per cell of
// `from`, an insertion for each of the half that is new.
void BM_GridMerge(benchmark::State& state) {
  const MergePair& p = MergePairOf(state.range(0));
  mapelites::Grid into = mapelites::New(1);
  for (auto _ : state) {
    state.PauseTiming();
    into = p.into;
    state.ResumeTiming();
    benchmark::DoNotOptimize(into.Merge(p.from));
  }
  state.SetItemsProcessed(state.iterations() * p.from.Count());
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_GridMerge)->Apply(MergeSizes);

// The same fold over plain maps, keeping the strictly fitter cell.
void BM_MapMergeBaseline(benchmark::State& state) {
  const MergePair& p = MergePairOf(state.range(0));
  Map into;
  for (auto _ : state) {
    state.PauseTiming();
    into = p.intoMap;
    state.ResumeTiming();
    for (const auto& [key, cell] : p.fromMap) {
      const auto [it, inserted] = into.try_emplace(key, cell);
      if (!inserted && cell.Fitness > it->second.Fitness) {
        it->second = cell;
      }
    }
    benchmark::DoNotOptimize(into.size());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(p.fromMap.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_MapMergeBaseline)->Apply(MergeSizes);

// Serialize of a grid of `count` cells: the sort of its cells and the writing of the bytes.
void BM_GridSerialize(benchmark::State& state) {
  const MergePair& p = MergePairOf(state.range(0));
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string out = mapelites::Serialize(p.into);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * p.into.Count());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
  state.counters["bytes_per_cell"] =
      static_cast<double>(bytes) / static_cast<double>(p.into.Count());
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_GridSerialize)->Apply(MergeSizes);

// Parse of those bytes, the freeing of the grid it builds included.
void BM_GridParse(benchmark::State& state) {
  const MergePair& p = MergePairOf(state.range(0));
  for (auto _ : state) {
    const mapelites::ParseResult r = mapelites::Parse(p.bytes);
    benchmark::DoNotOptimize(r.grid->Count());
  }
  state.SetItemsProcessed(state.iterations() * p.into.Count());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(p.bytes.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_GridParse)->Apply(MergeSizes);

}  // namespace
