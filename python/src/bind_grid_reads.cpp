// The calls of qelt.Grid that read the archive: its figures, its best elite, draws from it,
// the elites of behavior rows or niches, the bins of a behavior, every elite, the heat map.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bind_grid.hpp"
#include "convert.hpp"
#include "interrupt.hpp"
#include "mapelites/grid.hpp"
#include "mapelites/heatmap.hpp"
#include "prng/generator.hpp"
#include "values.hpp"

namespace qelt_python {
namespace {

using mapelites::Cell;
using mapelites::Grid;

constexpr const char* kHeatmapArrayDoc =
    R"(The archive over descriptors `x` and `y` (0 aggression, 1 economy, 2 exploration,
3 formation): a new float64 array of shape (bins[y], bins[x]) whose [y_bin, x_bin] is the
highest fitness among the elites that stats() counts (inside the box, fitness a number) with
those two bins, the other two dimensions folded; NaN where there is none. ValueError for a
dimension outside 0..3, x == y, or more than 4096 bins a side.
Cost: one step per filled niche plus the array.)";

constexpr const char* kBehaviorToCellDoc =
    R"(The cell of four descriptors: each one's bin. A value v falls in bin floor(v * size), capped
at size - 1, with no lower cap: a value from 1 up (+inf included) is in bin size - 1, a value
below 0 in a negative bin, and a value so far below 0 that the bin would lie below the int64
range (-inf included) in bin -2**63. A NaN falls in bin `size`, which no number reaches. A
boxed grid's bins follow its box (see Grid()): clipped values in the edge bins, and
ValueError naming the dimension for a value it refuses.)";

constexpr const char* kGetDoc =
    R"(The elite stored at (x, y, z, w), a copy, or None when the niche is empty.)";

constexpr const char* kElitesDoc =
    R"(The filled niches as (key, cell) pairs, key the niche's four bins, sorted by key
(lexicographically). A snapshot: placing more candidates does not change it.)";

constexpr const char* kToArraysDoc =
    R"(The archive as arrays, in the order of elites() (sorted by key): keys of shape (K, 4) int64,
program ids of shape (K,) int64 and fitness of shape (K,) float64, K = len(grid).)";

// (keys (K, 4) int64, program ids (K,) int64, fitness (K,) float64) of `elites`.
py::object EliteArrays(const py::object& type,
                       const std::vector<std::pair<mapelites::CellKey, Cell>>& elites) {
  // `keys` is C-contiguous of shape (k, 4), so row i starts at keyOut + 4*i. For example, i = 2
  // fills offsets 8 to 11.
  const auto k = static_cast<py::ssize_t>(elites.size());
  py::array_t<std::int64_t> keys({k, py::ssize_t{4}});
  py::array_t<std::int64_t> ids(k);
  py::array_t<double> fitness(k);
  // The pointers once: mutable_data() checks the array's flags on every call.
  std::int64_t* keyOut = keys.mutable_data();
  std::int64_t* idOut = ids.mutable_data();
  double* fitnessOut = fitness.mutable_data();
  for (py::ssize_t i = 0; i < k; ++i) {
    const auto& [key, cell] = elites[static_cast<std::size_t>(i)];
    std::copy(key.begin(), key.end(), keyOut + 4 * i);
    idOut[i] = cell.ProgramID;
    fitnessOut[i] = cell.Fitness;
  }
  // `type` is the result class handed to DefReads. It receives the three arrays positionally, in
  // the order keys, ids, fitness.
  return type(keys, ids, fitness);
}

constexpr const char* kStatsDoc =
    R"(The archive's progress figures (see ArchiveStats). Equal grids give the same figures bit for
bit, whatever order they were built in. One pass over the niches.)";

constexpr const char* kBestEliteDoc =
    R"(The elite, among those stats() counts (inside the box, fitness a number), with the highest
fitness (-0.0 and 0.0 equal), the lower program id among equal fitness, then the lower key;
None when there is none. One pass over the niches.)";

constexpr const char* kSampleElitesDoc =
    R"(`n` elites drawn uniformly with replacement from the elites that stats() counts (inside the
box, fitness a number): draw i is the elite at position rng.below(stats().num_elites) of
those in key-sorted order (that of elites() and to_arrays()), so equal grids and equal
generators give the same draws whatever order the grids were built in (`rng` is a
qelt.Generator, whose state advances, or an int seed). Returns keys (n, 4)
int64, program ids (n,) int64 and fitness (n,) float64. Raises ValueError for n < 0 and for
n > 0 on a grid without such elites (the generator is then untouched); n = 0 gives empty
arrays. Costs a sort of the niches, then a draw each. Ctrl-C raises KeyboardInterrupt with
the generator untouched.)";

constexpr const char* kGetManyDoc =
    R"(The elite of each row of `behaviors` (N, 4): found (N,) bool, program ids (N,) int64 and
fitness (N,) float64, the zero cell (0, 0.0) where the row's niche is empty. Raises
ValueError for another shape and TypeError for an array of the wrong kind.)";

}  // namespace

// The calls that read the archive: its figures, its best elite, draws from it, the elites of
// behavior rows or niches, the bins of a behavior, every elite, the heat map.
void DefReads(py::class_<Grid>& grid, const py::object& eliteArrays, const py::object& cellArrays,
              const py::object& elite) {
  grid.def(
          "stats",
          [](const Grid& g, py::handle offset) {
            // `qd_offset` is converted to a double, and an error names it. Stats receives it as
            // given.
            return g.Stats(ToDouble(offset, "stats(): qd_offset"));
          },
          py::arg("qd_offset") = 0.0, kStatsDoc)
      .def(
          "best_elite",
          [elite](const Grid& g) -> py::object {
            // BestElite gives an empty optional when no elite is counted, and that becomes None.
            // Otherwise the key becomes a tuple for the `elite` type.
            const auto best = g.BestElite();
            if (!best) {
              return py::none();
            }
            return elite(KeyTuple(best->first), best->second);
          },
          kBestEliteDoc)
      .def(
          "sample_elites",
          [eliteArrays](const Grid& g, py::handle n, py::handle rng) {
            const std::int64_t draws = ToInt64(n, "sample_elites(): n");
            std::optional<prng::Generator> seeded;
            // ToGenerator returns either the caller's Generator, whose state then advances, or one
            // built from an int seed into `seeded`. That is why `seeded` must stay in this scope
            // for as long as `generator` is used.
            prng::Generator& generator = ToGenerator(rng, "sample_elites(): rng", seeded);
            // The three arrays: a key of 32 bytes, an id and a fitness a draw.
            constexpr std::uint64_t kBytesPerDraw = 48;
            // A negative n is clamped to 0 so the memory check passes. The negative case then
            // reaches SampleElites, which supplies its message. For example, n = -1 is checked as
            // 0 draws and then raises ValueError.
            RequireMemory("sample_elites(): n",
                          static_cast<std::uint64_t>(std::max<std::int64_t>(draws, 0)),
                          kBytesPerDraw);
            // SampleElites is called here only for its error text. The arrays below are never
            // built with a negative size.
            if (draws < 0) {
              throw py::value_error("sample_elites(): " + g.SampleElites(draws, generator).Error);
            }
            // Drawn straight into the arrays Python gets.
            const py::ssize_t k = draws;
            py::array_t<std::int64_t> keys({k, py::ssize_t{4}});
            py::array_t<std::int64_t> ids(k);
            py::array_t<double> fitness(k);
            Poller poll;
            // The draws are written straight into the numpy buffers. The key span holds 4k values,
            // one row of four per draw.
            const mapelites::BatchOutcome r = g.SampleElitesInto(
                generator, {keys.mutable_data(), static_cast<std::size_t>(4 * k)},
                {ids.mutable_data(), static_cast<std::size_t>(k)},
                {fitness.mutable_data(), static_cast<std::size_t>(k)}, poll.StopWithGil());
            // An interrupt is raised before the refusal check, so Ctrl-C takes precedence. A
            // refusal here is, for example, n > 0 on a grid with no counted elites.
            poll.RaiseIfStopped();  // stopped: the generator is untouched
            if (r.End == mapelites::BatchEnd::kRefused) {
              throw py::value_error("sample_elites(): " + r.Error);
            }
            return eliteArrays(keys, ids, fitness);
          },
          py::arg("n"), py::arg("rng"), kSampleElitesDoc)
      .def(
          "get_many",
          [cellArrays](const Grid& g, py::handle behavioursObj) {
            // BehaviourRows guarantees a float64 array of shape (N, 4), or it has already raised.
            const Float64Array behaviours = BehaviourRows(behavioursObj, "get_many(): behaviors");
            const py::ssize_t n = behaviours.shape(0);
            // The three arrays, and a chunk's cells.
            RequireMemory("get_many(): behaviors", static_cast<std::uint64_t>(n), 1 + 8 + 8);
            py::array_t<bool> found(n);
            py::array_t<std::int64_t> ids(n);
            py::array_t<double> fitness(n);
            // In chunks of rows, with Ctrl-C answered between two (the grid is only read).
            constexpr py::ssize_t kChunk = py::ssize_t{1} << 16;
            bool* foundOut = found.mutable_data();  // once: mutable_data() checks flags
            std::int64_t* idOut = ids.mutable_data();
            double* fitnessOut = fitness.mutable_data();
            Poller poll;
            for (py::ssize_t at = 0; at < n; at += kChunk) {
              poll.CheckWithGil();
              const py::ssize_t rows = std::min(kChunk, n - at);
              // Each row is four doubles, so the chunk starting at row `at` begins at offset 4*at
              // and spans 4*rows values.
              const mapelites::CellsResult r =
                  g.GetMany(View(behaviours)
                                .subspan(static_cast<std::size_t>(4 * at),
                                         static_cast<std::size_t>(4 * rows)));
              // Any error from GetMany aborts the whole call. The partly filled arrays are
              // discarded.
              if (!r.Error.empty()) {
                throw py::value_error("get_many(): " + r.Error);
              }
              for (py::ssize_t i = 0; i < rows; ++i) {
                const Cell& c = r.Cells[static_cast<std::size_t>(i)];
                // An empty niche's cell is copied as GetMany gives it, so `found` is false at that
                // row.
                foundOut[at + i] = c.Occupied;
                idOut[at + i] = c.ProgramID;
                fitnessOut[at + i] = c.Fitness;
              }
            }
            return cellArrays(found, ids, fitness);
          },
          py::arg("behaviors"), kGetManyDoc)
      .def(
          "get",
          [](const Grid& g, py::handle x, py::handle y, py::handle z,
             py::handle w) -> std::optional<Cell> {
            // The four bins are converted to int64 in order x, y, z, w. A cell that is not
            // Occupied becomes None instead of a copy.
            const Cell c = g.Get(ToInt64(x, "get(): x"), ToInt64(y, "get(): y"),
                                 ToInt64(z, "get(): z"), ToInt64(w, "get(): w"));
            if (!c.Occupied) {
              return std::nullopt;
            }
            return c;
          },
          py::arg("x"), py::arg("y"), py::arg("z"), py::arg("w"), kGetDoc)
      .def(
          "behavior_to_cell",
          [](const Grid& g, py::handle aggression, py::handle economy, py::handle exploration,
             py::handle formation) {
            // The descriptors are converted in the order (aggression, economy, exploration,
            // formation). RequireAccepted raises before binning if the grid refuses any of them.
            const std::array<double, 4> v{ToDouble(aggression, "behavior_to_cell(): aggression"),
                                          ToDouble(economy, "behavior_to_cell(): economy"),
                                          ToDouble(exploration, "behavior_to_cell(): exploration"),
                                          ToDouble(formation, "behavior_to_cell(): formation")};
            RequireAccepted(g, v, "behavior_to_cell()");
            // The four bins are returned as a Python tuple via KeyTuple.
            return KeyTuple(g.BehaviorToCell(v[0], v[1], v[2], v[3]));
          },
          py::arg("aggression"), py::arg("economy"), py::arg("exploration"), py::arg("formation"),
          kBehaviorToCellDoc)
      .def(
          "elites",
          [elite](const Grid& g) {
            py::list out;
            // SortedElites returns pairs in key order. Each pair becomes an `elite` object holding
            // the key as a tuple.
            for (const auto& [key, cell] : mapelites::SortedElites(g)) {
              out.append(elite(KeyTuple(key), cell));
            }
            return out;
          },
          kElitesDoc)
      .def(
          "to_arrays",
          [eliteArrays](const Grid& g) {
            // The same key-sorted order as elites(), so the rows of both line up.
            return EliteArrays(eliteArrays, mapelites::SortedElites(g));
          },
          kToArraysDoc)
      .def(
          "heatmap_array",
          [](const Grid& g, py::handle x, py::handle y) {
            // The dimensions are passed unchecked. HeatMapOf refuses invalid ones and names them
            // as given.
            const std::int64_t dx = ToInt64(x, "heatmap_array(): x");
            const std::int64_t dy = ToInt64(y, "heatmap_array(): y");
            // Out-of-range dimensions are refused by HeatMapOf, which names them as given.
            mapelites::HeatMap map = mapelites::HeatMapOf(g, dx, dy);
            if (!map.error.empty()) {
              throw py::value_error("heatmap_array(): " + map.error);
            }
            // The array is shaped (rows, columns) and filled row-major from map.best, so index
            // [y_bin, x_bin] reads that pair's best fitness.
            py::array_t<double> out({map.rows, map.columns});  // [y_bin, x_bin]
            std::copy(map.best.begin(), map.best.end(), out.mutable_data());
            return out;
          },
          py::arg("x") = 0, py::arg("y") = 1, kHeatmapArrayDoc);
}

}  // namespace qelt_python
