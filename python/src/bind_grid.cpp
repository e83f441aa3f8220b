// The grid area of qelt._qelt: the niche grid (the MAP-Elites archive), its elites and cells,
// its merge and its byte form, pickled through that byte form.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bindings.hpp"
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
using mapelites::Placement;

std::string ReprPlacement(const Placement& p) {
  return "Placement(x=" + std::to_string(p.X) + ", y=" + std::to_string(p.Y) +
         ", z=" + std::to_string(p.Z) + ", w=" + std::to_string(p.W) + ")";
}

// An occupied cell of `id` and `fitness`, converted strictly; `what` prefixes the errors.
Cell MakeCell(py::handle id, py::handle fitness, const std::string& what) {
  return Cell{ToInt64(id, (what + ": program_id").c_str()),
              ToDouble(fitness, (what + ": fitness").c_str()), true};
}

// The grid `obj` refers to, or TypeError naming `what`.
const Grid& GridArgument(py::handle obj, const char* what) {
  if (!py::isinstance<Grid>(obj)) {
    throw py::type_error(std::string(what) + " must be a Grid, not " + Py_TYPE(obj.ptr())->tp_name);
  }
  return obj.cast<const Grid&>();
}

// The grid of a byte form, or ValueError with Parse's reason. `data` is bytes or another
// object with a contiguous buffer of bytes (bytearray, memoryview); TypeError naming `what`
// for anything else, a str included.
Grid FromBytes(py::handle data, const char* what) {
  if (PyUnicode_Check(data.ptr()) || !PyObject_CheckBuffer(data.ptr())) {
    throw py::type_error(std::string(what) + " must be bytes, not " + Py_TYPE(data.ptr())->tp_name);
  }
  const py::buffer_info buffer = py::reinterpret_borrow<py::buffer>(data).request();
  if (buffer.itemsize != 1 || buffer.ndim != 1 || buffer.strides[0] != 1) {
    throw py::type_error(std::string(what) + " must be a contiguous buffer of bytes");
  }
  mapelites::ParseResult parsed = mapelites::Parse(std::string_view(
      static_cast<const char*>(buffer.ptr), static_cast<std::size_t>(buffer.size)));
  if (!parsed.grid) {
    throw py::value_error(std::string(what) + ": " + parsed.error);
  }
  return std::move(*parsed.grid);
}

// The four values of `obj`, an int for all four or a sequence of four, or TypeError /
// ValueError naming `what`.
std::array<std::int64_t, 4> BinsArgument(py::handle obj, const char* what) {
  if (PyLong_Check(obj.ptr()) || py::isinstance<py::int_>(obj) ||
      (!PySequence_Check(obj.ptr()) && PyIndex_Check(obj.ptr()))) {
    const std::int64_t n = ToInt64(obj, what);
    return {n, n, n, n};
  }
  if (PyUnicode_Check(obj.ptr()) || !PySequence_Check(obj.ptr())) {
    throw py::type_error(std::string(what) + " must be an int or four ints, not " +
                         Py_TYPE(obj.ptr())->tp_name);
  }
  const auto items = py::reinterpret_borrow<py::sequence>(obj);
  if (items.size() != 4) {
    throw py::value_error(std::string(what) + " must hold four counts, one a descriptor, not " +
                          std::to_string(items.size()));
  }
  std::array<std::int64_t, 4> bins{};
  for (std::size_t d = 0; d < 4; ++d) {
    bins[d] = ToInt64(items[d], (std::string(what) + "[" + std::to_string(d) + "]").c_str());
  }
  return bins;
}

// Whether `obj` is a (lower, upper) pair of numbers rather than a sequence of pairs.
bool IsPair(py::handle obj) {
  if (PyUnicode_Check(obj.ptr()) || !PySequence_Check(obj.ptr())) {
    return false;
  }
  const auto items = py::reinterpret_borrow<py::sequence>(obj);
  return items.size() == 2 && !PySequence_Check(items[0].ptr()) &&
         !PySequence_Check(items[1].ptr());
}

// The ranges of `obj`: one (lower, upper) pair for all four descriptors, or four pairs.
void RangesArgument(py::handle obj, mapelites::Box& box, const char* what) {
  const auto pairText = [what](std::size_t d) {
    return std::string(what) + "[" + std::to_string(d) + "]";
  };
  if (IsPair(obj)) {
    const auto pair = py::reinterpret_borrow<py::sequence>(obj);
    const double lo = ToDouble(pair[0], (std::string(what) + " lower").c_str());
    const double hi = ToDouble(pair[1], (std::string(what) + " upper").c_str());
    box.Lower = {lo, lo, lo, lo};
    box.Upper = {hi, hi, hi, hi};
    return;
  }
  if (PyUnicode_Check(obj.ptr()) || !PySequence_Check(obj.ptr())) {
    throw py::type_error(std::string(what) +
                         " must be a (lower, upper) pair or four of them, not " +
                         Py_TYPE(obj.ptr())->tp_name);
  }
  const auto items = py::reinterpret_borrow<py::sequence>(obj);
  if (items.size() != 4) {
    throw py::value_error(std::string(what) +
                          " must be a (lower, upper) pair or four of them, not " +
                          std::to_string(items.size()) + " items");
  }
  for (std::size_t d = 0; d < 4; ++d) {
    const py::object item = items[d];
    if (!IsPair(item)) {
      throw py::type_error(pairText(d) + " must be a (lower, upper) pair of numbers, not " +
                           py::repr(item).cast<std::string>());
    }
    const auto pair = py::reinterpret_borrow<py::sequence>(item);
    box.Lower[d] = ToDouble(pair[0], (pairText(d) + " lower").c_str());
    box.Upper[d] = ToDouble(pair[1], (pairText(d) + " upper").c_str());
  }
}

mapelites::Outside OutsideArgument(py::handle obj) {
  if (obj.is_none()) {
    return mapelites::Outside::kClip;
  }
  if (!PyUnicode_Check(obj.ptr())) {
    throw py::type_error(std::string(R"(Grid(): outside must be "clip" or "refuse", not )") +
                         Py_TYPE(obj.ptr())->tp_name);
  }
  const auto rule = Utf8(obj);  // a str UTF-8 cannot encode is neither rule
  if (rule == "clip") {
    return mapelites::Outside::kClip;
  }
  if (rule == "refuse") {
    return mapelites::Outside::kRefuse;
  }
  throw py::value_error(R"(Grid(): outside must be "clip" or "refuse", not )" +
                        py::repr(obj).cast<std::string>());
}

// The grid of Grid(size=..., bins=..., ranges=..., outside=...).
Grid MakeGrid(py::handle size, py::handle bins, py::handle ranges, py::handle outside) {
  const bool boxed = !bins.is_none() || !ranges.is_none() || !outside.is_none();
  if (!size.is_none()) {
    if (boxed) {
      throw py::type_error(
          "Grid(): give size, or bins and ranges (and outside) for a boxed grid, not both");
    }
    return mapelites::New(ToInt64(size, "Grid(): size"));
  }
  if (!boxed) {
    throw py::type_error("Grid(): missing size, or bins and ranges for a boxed grid");
  }
  if (bins.is_none() || ranges.is_none()) {
    throw py::type_error(std::string("Grid(): a boxed grid needs ") +
                         (bins.is_none() ? "bins" : "ranges") + " too");
  }
  mapelites::Box box;
  box.Bins = BinsArgument(bins, "Grid(): bins");
  RangesArgument(ranges, box, "Grid(): ranges");
  box.Rule = OutsideArgument(outside);
  mapelites::BoxedResult made = mapelites::NewBoxed(box);
  if (!made.grid) {
    throw py::value_error("Grid(): " + made.error);
  }
  return std::move(*made.grid);
}

// ValueError naming the refused descriptor of (a, e, x, f), if the grid refuses one.
void RequireAccepted(const Grid& g, const std::array<double, 4>& v, const char* what) {
  const mapelites::Location where = g.Locate(v[0], v[1], v[2], v[3]);
  if (where.Refused >= 0) {
    throw py::value_error(
        std::string(what) + ": " +
        std::string(mapelites::kDescriptorNames[static_cast<std::size_t>(where.Refused)]) + ": " +
        mapelites::RefusalText(g, where.Refused, where.Value));
  }
}

std::string ReprGrid(const Grid& g) {
  const std::optional<mapelites::Box>& box = g.GetBox();
  if (!box) {
    return "Grid(size=" + std::to_string(g.Size()) + ", niches=" + std::to_string(g.Count()) + ")";
  }
  std::string out = "Grid(bins=(";
  for (std::size_t d = 0; d < 4; ++d) {
    out += (d > 0 ? ", " : "") + std::to_string(box->Bins[d]);
  }
  out += "), ranges=[";
  for (std::size_t d = 0; d < 4; ++d) {
    out += (d > 0 ? ", (" : "(") + ReprFloat(box->Lower[d]) + ", " + ReprFloat(box->Upper[d]) + ")";
  }
  out += std::string("], outside='") +
         (box->Rule == mapelites::Outside::kClip ? "clip" : "refuse") +
         "', niches=" + std::to_string(g.Count()) + ")";
  return out;
}

constexpr const char* kGridDoc =
    R"(The niche grid: a MAP-Elites archive over four behaviour descriptors (aggression, economy,
exploration, formation). Grid(size) cuts each descriptor into `size` bins of width 1/size
with no lower end (values below 0 reach negative, "outside" niches); Grid(bins=..., ranges=...)
gives each descriptor its own bins over a closed range, with values outside it clipped to
the edge bins or refused. The grid keeps, for every cell reached so far, the single fittest
program seen there. len(grid) is the number of filled niches. Not safe to change from two
threads at once; every method holds the GIL.)";

constexpr const char* kHeatmapArrayDoc =
    R"(The archive over descriptors `x` and `y` (0 aggression, 1 economy, 2 exploration,
3 formation): a new float64 array of shape (bins[y], bins[x]) whose [y_bin, x_bin] is the
highest fitness among the elites that stats() counts (inside the box, fitness a number) with
those two bins, the other two dimensions folded; NaN where there is none. ValueError for a
dimension outside 0..3, x == y, or more than 4096 bins a side.
Cost: one step per filled niche plus the array.)";
constexpr const char* kEdgesDoc =
    R"(The nominal edges of the bins of descriptor `dim` (0..3), bins[dim] + 1 float64 values from
the range's lower to its upper end: numpy.linspace(lower, upper, bins + 1) for a boxed grid
(pyribs' `boundaries`), k / size for Grid(size). For axes and labels: a value within a
rounding of an edge may fall on either side of it (behavior_to_cell decides).)";

constexpr const char* kGridInitDoc =
    R"(An empty grid. Grid(size): `size` bins of width 1/size per descriptor, no lower end (a size
below 1 is taken as 1). Grid(bins=..., ranges=..., outside="clip"): a boxed grid; `bins` is
one count for every descriptor or four counts (1 to 2**20 each), `ranges` one (lower, upper)
pair for every descriptor or four pairs, finite with lower < upper; `outside` is "clip"
(the default: a value below lower goes to bin 0, above upper to the last bin) or "refuse"
(a candidate with a value outside its range is refused, naming the row and dimension).
A NaN descriptor is refused under both rules. A value v in [lower, upper] falls in bin
floor(bins * (v - lower) / (upper - lower)), capped at bins - 1: pyribs' GridArchive rule
with epsilon=0. ValueError names what is wrong with the box; TypeError an argument of the
wrong kind, and size given with bins, ranges or outside.)";

constexpr const char* kCellInitDoc = R"(An elite record, as get() and elites() return them.)";

constexpr const char* kPlacementInitDoc = R"(A cell's four coordinates.)";

constexpr const char* kTryPlaceDoc =
    R"(Offers the program to the cell of the four descriptors. It takes the cell when the cell is
empty or `fitness` is strictly greater than the elite's (a tie, a NaN fitness against an
elite, and any fitness against a NaN elite all leave the elite). Returns the cell and
whether the program was placed. This is the niche rule itself: a NaN fitness fills an empty
niche (add() and the gate refuse one). A boxed grid raises ValueError, placing nothing, for
a descriptor it refuses (NaN, or under "refuse" a value outside its range).)";
constexpr const char* kTryPlaceManyDoc =
    R"(N calls of try_place in order: `program_ids` (N,) integers, `fitness` (N,) numbers and
`behaviors` (N, 4) numbers, one row of descriptors per candidate. Returns a new bool array
of shape (N,): whether each candidate was placed when its turn came (a later, fitter one may
have replaced it since). Raises ValueError for arrays of other shapes, and on a boxed grid for
a row it refuses (naming the row and dimension), and TypeError for arrays of the wrong kind;
nothing is placed then. Ctrl-C raises KeyboardInterrupt with the grid as it was.)";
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
constexpr const char* kMergeDoc =
    R"(Folds `other`'s elites into this grid: every niche filled in either grid ends up holding the
better of the two elites, by one total order of cells: a number beats NaN, between numbers the
higher fitness wins, on equal fitness the lower program id wins. So merging is commutative,
associative and idempotent: any grouping and order of merges of the same grids gives the same
grid. Placing a stream of candidates into several grids and merging them gives the grid that
placing the whole stream into one gives, provided no two candidates of one niche have equal
fitness and none has a NaN fitness. `other` is only read and may be this grid. Raises
ValueError, and changes nothing, when the sizes differ, or the boxes (bins and ranges; the
outside rule may differ), a boxed and an unboxed grid included.)";
constexpr const char* kToBytesDoc =
    R"(The grid's stable byte form: a header (magic "QELTGRID", format version 1, size, cell count;
a boxed grid: version 2, its outside rule, bins, lower and upper bounds, cell count), then
each filled niche as its four bins, program id and fitness bits, in ascending order of the
bins, every integer little-endian. Equal grids give equal bytes; 28 bytes (boxed: 120) plus
48 a cell.)";
constexpr const char* kFromBytesDoc =
    R"(The grid of a byte form that to_bytes wrote. Raises ValueError naming what is wrong with any
other bytes (truncated, wrong magic, unknown version, a count that does not match the bytes,
a repeated niche, niches out of order, a bin outside the grid's range, a box that Grid()
would refuse).)";

// `obj` as a float64 array of shape (N, 4), or ValueError / TypeError naming `what`.
Float64Array BehaviourRows(py::handle obj, const char* what) {
  Float64Array b = ToFloat64Rows(obj, what, 4);
  if (b.ndim() != 2 || b.shape(1) != 4) {
    throw py::value_error(std::string(what) + " must have shape (N, 4), not " + ShapeText(b));
  }
  return b;
}

template <class T>
std::span<const T> View(const py::array_t<T, py::array::c_style>& a) {
  return {a.data(), static_cast<std::size_t>(a.size())};
}

// (keys (K, 4) int64, program ids (K,) int64, fitness (K,) float64) of `elites`.
py::object EliteArrays(const py::object& type,
                       const std::vector<std::pair<mapelites::CellKey, Cell>>& elites) {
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
  return type(keys, ids, fitness);
}

std::string ReprStats(const mapelites::ArchiveStats& s) {
  return "ArchiveStats(num_elites=" + std::to_string(s.NumElites) +
         ", coverage=" + ReprFloat(s.Coverage) + ", qd_score=" + ReprFloat(s.QDScore) +
         ", norm_qd_score=" + ReprFloat(s.NormQDScore) + ", obj_max=" + ReprFloat(s.ObjMax) +
         ", obj_mean=" + ReprFloat(s.ObjMean) + ", num_outside=" + std::to_string(s.NumOutside) +
         ", num_nan=" + std::to_string(s.NumNaN) + ")";
}

bool SameBits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

constexpr const char* kAddDoc =
    R"(N calls of try_place in order (`program_ids` (N,) integers, `fitness` (N,) numbers,
`behaviors` (N, 4) numbers), telling what each did: `status` int8 (N,), 2 when the candidate
filled an empty niche, 1 when it replaced the niche's elite, 0 when it was not placed; and
`value` float64 (N,), the fitness for status 2 and fitness minus the elite's fitness (the
elite before this candidate) for 1 and 0, so NaN where the elite's is NaN. Raises ValueError,
placing nothing, for arrays of other shapes, for a NaN fitness (naming the row: a NaN elite
would hold its niche for ever), and on a boxed grid for a row it refuses (naming the row and
dimension); TypeError for arrays of the wrong kind. Ctrl-C raises KeyboardInterrupt with the
grid as it was before the call.)";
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
constexpr const char* kArchiveStatsDoc =
    R"(The progress figures of an archive (Grid.stats), all over the same niches, the elites:
filled niches inside the box (every bin in 0..bins-1) whose fitness is a number. num_elites,
their count; coverage, num_elites over the niches of the box (the product of the four bin
counts); qd_score, the sum of (fitness - qd_offset) over them, each difference a double and
the sum exactly rounded (math.fsum of those differences, where fsum returns a number: NaN
where infinities of both signs meet, an infinity past the double range); norm_qd_score,
qd_score over the niches of the box; obj_max and obj_mean, their largest fitness and the
exactly rounded sum of it over their count, NaN when there is none. Apart: num_outside, the
filled niches outside the box (only Grid(size) makes them: a descriptor below 0 or NaN), and
num_nan, the niches inside holding a NaN fitness; num_elites + num_outside + num_nan is
len(grid). best_elite(), sample_elites() and heatmap_array() use the same elites.)";

void BindCell(py::module_& m) {
  py::class_<Cell>(m, "Cell", "One niche's elite: its program and fitness.")
      .def(py::init(
               [](py::handle id, py::handle fitness) { return MakeCell(id, fitness, "Cell()"); }),
           py::arg("program_id"), py::arg("fitness"), kCellInitDoc)
      .def_readonly("program_id", &Cell::ProgramID)
      .def_readonly("fitness", &Cell::Fitness)
      .def("__repr__",
           [](const Cell& c) {
             return "Cell(program_id=" + std::to_string(c.ProgramID) +
                    ", fitness=" + ReprFloat(c.Fitness) + ")";
           })
      // The same elite (mapelites::Cell's ==): fitness compared by its bits, so that a NaN
      // elite equals itself and archives that hold one compare equal.
      .def("__eq__", [](const Cell& a, const Cell& b) { return a == b; })
      .def(py::pickle([](const Cell& c) { return py::make_tuple(c.ProgramID, c.Fitness); },
                      [](const py::tuple& state) {
                        const py::tuple t = StateTuple(state, "Cell", 2);
                        return MakeCell(t[0], t[1], "Cell state");
                      }));
}

void BindPlacement(py::module_& m) {
  py::class_<Placement>(m, "Placement",
                        "A cell's coordinates for aggression, economy, exploration and "
                        "formation; unpacks as a tuple: x, y, z, w = placement.")
      .def(py::init([](py::handle x, py::handle y, py::handle z, py::handle w) {
             return Placement{ToInt64(x, "Placement(): x"), ToInt64(y, "Placement(): y"),
                              ToInt64(z, "Placement(): z"), ToInt64(w, "Placement(): w")};
           }),
           py::arg("x"), py::arg("y"), py::arg("z"), py::arg("w"), kPlacementInitDoc)
      .def_readonly("x", &Placement::X)
      .def_readonly("y", &Placement::Y)
      .def_readonly("z", &Placement::Z)
      .def_readonly("w", &Placement::W)
      .def("__repr__", &ReprPlacement)
      .def("__eq__", [](const Placement& a, const Placement& b) { return a == b; })
      .def("__hash__",
           [](const Placement& p) { return py::hash(py::make_tuple(p.X, p.Y, p.Z, p.W)); })
      .def("__iter__",
           [](const Placement& p) { return py::iter(py::make_tuple(p.X, p.Y, p.Z, p.W)); })
      .def("__len__", [](const Placement&) { return 4; })
      // As the tuple (x, y, z, w) indexes: an int from -4 to 3, or a slice (a new tuple).
      // The value is taken while the tuple lives (an accessor returned from here would
      // point into a tuple freed on return).
      .def(
          "__getitem__",
          [](const Placement& p, py::handle index) -> py::object {
            const py::tuple items = py::make_tuple(p.X, p.Y, p.Z, p.W);
            if (PySlice_Check(index.ptr()) != 0) {
              return items[py::reinterpret_borrow<py::slice>(index)];
            }
            const std::int64_t i = ToInt64(index, "Placement[]: index");
            if (i < -4 || i > 3) {
              throw py::index_error("Placement[]: index " + std::to_string(i) +
                                    " is out of range (a Placement has 4 items: x, y, z, w)");
            }
            return items[static_cast<std::size_t>(i < 0 ? i + 4 : i)];
          },
          py::arg("index"))
      .def(py::pickle([](const Placement& p) { return py::make_tuple(p.X, p.Y, p.Z, p.W); },
                      [](const py::tuple& state) {
                        const py::tuple t = StateTuple(state, "Placement", 4);
                        return Placement{ToInt64(t[0], "Placement state: x"),
                                         ToInt64(t[1], "Placement state: y"),
                                         ToInt64(t[2], "Placement state: z"),
                                         ToInt64(t[3], "Placement state: w")};
                      }));
}

void BindArchiveStats(py::module_& m) {
  py::class_<mapelites::ArchiveStats>(m, "ArchiveStats", kArchiveStatsDoc)
      .def_readonly("num_elites", &mapelites::ArchiveStats::NumElites)
      .def_readonly("coverage", &mapelites::ArchiveStats::Coverage)
      .def_readonly("qd_score", &mapelites::ArchiveStats::QDScore)
      .def_readonly("norm_qd_score", &mapelites::ArchiveStats::NormQDScore)
      .def_readonly("obj_max", &mapelites::ArchiveStats::ObjMax)
      .def_readonly("obj_mean", &mapelites::ArchiveStats::ObjMean)
      .def_readonly("num_outside", &mapelites::ArchiveStats::NumOutside)
      .def_readonly("num_nan", &mapelites::ArchiveStats::NumNaN)
      .def("__repr__", &ReprStats)
      // The same figures, doubles compared by their bits (a NaN figure equals itself).
      .def("__eq__",
           [](const mapelites::ArchiveStats& a, const mapelites::ArchiveStats& b) {
             return a.NumElites == b.NumElites && SameBits(a.Coverage, b.Coverage) &&
                    SameBits(a.QDScore, b.QDScore) && SameBits(a.NormQDScore, b.NormQDScore) &&
                    SameBits(a.ObjMax, b.ObjMax) && SameBits(a.ObjMean, b.ObjMean) &&
                    a.NumOutside == b.NumOutside && a.NumNaN == b.NumNaN;
           })
      .def(py::pickle(
          [](const mapelites::ArchiveStats& s) {
            return py::make_tuple(s.NumElites, s.Coverage, s.QDScore, s.NormQDScore, s.ObjMax,
                                  s.ObjMean, s.NumOutside, s.NumNaN);
          },
          [](const py::tuple& state) {
            const py::tuple t = StateTuple(state, "ArchiveStats", 8);
            return mapelites::ArchiveStats{ToInt64(t[0], "ArchiveStats state: num_elites"),
                                           ToDouble(t[1], "ArchiveStats state: coverage"),
                                           ToDouble(t[2], "ArchiveStats state: qd_score"),
                                           ToDouble(t[3], "ArchiveStats state: norm_qd_score"),
                                           ToDouble(t[4], "ArchiveStats state: obj_max"),
                                           ToDouble(t[5], "ArchiveStats state: obj_mean"),
                                           ToInt64(t[6], "ArchiveStats state: num_outside"),
                                           ToInt64(t[7], "ArchiveStats state: num_nan")};
          }));
}

// The calls that offer candidates: one (try_place), a batch with its flags (try_place_many)
// and a batch with each candidate's status and value (add).
void DefPlacing(py::class_<Grid>& grid, const py::object& placeResult,
                const py::object& addResult) {
  grid.def(
          "try_place",
          [placeResult](Grid& g, py::handle id, py::handle fitness, py::handle aggression,
                        py::handle economy, py::handle exploration, py::handle formation) {
            const std::int64_t programID = ToInt64(id, "try_place(): program_id");
            const double f = ToDouble(fitness, "try_place(): fitness");
            const std::array<double, 4> v{ToDouble(aggression, "try_place(): aggression"),
                                          ToDouble(economy, "try_place(): economy"),
                                          ToDouble(exploration, "try_place(): exploration"),
                                          ToDouble(formation, "try_place(): formation")};
            RequireAccepted(g, v, "try_place()");
            const auto [placement, placed] = g.TryPlace(programID, f, v[0], v[1], v[2], v[3]);
            return placeResult(placement, placed);
          },
          py::arg("program_id"), py::arg("fitness"), py::arg("aggression"), py::arg("economy"),
          py::arg("exploration"), py::arg("formation"), kTryPlaceDoc)
      .def(
          "try_place_many",
          [](Grid& g, py::handle idsObj, py::handle fitnessObj, py::handle behavioursObj) {
            const Int64Array ids = ToInt64Array(idsObj, "try_place_many(): program_ids");
            const Float64Array fitness = ToFloat64Array(fitnessObj, "try_place_many(): fitness");
            const Float64Array behaviours =
                ToFloat64Rows(behavioursObj, "try_place_many(): behaviors", 4);
            RequireDims(ids, 1, "try_place_many(): program_ids", "(N,)");
            RequireDims(fitness, 1, "try_place_many(): fitness", "(N,)");
            if (behaviours.ndim() != 2 || behaviours.shape(1) != 4) {
              throw py::value_error("try_place_many(): behaviors must have shape (N, 4), not " +
                                    ShapeText(behaviours));
            }
            const py::ssize_t n = ids.shape(0);
            if (fitness.shape(0) != n || behaviours.shape(0) != n) {
              throw py::value_error("try_place_many(): program_ids has shape " + ShapeText(ids) +
                                    ", fitness " + ShapeText(fitness) + " and behaviors " +
                                    ShapeText(behaviours) + ": want (N,), (N,) and (N, 4)");
            }
            RequireMemory("try_place_many(): program_ids", static_cast<std::uint64_t>(n), 1);
            py::array_t<bool> placed(n);
            Poller poll;
            const mapelites::BatchOutcome r = g.TryPlaceMany(
                View(ids), View(fitness), View(behaviours),
                {placed.mutable_data(), static_cast<std::size_t>(n)}, poll.StopWithGil());
            poll.RaiseIfStopped();  // stopped: the grid is as it was
            if (r.End == mapelites::BatchEnd::kRefused) {
              throw py::value_error("try_place_many(): " + r.Error);
            }
            return placed;
          },
          py::arg("program_ids"), py::arg("fitness"), py::arg("behaviors"), kTryPlaceManyDoc)
      .def(
          "add",
          [addResult](Grid& g, py::handle idsObj, py::handle fitnessObj, py::handle behavioursObj) {
            const Int64Array ids = ToInt64Array(idsObj, "add(): program_ids");
            const Float64Array fitness = ToFloat64Array(fitnessObj, "add(): fitness");
            RequireDims(ids, 1, "add(): program_ids", "(N,)");
            RequireDims(fitness, 1, "add(): fitness", "(N,)");
            const Float64Array behaviours = BehaviourRows(behavioursObj, "add(): behaviors");
            // Written in place: the arrays Python gets are the ones the grid fills.
            RequireMemory("add(): program_ids", static_cast<std::uint64_t>(ids.shape(0)),
                          sizeof(std::int8_t) + sizeof(double));
            py::array_t<std::int8_t> status(ids.shape(0));
            py::array_t<double> value(ids.shape(0));
            Poller poll;
            const mapelites::BatchOutcome r = g.AddInto(
                View(ids), View(fitness), View(behaviours),
                {status.mutable_data(), static_cast<std::size_t>(status.size())},
                {value.mutable_data(), static_cast<std::size_t>(value.size())}, poll.StopWithGil());
            poll.RaiseIfStopped();  // stopped: the grid is as it was
            if (r.End == mapelites::BatchEnd::kRefused) {
              throw py::value_error("add(): " + r.Error);
            }
            return addResult(status, value);
          },
          py::arg("program_ids"), py::arg("fitness"), py::arg("behaviors"), kAddDoc);
}

// The calls that read the archive: its figures, its best elite, draws from it, the elites of
// behavior rows or niches, the bins of a behavior, every elite, the heat map.
void DefReads(py::class_<Grid>& grid, const py::object& eliteArrays, const py::object& cellArrays,
              const py::object& elite) {
  grid.def(
          "stats",
          [](const Grid& g, py::handle offset) {
            return g.Stats(ToDouble(offset, "stats(): qd_offset"));
          },
          py::arg("qd_offset") = 0.0, kStatsDoc)
      .def(
          "best_elite",
          [elite](const Grid& g) -> py::object {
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
            prng::Generator& generator = ToGenerator(rng, "sample_elites(): rng", seeded);
            // The three arrays: a key of 32 bytes, an id and a fitness a draw.
            constexpr std::uint64_t kBytesPerDraw = 48;
            RequireMemory("sample_elites(): n",
                          static_cast<std::uint64_t>(std::max<std::int64_t>(draws, 0)),
                          kBytesPerDraw);
            if (draws < 0) {
              throw py::value_error("sample_elites(): " + g.SampleElites(draws, generator).Error);
            }
            // Drawn straight into the arrays Python gets.
            const py::ssize_t k = draws;
            py::array_t<std::int64_t> keys({k, py::ssize_t{4}});
            py::array_t<std::int64_t> ids(k);
            py::array_t<double> fitness(k);
            Poller poll;
            const mapelites::BatchOutcome r = g.SampleElitesInto(
                generator, {keys.mutable_data(), static_cast<std::size_t>(4 * k)},
                {ids.mutable_data(), static_cast<std::size_t>(k)},
                {fitness.mutable_data(), static_cast<std::size_t>(k)}, poll.StopWithGil());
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
              const mapelites::CellsResult r =
                  g.GetMany(View(behaviours)
                                .subspan(static_cast<std::size_t>(4 * at),
                                         static_cast<std::size_t>(4 * rows)));
              if (!r.Error.empty()) {
                throw py::value_error("get_many(): " + r.Error);
              }
              for (py::ssize_t i = 0; i < rows; ++i) {
                const Cell& c = r.Cells[static_cast<std::size_t>(i)];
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
            const std::array<double, 4> v{ToDouble(aggression, "behavior_to_cell(): aggression"),
                                          ToDouble(economy, "behavior_to_cell(): economy"),
                                          ToDouble(exploration, "behavior_to_cell(): exploration"),
                                          ToDouble(formation, "behavior_to_cell(): formation")};
            RequireAccepted(g, v, "behavior_to_cell()");
            return KeyTuple(g.BehaviorToCell(v[0], v[1], v[2], v[3]));
          },
          py::arg("aggression"), py::arg("economy"), py::arg("exploration"), py::arg("formation"),
          kBehaviorToCellDoc)
      .def(
          "elites",
          [elite](const Grid& g) {
            py::list out;
            for (const auto& [key, cell] : mapelites::SortedElites(g)) {
              out.append(elite(KeyTuple(key), cell));
            }
            return out;
          },
          kElitesDoc)
      .def(
          "to_arrays",
          [eliteArrays](const Grid& g) {
            return EliteArrays(eliteArrays, mapelites::SortedElites(g));
          },
          kToArraysDoc)
      .def(
          "heatmap_array",
          [](const Grid& g, py::handle x, py::handle y) {
            const std::int64_t dx = ToInt64(x, "heatmap_array(): x");
            const std::int64_t dy = ToInt64(y, "heatmap_array(): y");
            // Out-of-range dimensions are refused by HeatMapOf, which names them as given.
            mapelites::HeatMap map = mapelites::HeatMapOf(g, dx, dy);
            if (!map.error.empty()) {
              throw py::value_error("heatmap_array(): " + map.error);
            }
            py::array_t<double> out({map.rows, map.columns});  // [y_bin, x_bin]
            std::copy(map.best.begin(), map.best.end(), out.mutable_data());
            return out;
          },
          py::arg("x") = 0, py::arg("y") = 1, kHeatmapArrayDoc);
}

// Merging, the byte form, equality, copies, pickling and the repr.
void DefTransport(py::class_<Grid>& grid) {
  grid.def(
          "merge",
          [](Grid& g, py::handle otherObj) {
            const Grid& other = GridArgument(otherObj, "merge(): other");
            const mapelites::MergeStatus status = g.Merge(other);
            if (status == mapelites::MergeStatus::kSizeMismatch) {
              throw py::value_error("merge(): the grids' sizes differ (" +
                                    std::to_string(g.Size()) + " and " +
                                    std::to_string(other.Size()) + "); nothing was merged");
            }
            if (status == mapelites::MergeStatus::kBoxMismatch) {
              throw py::value_error("merge(): the grids' boxes differ (" + ReprGrid(g) + " and " +
                                    ReprGrid(other) + "); nothing was merged");
            }
          },
          py::arg("other"), kMergeDoc)
      .def(
          "to_bytes",
          [](const Grid& g) {
            const std::string bytes = mapelites::Serialize(g);
            return py::bytes(bytes);
          },
          kToBytesDoc)
      .def_static(
          "from_bytes", [](py::handle data) { return FromBytes(data, "Grid.from_bytes(): data"); },
          py::arg("data"), kFromBytesDoc)
      .def("__eq__", [](const Grid& a, const Grid& b) { return a == b; });
  DefCopies(grid);
  grid
      // Pickled as its byte form, so that a grid moves between processes (Dask, multiprocessing)
      // as exactly the same archive.
      .def(py::pickle(
          [](const Grid& g) { return py::make_tuple(py::bytes(mapelites::Serialize(g))); },
          [](const py::tuple& state) {
            const py::tuple t = StateTuple(state, "Grid", 1);
            return FromBytes(t[0], "Grid state");
          }))
      .def("__repr__", &ReprGrid);
}

}  // namespace

void BindGrid(py::module_& m) {
  const py::object eliteArrays = NamedTupleType(
      m, "EliteArrays", {"keys", "program_ids", "fitness"},
      "Elites as arrays (Grid.to_arrays, Grid.sample_elites): keys (K, 4) int64, program_ids "
      "(K,) int64 and fitness (K,) float64; unpacks as a tuple.");
  const py::object addResult = NamedTupleType(
      m, "AddResult", {"status", "value"},
      "What Grid.add did to each candidate: status (N,) int8 and value (N,) float64; unpacks "
      "as a tuple: status, value = grid.add(...).");
  const py::object cellArrays = NamedTupleType(
      m, "CellArrays", {"found", "program_ids", "fitness"},
      "The elites of behavior rows (Grid.get_many): found (N,) bool, program_ids (N,) int64 "
      "and fitness (N,) float64; unpacks as a tuple.");
  const py::object elite = NamedTupleType(
      m, "Elite", {"key", "cell"},
      "A filled niche (Grid.elites, Grid.best_elite): key, its four bins, and cell, its "
      "elite; unpacks as a tuple: key, cell = elite.");
  const py::object placeResult = NamedTupleType(
      m, "PlaceResult", {"placement", "placed"},
      "What Grid.try_place did: the candidate's cell and whether it took it; unpacks as a "
      "tuple: placement, placed = grid.try_place(...).");
  BindCell(m);
  BindPlacement(m);
  BindArchiveStats(m);
  py::class_<Grid> grid(m, "Grid", kGridDoc);
  grid.def(py::init(&MakeGrid), py::arg("size") = py::none(), py::kw_only(),
           py::arg("bins") = py::none(), py::arg("ranges") = py::none(),
           py::arg("outside") = py::none(), kGridInitDoc)
      .def_property_readonly(
          "size",
          [](const Grid& g) -> py::object {
            if (g.Size() == 0) {
              return py::none();
            }
            return py::int_(g.Size());
          },
          "bins per dimension, or None for a boxed grid whose four counts differ")
      .def_property_readonly(
          "bins", [](const Grid& g) { return KeyTuple(g.Bins()); },
          "the bins of each descriptor, four ints")
      .def_property_readonly(
          "ranges",
          [](const Grid& g) -> py::object {
            if (!g.GetBox()) {
              return py::none();
            }
            py::list out;
            for (std::size_t d = 0; d < 4; ++d) {
              out.append(py::make_tuple(g.GetBox()->Lower[d], g.GetBox()->Upper[d]));
            }
            return out;
          },
          "a boxed grid's four (lower, upper) ranges, or None for Grid(size)")
      .def_property_readonly(
          "outside",
          [](const Grid& g) -> py::object {
            if (!g.GetBox()) {
              return py::none();
            }
            return py::str(g.GetBox()->Rule == mapelites::Outside::kClip ? "clip" : "refuse");
          },
          "a boxed grid's rule for values outside its ranges, \"clip\" or \"refuse\"; None for "
          "Grid(size)")
      .def(
          "edges",
          [](const Grid& g, py::handle dimObj) {
            const std::int64_t dim = ToInt64(dimObj, "edges(): dim");
            if (dim < 0 || dim > 3) {
              throw py::value_error("edges(): dim must be 0, 1, 2 or 3, not " +
                                    std::to_string(dim));
            }
            const std::int64_t n = g.Bins()[static_cast<std::size_t>(dim)];
            py::array_t<double> out(n + 1);
            for (std::int64_t k = 0; k <= n; ++k) {
              out.mutable_data()[k] = g.Edge(static_cast<int>(dim), k);
            }
            return out;
          },
          py::arg("dim"), kEdgesDoc)
      .def("__len__", &Grid::Count);
  DefPlacing(grid, placeResult, addResult);
  DefReads(grid, eliteArrays, cellArrays, elite);
  DefTransport(grid);
}

}  // namespace qelt_python
