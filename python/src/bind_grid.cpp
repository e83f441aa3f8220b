// The grid area of qelt._qelt: the niche grid (the MAP-Elites archive), its elites and cells,
// its merge and its byte form, pickled through that byte form. The calls that read the archive
// are in bind_grid_reads.cpp, the evidence in bind_grid_evidence.cpp.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bind_fields.hpp"
#include "bind_grid.hpp"
#include "bindings.hpp"
#include "convert.hpp"
#include "grid_evidence.hpp"
#include "interrupt.hpp"
#include "mapelites/grid.hpp"
#include "mapelites/heatmap.hpp"
#include "prng/generator.hpp"
#include "values.hpp"

namespace qelt_python {

// ValueError naming the refused descriptor of (a, e, x, f), if the grid refuses one.
void RequireAccepted(const mapelites::Grid& g, const std::array<double, 4>& v, const char* what) {
  // Locate works out where the four descriptors would land without placing anything. A
  // non-negative Refused is an index into kDescriptorNames, with Value holding the offending
  // value; a negative one means all four are accepted. Callers run this before any change, so a
  // refused row raises with the grid untouched.
  const mapelites::Location where = g.Locate(v[0], v[1], v[2], v[3]);
  if (where.Refused >= 0) {
    throw py::value_error(
        std::string(what) + ": " +
        std::string(mapelites::kDescriptorNames[static_cast<std::size_t>(where.Refused)]) + ": " +
        mapelites::RefusalText(g, where.Refused, where.Value));
  }
}

// `obj` as a float64 array of shape (N, 4), or ValueError / TypeError naming `what`.
Float64Array BehaviourRows(py::handle obj, const char* what) {
  // The shape is checked here, after conversion, so a 1-D array or rows of another width raise
  // ValueError with the actual shape in the message, for example (N, 3).
  Float64Array b = ToFloat64Rows(obj, what, 4);
  if (b.ndim() != 2 || b.shape(1) != 4) {
    throw py::value_error(std::string(what) + " must have shape (N, 4), not " + ShapeText(b));
  }
  return b;
}

namespace {

using mapelites::Cell;
using mapelites::Grid;
using mapelites::Placement;

// An occupied cell of `id` and `fitness`, converted strictly; `what` prefixes the errors.
Cell MakeCell(py::handle id, py::handle fitness, const std::string& what) {
  // Occupied is set before SetFields, so the result is a filled niche. SetFields then writes
  // program id and fitness from the tuple in that order and prefixes its conversion errors with
  // `what`.
  Cell cell{.Occupied = true};
  SetFields(cell, py::make_tuple(id, fitness), what);
  return cell;
}

// The grid `obj` refers to, or TypeError naming `what`.
const Grid& GridArgument(py::handle obj, const char* what) {
  // The type is tested first so a non-Grid argument raises a TypeError naming the argument, rather
  // than whatever error the cast would give. The returned reference points at the grid the Python
  // object holds.
  if (!py::isinstance<Grid>(obj)) {
    throw py::type_error(std::string(what) + " must be a Grid, not " + Py_TYPE(obj.ptr())->tp_name);
  }
  return obj.cast<const Grid&>();
}

// The grid of a byte form, or ValueError with Parse's reason. `data` is bytes or another
// object with a contiguous buffer of bytes (bytearray, memoryview); TypeError naming `what`
// for anything else, a str included.
Grid FromBytes(py::handle data, const char* what) {
  // A str is refused outright, so text is never parsed as a byte form; any other object must
  // expose the buffer protocol.
  if (PyUnicode_Check(data.ptr()) || !PyObject_CheckBuffer(data.ptr())) {
    throw py::type_error(std::string(what) + " must be bytes, not " + Py_TYPE(data.ptr())->tp_name);
  }
  const py::buffer_info buffer = py::reinterpret_borrow<py::buffer>(data).request();
  // The buffer must be one-dimensional, one byte per item and stride 1, so that ptr and size
  // describe a single run of bytes. A strided view such as memoryview(b)[::2] has stride 2 and is
  // refused with TypeError.
  if (buffer.itemsize != 1 || buffer.ndim != 1 || buffer.strides[0] != 1) {
    throw py::type_error(std::string(what) + " must be a contiguous buffer of bytes");
  }
  // The string_view spans exactly buffer.size bytes from buffer.ptr. The buffer_info keeps the
  // Python buffer requested until this function returns, so the view stays valid for the whole
  // parse.
  mapelites::ParseResult parsed = mapelites::Parse(std::string_view(
      static_cast<const char*>(buffer.ptr), static_cast<std::size_t>(buffer.size)));
  // An empty optional means Parse rejected the bytes, and its error text becomes the ValueError,
  // prefixed by `what`, for example "Grid state: ..." when unpickling.
  if (!parsed.grid) {
    throw py::value_error(std::string(what) + ": " + parsed.error);
  }
  // The grid is moved out of the parse result instead of being returned through another Grid
  // object.
  return std::move(*parsed.grid);
}

// The four values of `obj`, an int for all four or a sequence of four, or TypeError /
// ValueError naming `what`.
std::array<std::int64_t, 4> BinsArgument(py::handle obj, const char* what) {
  // An int, an int subclass, or a non-sequence with __index__ (a numpy integer, for example) gives
  // one count for all four descriptors. So bins=10 becomes {10, 10, 10, 10}.
  if (PyLong_Check(obj.ptr()) || py::isinstance<py::int_>(obj) ||
      (!PySequence_Check(obj.ptr()) && PyIndex_Check(obj.ptr()))) {
    const std::int64_t n = ToInt64(obj, what);
    return {n, n, n, n};
  }
  // A str is a sequence but is refused here, so "1234" is never read as four counts.
  if (PyUnicode_Check(obj.ptr()) || !PySequence_Check(obj.ptr())) {
    throw py::type_error(std::string(what) + " must be an int or four ints, not " +
                         Py_TYPE(obj.ptr())->tp_name);
  }
  const auto items = py::reinterpret_borrow<py::sequence>(obj);
  // The length is checked before any item is read. bins=(8, 8) raises ValueError ending "not 2".
  if (items.size() != 4) {
    throw py::value_error(std::string(what) + " must hold four counts, one a descriptor, not " +
                          std::to_string(items.size()));
  }
  std::array<std::int64_t, 4> bins{};
  // Each count is converted with its index in the error prefix, for example "Grid(): bins[2]". No
  // range check on the counts is made here.
  for (std::size_t d = 0; d < 4; ++d) {
    bins[d] = ToInt64(items[d], (std::string(what) + "[" + std::to_string(d) + "]").c_str());
  }
  return bins;
}

// Whether `obj` is a (lower, upper) pair of numbers rather than a sequence of pairs.
bool IsPair(py::handle obj) {
  // A pair is a non-str sequence of exactly two items, neither of which is itself a sequence. (0,
  // 1) is a pair. ((0, 1), (0, 1)) is not, and neither is ("a", "b"), because each str item is a
  // sequence.
  if (PyUnicode_Check(obj.ptr()) || !PySequence_Check(obj.ptr())) {
    return false;
  }
  const auto items = py::reinterpret_borrow<py::sequence>(obj);
  return items.size() == 2 && !PySequence_Check(items[0].ptr()) &&
         !PySequence_Check(items[1].ptr());
}

// The ranges of `obj`: one (lower, upper) pair for all four descriptors, or four pairs.
void RangesArgument(py::handle obj, mapelites::Box& box, const char* what) {
  // This builds the per-descriptor error prefix, for example "Grid(): ranges[3]" for d = 3.
  const auto pairText = [what](std::size_t d) {
    return std::string(what) + "[" + std::to_string(d) + "]";
  };
  // The single-pair form is tried first. A flat four-number sequence such as (0, 1, 2, 3) is not a
  // pair, so it falls through to the four-pair path, where item 0 fails IsPair and raises
  // TypeError with its repr.
  if (IsPair(obj)) {
    const auto pair = py::reinterpret_borrow<py::sequence>(obj);
    // Lower and upper are only converted here. Their order and finiteness are not compared in this
    // function.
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
  // Example: three pairs give ValueError "... not 3 items". Only exactly four pairs go on to the
  // loop.
  if (items.size() != 4) {
    throw py::value_error(std::string(what) +
                          " must be a (lower, upper) pair or four of them, not " +
                          std::to_string(items.size()) + " items");
  }
  // The box is filled one descriptor at a time, so an error on d = 2 leaves entries 0 and 1
  // written. The box is MakeGrid's local and is dropped when the exception leaves.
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

// None (the keyword's default) and "clip" both give kClip, and "refuse" gives kRefuse. Any other
// str raises ValueError with its repr; a non-str raises TypeError with its type name.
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
Grid MakeGrid(py::handle size, py::handle bins, py::handle ranges, py::handle outside,
              py::handle rule, py::handle confidence) {
  // Giving any of bins, ranges or outside asks for a boxed grid. For example, Grid(outside="clip")
  // alone passes the missing-size check, then raises "a boxed grid needs bins too".
  const bool boxed = !bins.is_none() || !ranges.is_none() || !outside.is_none();
  if (!size.is_none()) {
    if (boxed) {
      throw py::type_error(
          "Grid(): give size, or bins and ranges (and outside) for a boxed grid, not both");
    }
    // size is converted here with no range check of its own before it reaches New.
    const std::int64_t n = ToInt64(size, "Grid(): size");
    // rule and confidence apply to Grid(size) as well. Options equal to the default RuleOptions
    // take the one-argument New; any others go through New(n, options), which returns a result
    // holding the grid.
    const mapelites::RuleOptions options = RuleArgument(rule, confidence);
    if (options == mapelites::RuleOptions{}) {
      return mapelites::New(n);
    }
    return std::move(*mapelites::New(n, options).grid);  // RuleArgument checked the options
  }
  if (!boxed) {
    throw py::type_error("Grid(): missing size, or bins and ranges for a boxed grid");
  }
  // Both halves of the box are required. When both are missing, bins is named, because the bins
  // test comes first.
  if (bins.is_none() || ranges.is_none()) {
    throw py::type_error(std::string("Grid(): a boxed grid needs ") +
                         (bins.is_none() ? "bins" : "ranges") + " too");
  }
  // The box is filled bins, then ranges, then outside rule, so an error in bins is reported before
  // any problem in ranges. NewBoxed then judges the whole box, and its error text becomes the
  // ValueError.
  mapelites::Box box;
  box.Bins = BinsArgument(bins, "Grid(): bins");
  RangesArgument(ranges, box, "Grid(): ranges");
  box.Rule = OutsideArgument(outside);
  mapelites::BoxedResult made = mapelites::NewBoxed(box, RuleArgument(rule, confidence));
  if (!made.grid) {
    throw py::value_error("Grid(): " + made.error);
  }
  return std::move(*made.grid);
}

// ", rule='adaptive'" (and the confidence when it is not 0.95) for a grid of another rule
// than the default; "" for the default.
std::string ReprRule(const Grid& g) {
  // Grids with the default rule options add nothing to the repr, which keeps Grid(size=...) reprs
  // short.
  const mapelites::RuleOptions& r = g.Rules();
  if (r == mapelites::RuleOptions{}) {
    return {};
  }
  // Example: a grid with the adaptive rule and a non-default confidence c gives ",
  // rule='adaptive', confidence=" followed by ReprFloat(c). With the default confidence, the
  // confidence part is left off.
  std::string out = ", rule='" + std::string(mapelites::RuleName(r.Rule)) + "'";
  if (!(r.Confidence == mapelites::RuleOptions{}.Confidence)) {
    out += ", confidence=" + ReprFloat(r.Confidence);
  }
  return out;
}

// The repr has two forms. Grid(size) gives "Grid(size=N[, rule...], niches=K)". A boxed grid lists
// its four bin counts, four (lower, upper) ranges, outside rule and rule, then the filled-niche
// count. merge's errors embed this text for both grids.
std::string ReprGrid(const Grid& g) {
  const std::optional<mapelites::Box>& box = g.GetBox();
  if (!box) {
    return "Grid(size=" + std::to_string(g.Size()) + ReprRule(g) +
           ", niches=" + std::to_string(g.Count()) + ")";
  }
  std::string out = "Grid(bins=(";
  for (std::size_t d = 0; d < 4; ++d) {
    // A ", " separator goes before every count but the first, giving for example "(4, 4, 4, 8)".
    out += (d > 0 ? ", " : "") + std::to_string(box->Bins[d]);
  }
  out += "), ranges=[";
  for (std::size_t d = 0; d < 4; ++d) {
    // Each range is rendered "(lower, upper)" through ReprFloat, joined by ", " inside the square
    // brackets.
    out += (d > 0 ? ", (" : "(") + ReprFloat(box->Lower[d]) + ", " + ReprFloat(box->Upper[d]) + ")";
  }
  out += std::string("], outside='") +
         (box->Rule == mapelites::Outside::kClip ? "clip" : "refuse") + "'" + ReprRule(g) +
         ", niches=" + std::to_string(g.Count()) + ")";
  return out;
}

// These docstring constants are attached to the Python class and methods where they are bound
// below.
constexpr const char* kGridDoc =
    R"(The niche grid: a MAP-Elites archive over four behaviour descriptors (aggression, economy,
exploration, formation). Grid(size) cuts each descriptor into `size` bins of width 1/size
with no lower end (values below 0 reach negative, "outside" niches); Grid(bins=..., ranges=...)
gives each descriptor its own bins over a closed range, with values outside it clipped to
the edge bins or refused. The grid keeps, for every cell reached so far, the single fittest
program seen there. len(grid) is the number of filled niches. Not safe to change from two
threads at once; every method holds the GIL.)";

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

// Cell(program_id, fitness, count=1, variance=None) builds an occupied cell. The constructor and
// the unpickler apply the same CheckEvidence test, so neither can produce a cell whose count and
// variance that test rejects.
void BindCell(py::module_& m) {
  py::class_<Cell> cls(m, "Cell", "One niche's elite: its program and fitness.");
  cls.def(py::init([](py::handle id, py::handle fitness, py::handle count, py::handle variance) {
            Cell cell = MakeCell(id, fitness, "Cell()");
            cell.Count = ToInt64(count, "Cell(): count");
            // An omitted variance (None) is stored as the same quiet NaN the grid uses for an
            // unknown variance.
            const double v = variance.is_none() ? std::numeric_limits<double>::quiet_NaN()
                                                : ToDouble(variance, "Cell(): variance");
            // The quiet NaN for an unknown variance, as the grid stores it.
            cell.Variance = std::isnan(v) ? std::numeric_limits<double>::quiet_NaN() : v;
            // An empty string from CheckEvidence means the evidence is accepted; any text is
            // raised as ValueError prefixed "Cell(): ".
            const std::string error = mapelites::CheckEvidence({cell.Count, cell.Variance}, 0);
            if (!error.empty()) {
              throw py::value_error("Cell(): " + error);
            }
            return cell;
          }),
          py::arg("program_id"), py::arg("fitness"), py::arg("count") = 1,
          py::arg("variance") = py::none(), kCellInitDoc);
  // == is mapelites::Cell's fields: fitness compared by its bits, so that a NaN elite equals
  // itself and archives that hold one compare equal.
  DefFields(cls, "Cell");
  // The pickled state is the tuple of the cell's fields. Restoring starts from an occupied Cell,
  // as the constructor does, and re-runs CheckEvidence, so an altered state is refused rather than
  // loaded.
  cls.def(py::pickle(&FieldState<Cell>, [](const py::tuple& state) {
    const Cell cell = FromFieldState(state, "Cell", Cell{.Occupied = true});
    const std::string error = mapelites::CheckEvidence({cell.Count, cell.Variance}, 0);
    if (!error.empty()) {
      throw py::value_error("Cell state: " + error);
    }
    return cell;
  }));
}

void BindPlacement(py::module_& m) {
  py::class_<Placement> cls(m, "Placement",
                            "A cell's coordinates for aggression, economy, exploration and "
                            "formation; unpacks as a tuple: x, y, z, w = placement.");
  // All four coordinates are required and converted by SetFields in x, y, z, w order; conversion
  // errors are prefixed "Placement()".
  cls.def(py::init([](py::handle x, py::handle y, py::handle z, py::handle w) {
            Placement p;
            SetFields(p, py::make_tuple(x, y, z, w), "Placement()");
            return p;
          }),
          py::arg("x"), py::arg("y"), py::arg("z"), py::arg("w"), kPlacementInitDoc);
  DefFields(cls, "Placement");
  // Hash, iteration and length all work from the field tuple (x, y, z, w), so a Placement hashes
  // as that tuple does. The tuple iterator keeps its tuple alive after the lambda returns.
  cls.def("__hash__", [](const Placement& p) { return py::hash(FieldState(p)); })
      .def("__iter__", [](const Placement& p) { return py::iter(FieldState(p)); })
      .def("__len__", [](const Placement&) { return mapelites::kFieldCount<Placement>; })
      // As the tuple (x, y, z, w) indexes: an int from -4 to 3, or a slice (a new tuple).
      // The value is taken while the tuple lives (an accessor returned from here would
      // point into a tuple freed on return).
      .def(
          "__getitem__",
          [](const Placement& p, py::handle index) -> py::object {
            const py::tuple items = FieldState(p);
            // A slice goes straight to the tuple. For example, p[1:3] gives (y, z) as a new tuple.
            if (PySlice_Check(index.ptr()) != 0) {
              return items[py::reinterpret_borrow<py::slice>(index)];
            }
            constexpr auto kItems = static_cast<std::int64_t>(mapelites::kFieldCount<Placement>);
            const std::int64_t i = ToInt64(index, "Placement[]: index");
            // Negative indices count from the end, as for a tuple. -1 becomes -1 + 4 = 3, which is
            // w; 4 or -5 raise IndexError.
            if (i < -kItems || i >= kItems) {
              throw py::index_error("Placement[]: index " + std::to_string(i) +
                                    " is out of range (a Placement has 4 items: x, y, z, w)");
            }
            return items[static_cast<std::size_t>(i < 0 ? i + kItems : i)];
          },
          py::arg("index"))
      .def(py::pickle(&FieldState<Placement>, [](const py::tuple& state) {
        return FromFieldState(state, "Placement", Placement{});
      }));
}

// ArchiveStats is bound for its fields, equality and pickling. Its pickled state is the field
// tuple, restored over a default-constructed ArchiveStats.
void BindArchiveStats(py::module_& m) {
  py::class_<mapelites::ArchiveStats> cls(m, "ArchiveStats", kArchiveStatsDoc);
  // == compares the doubles by their bits (a NaN figure equals itself).
  DefFields(cls, "ArchiveStats");
  cls.def(py::pickle(&FieldState<mapelites::ArchiveStats>, [](const py::tuple& state) {
    return FromFieldState(state, "ArchiveStats", mapelites::ArchiveStats{});
  }));
}

// The calls that offer candidates: one (try_place), a batch with its flags (try_place_many)
// and a batch with each candidate's status and value (add).
void DefPlacing(py::class_<Grid>& grid, const py::object& placeResult,
                const py::object& addResult) {
  // try_place converts every argument first, then checks the descriptors with RequireAccepted
  // before evidence is read or anything is placed, so a refused descriptor raises with the grid
  // unchanged.
  grid.def(
          "try_place",
          [placeResult](Grid& g, py::handle id, py::handle fitness, py::handle aggression,
                        py::handle economy, py::handle exploration, py::handle formation,
                        py::handle count, py::handle variance) {
            const std::int64_t programID = ToInt64(id, "try_place(): program_id");
            const double f = ToDouble(fitness, "try_place(): fitness");
            const std::array<double, 4> v{ToDouble(aggression, "try_place(): aggression"),
                                          ToDouble(economy, "try_place(): economy"),
                                          ToDouble(exploration, "try_place(): exploration"),
                                          ToDouble(formation, "try_place(): formation")};
            RequireAccepted(g, v, "try_place()");
            const EvidenceArrays e = EvidenceArguments(count, variance, 1);
            // When EvidenceArguments yields neither counts nor variances, the plain TryPlace is
            // used, and its (placement, placed) pair goes straight into PlaceResult.
            if (e.Counts.empty() && e.Variances.empty()) {
              const auto [placement, placed] = g.TryPlace(programID, f, v[0], v[1], v[2], v[3]);
              return placeResult(placement, placed);
            }
            // Otherwise the evidence is one observation: a missing count becomes 1, and a missing
            // variance becomes the quiet NaN used for an unknown one.
            const mapelites::Evidence evidence{
                e.Counts.empty() ? 1 : e.Counts[0],
                e.Variances.empty() ? std::numeric_limits<double>::quiet_NaN() : e.Variances[0]};
            // The evidence form of TryPlace can refuse with an error text, raised as ValueError.
            // Only the improved and new-niche statuses count as placed; any other status reports
            // False.
            const auto [offer, error] = g.TryPlace(programID, f, evidence, v[0], v[1], v[2], v[3]);
            if (!error.empty()) {
              throw py::value_error("try_place(): " + error);
            }
            return placeResult(offer.Placement,
                               offer.Status == mapelites::PlaceStatus::kImproved ||
                                   offer.Status == mapelites::PlaceStatus::kNewNiche);
          },
          py::arg("program_id"), py::arg("fitness"), py::arg("aggression"), py::arg("economy"),
          py::arg("exploration"), py::arg("formation"), py::arg("count") = 1,
          py::arg("variance") = py::none(), kTryPlaceDoc)
      .def(
          "try_place_many",
          [](Grid& g, py::handle idsObj, py::handle fitnessObj, py::handle behavioursObj) {
            // All three arrays are converted, and all shapes checked, before the batch runs, so a
            // bad shape places nothing. N is taken from program_ids, and fitness and behaviors
            // must match it.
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
            // The output needs one byte per row for the bool flags; RequireMemory checks that
            // before the array is allocated.
            RequireMemory("try_place_many(): program_ids", static_cast<std::uint64_t>(n), 1);
            py::array_t<bool> placed(n);
            Poller poll;
            // TryPlaceMany writes each row's flag straight into the numpy array's memory through
            // the span. The Poller's stop callback lets Ctrl-C end the batch.
            const mapelites::BatchOutcome r = g.TryPlaceMany(
                View(ids), View(fitness), View(behaviours),
                {placed.mutable_data(), static_cast<std::size_t>(n)}, poll.StopWithGil());
            poll.RaiseIfStopped();  // stopped: the grid is as it was
            // The interrupt is checked before the refusal, so Ctrl-C wins if both happened. A
            // refused row raises with the text the batch produced, which names the row and
            // dimension.
            if (r.End == mapelites::BatchEnd::kRefused) {
              throw py::value_error("try_place_many(): " + r.Error);
            }
            return placed;
          },
          py::arg("program_ids"), py::arg("fitness"), py::arg("behaviors"), kTryPlaceManyDoc)
      .def(
          "add",
          [addResult](Grid& g, py::handle idsObj, py::handle fitnessObj, py::handle behavioursObj,
                      py::handle count, py::handle variance) {
            // Here ids and fitness get their dimension checks before behaviors is converted, so a
            // wrong ids shape is reported first. The evidence arrays are sized to ids.shape(0).
            const Int64Array ids = ToInt64Array(idsObj, "add(): program_ids");
            const Float64Array fitness = ToFloat64Array(fitnessObj, "add(): fitness");
            RequireDims(ids, 1, "add(): program_ids", "(N,)");
            RequireDims(fitness, 1, "add(): fitness", "(N,)");
            const Float64Array behaviours = BehaviourRows(behavioursObj, "add(): behaviors");
            const EvidenceArrays e = EvidenceArguments(count, variance, ids.shape(0));
            // Written in place: the arrays Python gets are the ones the grid fills.
            RequireMemory("add(): program_ids", static_cast<std::uint64_t>(ids.shape(0)),
                          sizeof(std::int8_t) + sizeof(double) + sizeof(std::int64_t));
            py::array_t<std::int8_t> status(ids.shape(0));
            py::array_t<double> value(ids.shape(0));
            py::array_t<std::int64_t> needed(ids.shape(0));
            const auto n = static_cast<std::size_t>(status.size());
            std::int64_t* neededOut = needed.mutable_data();
            Poller poll;
            mapelites::BatchOutcome r;
            // The plain AddInto is used only when no evidence was given and the rule is not
            // adaptive. Every other case goes through the evidence form, which also writes each
            // row's needed count.
            if (e.Counts.empty() && e.Variances.empty() &&
                g.Rules().Rule != mapelites::Rule::kAdaptive) {
              r = g.AddInto(View(ids), View(fitness), View(behaviours), {status.mutable_data(), n},
                            {value.mutable_data(), n}, poll.StopWithGil());
              std::fill(neededOut, neededOut + n, 0);  // only "adaptive" wants evaluations
            } else {
              r = g.AddInto(View(ids), View(fitness), View(behaviours), e.Counts, e.Variances,
                            {status.mutable_data(), n}, {value.mutable_data(), n}, {neededOut, n},
                            poll.StopWithGil());
            }
            // As in try_place_many, an interrupt is raised before a refusal, and either way the
            // caller gets no arrays.
            poll.RaiseIfStopped();  // stopped: the grid is as it was
            if (r.End == mapelites::BatchEnd::kRefused) {
              throw py::value_error("add(): " + r.Error);
            }
            // `needed` is stored in the AddResult instance's __dict__, beside the (status, value)
            // tuple, where the property bound in BindGrid reads it.
            py::object out = addResult(status, value);
            out.attr("__dict__")["needed"] = needed;
            return out;
          },
          py::arg("program_ids"), py::arg("fitness"), py::arg("behaviors"), py::arg("count") = 1,
          py::arg("variance") = py::none(), kAddDoc);
}

// Merging, the byte form, equality, copies, pickling and the repr.
void DefTransport(py::class_<Grid>& grid) {
  // merge gets a status from Grid::Merge. Each of the three mismatch statuses raises ValueError
  // saying nothing was merged; any other status returns None.
  grid.def(
          "merge",
          [](Grid& g, py::handle otherObj) {
            // `other` is only read, and it may be the very object `g` refers to.
            const Grid& other = GridArgument(otherObj, "merge(): other");
            const mapelites::MergeStatus status = g.Merge(other);
            if (status == mapelites::MergeStatus::kSizeMismatch) {
              throw py::value_error("merge(): the grids' sizes differ (" +
                                    std::to_string(g.Size()) + " and " +
                                    std::to_string(other.Size()) + "); nothing was merged");
            }
            if (status == mapelites::MergeStatus::kRuleMismatch) {
              // The rule and box messages show both grids through ReprGrid, which prints the rule,
              // bins, ranges and outside rule, so the difference is visible in the error.
              throw py::value_error("merge(): the grids' rules differ (" + ReprGrid(g) + " and " +
                                    ReprGrid(other) + "); nothing was merged");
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
            // Serialize produces the byte form as a std::string, which is then handed to Python as
            // bytes.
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

// The result types are made first because the placing and reading methods capture them. Cell,
// Placement and ArchiveStats are bound before Grid, whose methods return them.
void BindGrid(py::module_& m) {
  const py::object eliteArrays = NamedTupleType(
      m, "EliteArrays", {"keys", "program_ids", "fitness"},
      "Elites as arrays (Grid.to_arrays, Grid.sample_elites): keys (K, 4) int64, program_ids "
      "(K,) int64 and fitness (K,) float64; unpacks as a tuple.");
  // AddResult starts as a plain named tuple. The subclass built below under the same name adds
  // `needed` without changing the two-item tuple that unpacks as status, value.
  const py::object addBase = NamedTupleType(
      m, "AddResult", {"status", "value"},
      "What Grid.add did to each candidate: status (N,) int8 and value (N,) float64; unpacks "
      "as a tuple: status, value = grid.add(...). Also needed (N,) int64, apart from the "
      "tuple: how many more evaluations of each candidate the \"adaptive\" rule wants (0 "
      "unless its status is 3).");
  // The pair stays the tuple it was; `needed` rides along in the instance's dict, read by a
  // property (so that it pickles and copies with the pair).
  py::dict space;
  // The subclass copies the base's docstring and takes this module's name, so it documents and
  // reports itself like the base.
  space["__doc__"] = addBase.attr("__doc__");
  space["__module__"] = m.attr("__name__");
  // The subclass declares no __slots__, so its instances get a __dict__, unlike the named-tuple
  // base. The getter reads `needed` from that dict, so an instance built without that entry raises
  // KeyError on access.
  space["needed"] =
      py::module_::import("builtins").attr("property")(py::cpp_function([](const py::object& self) {
        return py::object(self.attr("__dict__")["needed"]);
      }));
  const py::object addResult =
      py::module_::import("builtins").attr("type")("AddResult", py::make_tuple(addBase), space);
  // Passing true for overwrite replaces any attribute already named AddResult, so the module
  // exposes the subclass.
  m.add_object("AddResult", addResult, true);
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
  // size is the only positional argument; bins, ranges, outside, rule and confidence are
  // keyword-only. All default to None, and MakeGrid decides between the two kinds of grid.
  grid.def(py::init(&MakeGrid), py::arg("size") = py::none(), py::kw_only(),
           py::arg("bins") = py::none(), py::arg("ranges") = py::none(),
           py::arg("outside") = py::none(), py::arg("rule") = py::none(),
           py::arg("confidence") = py::none(), kGridInitDoc)
      .def_property_readonly(
          "size",
          [](const Grid& g) -> py::object {
            // A Size() of 0 is shown as None. The property's docstring gives that as the boxed
            // grid whose four counts differ.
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
            // Grid(size) has no box and reports None. A boxed grid gives a list of four (lower,
            // upper) tuples in descriptor order.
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
            // dim is range-checked before it indexes Bins(). With bins[dim] = 4, the loop fills
            // five values, Edge(dim, 0) through Edge(dim, 4).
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
  // The remaining methods are added in order: placing, reads, transport and evidence. The
  // named-tuple types made above are passed to the groups that return them.
  DefPlacing(grid, placeResult, addResult);
  DefReads(grid, eliteArrays, cellArrays, elite);
  DefTransport(grid);
  DefEvidence(grid, m);
}

}  // namespace qelt_python
