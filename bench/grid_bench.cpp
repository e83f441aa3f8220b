// The niche grid's TryPlace and Get beside a plain std::unordered_map with the same key and
// hash (the grid's former design, floor() bins and all), on an empty grid and with 10^3 to
// 10^6 stored cells; the MAP-Elites loop itself (uniform random candidates into a full grid
// of 10 bins, TryPlace one by one and Add in batches, against the map); and the heap bytes a
// filled niche takes at every count up to 10^6. Each stored-cell benchmark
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
#include "mapelites/grid_storage.hpp"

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

// The MAP-Elites loop: candidates with uniform random behaviours in [0, 1) and uniform
// random fitness, offered to a grid of 10 bins whose 10^4 niches are all filled (fitness
// uniform too), so a candidate improves its niche now and then and the grid drifts upward as
// a run's does. The same candidates, in the same order, into the former design: a
// std::unordered_map keyed by floor() bins.
struct RandomRun {
  std::vector<double> fitness;
  std::vector<double> behaviours;  // four a candidate
  std::vector<std::int64_t> ids;
};

constexpr std::size_t kRunCandidates = std::size_t{1} << 16;

const RandomRun& RandomCandidates() {
  static const RandomRun run = [] {
    RandomRun r;
    r.fitness = bench::UniformDoubles(kRunCandidates, 41);
    r.behaviours = bench::UniformDoubles(4 * kRunCandidates, 42);
    for (std::size_t i = 0; i < kRunCandidates; ++i) {
      r.ids.push_back(static_cast<std::int64_t>(i));
    }
    return r;
  }();
  return run;
}

// Every niche of a grid of 10 bins, each with a uniform random fitness.
mapelites::Grid FullGrid() {
  const std::vector<Descriptors> cells = DistinctCells(10, 10000);
  const std::vector<double> fitness = bench::UniformDoubles(cells.size(), 43);
  mapelites::Grid grid = mapelites::New(10);
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const auto& v = cells[i].v;
    (void)grid.TryPlace(static_cast<std::int64_t>(i), fitness[i], v[0], v[1], v[2], v[3]);
  }
  return grid;
}

Map FullMap() {
  Map map;
  const mapelites::Grid grid = FullGrid();
  for (const auto& [key, cell] : grid.Elites()) {
    map.emplace(key, cell);
  }
  return map;
}

void BM_GridTryPlaceRandom(benchmark::State& state) {
  const RandomRun& run = RandomCandidates();
  mapelites::Grid grid = FullGrid();
  std::size_t k = 0;
  std::int64_t placed = 0;
  for (auto _ : state) {
    const double* v = &run.behaviours[4 * k];
    placed += grid.TryPlace(run.ids[k], run.fitness[k], v[0], v[1], v[2], v[3]).second ? 1 : 0;
    k = (k + 1) % kRunCandidates;
  }
  benchmark::DoNotOptimize(placed);
  state.counters["niches"] = static_cast<double>(grid.Count());
  state.counters["placed_share"] =
      static_cast<double>(placed) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_GridTryPlaceRandom);

void BM_MapTryPlaceRandomBaseline(benchmark::State& state) {
  const RandomRun& run = RandomCandidates();
  Map map = FullMap();
  std::size_t k = 0;
  std::int64_t placed = 0;
  for (auto _ : state) {
    const Descriptors d{{run.behaviours[4 * k], run.behaviours[4 * k + 1],
                         run.behaviours[4 * k + 2], run.behaviours[4 * k + 3]}};
    const Cell candidate{run.ids[k], run.fitness[k], true};
    const auto [it, inserted] = map.try_emplace(BareCell(d, 10), candidate);
    if (!inserted && candidate.Fitness > it->second.Fitness) {
      it->second = candidate;
      ++placed;
    }
    placed += inserted ? 1 : 0;
    k = (k + 1) % kRunCandidates;
  }
  benchmark::DoNotOptimize(placed);
  state.counters["niches"] = static_cast<double>(map.size());
  state.counters["placed_share"] =
      static_cast<double>(placed) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_MapTryPlaceRandomBaseline);

// The same loop over the grid held in its hash table alone (the storage of grids past
// kDenseCells niches): what the dense directory saves.
void BM_GridHashedTryPlaceRandom(benchmark::State& state) {
  const RandomRun& run = RandomCandidates();
  mapelites::Grid grid = FullGrid();
  mapelites::detail::StorageAccess::Use(grid, false);
  std::size_t k = 0;
  std::int64_t placed = 0;
  for (auto _ : state) {
    const double* v = &run.behaviours[4 * k];
    placed += grid.TryPlace(run.ids[k], run.fitness[k], v[0], v[1], v[2], v[3]).second ? 1 : 0;
    k = (k + 1) % kRunCandidates;
  }
  benchmark::DoNotOptimize(placed);
  state.counters["placed_share"] =
      static_cast<double>(placed) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_GridHashedTryPlaceRandom);

// The floor of the loop: the four bins as a bare formula, then the best fitness kept in a
// dense array of the 10^4 niches (no ProgramID, no order of filling, no Placement), the same
// candidates into the same full grid's fitness.
void BM_DenseArrayTryPlaceRandomBaseline(benchmark::State& state) {
  const RandomRun& run = RandomCandidates();
  std::vector<double> best(10000);
  const mapelites::Grid full = FullGrid();
  for (const auto& [key, cell] : full.Elites()) {
    best[static_cast<std::size_t>(((key[0] * 10 + key[1]) * 10 + key[2]) * 10 + key[3])] =
        cell.Fitness;
  }
  std::size_t k = 0;
  std::int64_t placed = 0;
  for (auto _ : state) {
    const Descriptors d{{run.behaviours[4 * k], run.behaviours[4 * k + 1],
                         run.behaviours[4 * k + 2], run.behaviours[4 * k + 3]}};
    const CellKey key = BareCell(d, 10);
    double& elite =
        best[static_cast<std::size_t>(((key[0] * 10 + key[1]) * 10 + key[2]) * 10 + key[3])];
    if (run.fitness[k] > elite) {
      elite = run.fitness[k];
      ++placed;
    }
    k = (k + 1) % kRunCandidates;
  }
  benchmark::DoNotOptimize(placed);
  state.counters["placed_share"] =
      static_cast<double>(placed) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DenseArrayTryPlaceRandomBaseline);

// Where the dense directory stops paying: TryPlace of uniform random candidates into a grid
// of range(0) bins a dimension (10^4 to 9.8 * 10^6 niches) holding about one niche in ten
// (a tenth of its niches' count of uniform random candidates), indexed densely (range(1) = 1) or
// hashed (0). The grid's storage limit, kDenseCells, is set from these rows.
void BM_GridDenseLimit(benchmark::State& state) {
  const std::int64_t size = state.range(0);
  const auto cells = static_cast<std::size_t>(size * size * size * size);
  const std::size_t fill = cells / 10;
  const std::vector<double> fillAt = bench::UniformDoubles(4 * fill, 51);
  const std::vector<double> fillFitness = bench::UniformDoubles(fill, 52);
  mapelites::Grid grid = mapelites::New(size);
  for (std::size_t i = 0; i < fill; ++i) {
    const double* v = &fillAt[4 * i];
    (void)grid.TryPlace(static_cast<std::int64_t>(i), fillFitness[i], v[0], v[1], v[2], v[3]);
  }
  mapelites::detail::StorageAccess::Use(grid, state.range(1) == 1);
  // Candidates of their own, 2^20 of them, so that they reach as many niches as a run's do
  // (the shared stream's 2^16 would keep a large grid's touched niches in the caches).
  constexpr std::size_t kCandidates = std::size_t{1} << 20;
  static const std::vector<double> at = bench::UniformDoubles(4 * kCandidates, 53);
  static const std::vector<double> fitness = bench::UniformDoubles(kCandidates, 54);
  std::size_t k = 0;
  std::int64_t placed = 0;
  for (auto _ : state) {
    const double* v = &at[4 * k];
    placed += grid.TryPlace(static_cast<std::int64_t>(k), fitness[k], v[0], v[1], v[2], v[3]).second
                  ? 1
                  : 0;
    k = (k + 1) % kCandidates;
  }
  benchmark::DoNotOptimize(placed);
  state.counters["niches"] = static_cast<double>(grid.Count());
  state.counters["dense"] = mapelites::detail::StorageAccess::Dense(grid) ? 1.0 : 0.0;
}
BENCHMARK(BM_GridDenseLimit)->ArgsProduct({{10, 20, 32, 40, 56}, {1, 0}});

// Add of the same candidates in batches of range(0); reported per candidate.
void BM_GridAddRandom(benchmark::State& state) {
  const RandomRun& run = RandomCandidates();
  const auto batch = static_cast<std::size_t>(state.range(0));
  mapelites::Grid grid = FullGrid();
  std::size_t first = 0;
  for (auto _ : state) {
    const mapelites::AddResult r = grid.Add(
        std::span(run.ids).subspan(first, batch), std::span(run.fitness).subspan(first, batch),
        std::span(run.behaviours).subspan(4 * first, 4 * batch));
    benchmark::DoNotOptimize(r.Status.data());
    first = (first + batch) % kRunCandidates;
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GridAddRandom)->Arg(100)->Arg(4096)->Arg(16384);

// The heap bytes a grid holds per filled niche, after every TryPlace that fills one, from 1
// to range(0) niches (distinct niches of a grid of 1000 bins): the largest and the last.
// The same for the former design. Each iteration builds both from empty.
void BM_GridBytesPerNiche(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const std::vector<Descriptors> cells = DistinctCells(1000, state.range(0));
  double gridWorst = 0;
  double gridLast = 0;
  double mapWorst = 0;
  double mapLast = 0;
  for (auto _ : state) {
    {
      const bench::HeapCounts before = bench::Heap();
      mapelites::Grid grid = mapelites::New(1000);
      for (std::size_t i = 0; i < count; ++i) {
        Place(grid, cells, i);
        gridLast = static_cast<double>(bench::Heap().LiveBytes - before.LiveBytes) /
                   static_cast<double>(i + 1);
        gridWorst = std::max(gridWorst, gridLast);
      }
    }
    {
      const bench::HeapCounts before = bench::Heap();
      Map map;
      for (std::size_t i = 0; i < count; ++i) {
        Place(map, cells, i, 1000);
        mapLast = static_cast<double>(bench::Heap().LiveBytes - before.LiveBytes) /
                  static_cast<double>(i + 1);
        mapWorst = std::max(mapWorst, mapLast);
      }
    }
  }
  state.counters["grid_worst_bytes_per_niche"] = gridWorst;
  state.counters["grid_bytes_per_niche"] = gridLast;
  state.counters["map_worst_bytes_per_niche"] = mapWorst;
  state.counters["map_bytes_per_niche"] = mapLast;
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GridBytesPerNiche)
    ->Arg(10000)
    ->Arg(1000000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
