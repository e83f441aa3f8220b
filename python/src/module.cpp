// The Python module qelt._qelt: the arena's win rate, Nash value, niche grid, promotion gate
// and opponent selection, with the C++ names in Python's style. Every function gives the
// same doubles as the C++ library, bit for bit: it calls the library itself, compiled with
// the same flags. Arguments are converted strictly (convert.hpp); arrays go in and out as
// numpy arrays that own their memory.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "arena/arena.hpp"
#include "arena/gate.hpp"
#include "arena/psro.hpp"
#include "arena/winrate.hpp"
#include "convert.hpp"
#include "mapelites/grid.hpp"
#include "prng/generator.hpp"

namespace qelt_python {
namespace {

using mapelites::Cell;
using mapelites::Grid;
using mapelites::Placement;

// A Nash result that owns its arrays: the mix and a copy of the win rates it was computed
// from (the C++ result views the caller's list, which Python may free).
struct Nash {
  double value = 0;
  py::array_t<double> mix;
  py::array_t<double> winRates;
};

Nash ToNash(const arena::NashResult& r) {
  return Nash{r.NashValue, ReadOnlyCopy(r.OpponentMix.data(), r.OpponentMix.size()),
              ReadOnlyCopy(r.WinRatePerOpponent.data(), r.WinRatePerOpponent.size())};
}

// A gate's verdict with its Nash result owned (see Nash).
struct GateResult {
  bool promoted = false;
  Nash nash;
  arena::WinRateResult winRate;
  bool mapElitesPlaced = false;
  bool mapElitesImproved = false;
  Placement placement;
  std::string reason;
};

// A gate and the Python grid object it refers to: holding the object keeps the grid alive
// (and in place) for as long as the gate lives, whatever the caller does with its own name
// for the grid.
struct Gate {
  py::object gridObject;
  arena::GateConfig config;
  arena::Gate gate;
};

std::string ReprFloat(double v) { return py::repr(py::float_(v)).cast<std::string>(); }

std::string ReprWinRate(const arena::WinRateResult& r) {
  return "WinRate(wins=" + std::to_string(r.Wins) + ", total=" + std::to_string(r.Total) +
         ", rate=" + ReprFloat(r.Rate) + ", lower=" + ReprFloat(r.Lower) +
         ", upper=" + ReprFloat(r.Upper) + ")";
}

std::string ReprPlacement(const Placement& p) {
  return "Placement(x=" + std::to_string(p.X) + ", y=" + std::to_string(p.Y) +
         ", z=" + std::to_string(p.Z) + ", w=" + std::to_string(p.W) + ")";
}

py::tuple KeyTuple(const mapelites::CellKey& key) {
  return py::make_tuple(key[0], key[1], key[2], key[3]);
}

// The grid of a byte form, or ValueError with Parse's reason.
Grid FromBytes(const py::bytes& data) {
  char* buffer = nullptr;
  py::ssize_t length = 0;
  if (PyBytes_AsStringAndSize(data.ptr(), &buffer, &length) != 0) {
    throw py::error_already_set();
  }
  mapelites::ParseResult parsed =
      mapelites::Parse(std::string_view(buffer, static_cast<std::size_t>(length)));
  if (!parsed.grid) {
    throw py::value_error("Grid.from_bytes(): " + parsed.error);
  }
  return std::move(*parsed.grid);
}

std::vector<double> ToDoubles(py::handle obj, const char* what) {
  const Float64Array array = ToFloat64Array(obj, what);
  RequireDims(array, 1, what, "(N,)");
  return {array.data(), array.data() + array.size()};
}

std::int64_t Iterations(py::handle obj) {
  return ToInt64(obj, "fictitious_play_nash(): iterations");
}

// --- Docstrings: the C++ contracts, in Python's words. -----------------------------------

constexpr const char* kWinRateDoc = R"(win_rate(wins: int, total: int) -> WinRate

The summary of `wins` out of `total` counted games, with the 95% Wilson score interval
(z = 1.96). The doubles are computed in a fixed order and grouping, so they are the same bit
for bit on every build and in C++; rate and both ends always lie within 0..1, never NaN.

Counts that carry no evidence give the neutral summary WinRate(wins=0, total=0, rate=0.5,
lower=0.0, upper=1.0): a total of 0 or below, whatever `wins` is, and a record that
contradicts itself, `wins` below 0 or above a positive `total`.

Raises TypeError when a count is not an integer (a float, a string, a bool) and
OverflowError when it lies outside the int64 range.)";

constexpr const char* kWinRatesDoc = R"(win_rates(wins, totals) -> tuple[ndarray, ndarray, ndarray]

The summaries of many series at once: `wins` and `totals` are integer arrays (or anything
numpy makes one of) of one shape, any shape; the result is (rate, lower, upper), three new
float64 arrays of that shape, whose every element is bit for bit the one win_rate gives for
the pair, neutral pairs included (0.5, 0.0 and 1.0).

Integer arrays of any width, byte order and memory layout are converted exactly; uint64
values above the int64 range raise OverflowError. Float, bool, string and object arrays
raise TypeError; arrays of different shapes raise ValueError (no broadcasting). Releases
the GIL while it computes.)";

constexpr const char* kComputeFromResultDoc = R"(compute_from_result(result: Result) -> WinRate

win_rate(result.wins, result.wins + result.losses + result.draws): matches counted in
`errors` are excluded. A record that contradicts itself, with wins, losses or draws below 0
or a sum beyond the int64 range, gives the neutral summary: it counts no games.)";

constexpr const char* kComputeNashDoc = R"(compute_nash(win_rates) -> Nash

The exact Nash value of a candidate against its opponents, from its win rate against each
(a 1-D sequence of numbers): the minimum entry, with the opponents' weight shared evenly by
every entry equal to it (IEEE comparisons: a NaN entry is never the minimum unless it is
entry 0, which then gives value NaN and all weights 0). An empty list gives value 0.5 and
an empty mix. The result owns copies of its arrays.)";

constexpr const char* kFictitiousPlayDoc =
    R"(fictitious_play_nash(win_rates, iterations: int = 1000) -> Nash

The Nash value by fictitious play over `iterations` rounds (1000 when iterations <= 0): each
round the opponents answer with the first minimal entry, and the mix is the share of rounds
each entry answered. For finite rates this is weight 1 on the first minimum; a NaN entry
anywhere, or an infinite entry of weight 0, makes the value NaN. An empty list gives the
compute_nash result. Cost: iterations * (len(win_rates) - 1) comparisons; releases the GIL
while it runs.)";

constexpr const char* kGridDoc = R"(Grid(size: int)

The niche grid: a MAP-Elites archive over four behaviour descriptors (aggression, economy,
exploration, formation). Each descriptor is cut into `size` equal bins (a size below 1 is
taken as 1); the grid keeps, for every cell reached so far, the single fittest program seen
there. len(grid) is the number of filled niches. Not safe to change from two threads at
once; every method holds the GIL.)";

constexpr const char* kTryPlaceDoc =
    R"(try_place(program_id: int, fitness: float, aggression: float, economy: float, exploration: float, formation: float) -> tuple[Placement, bool]

Offers the program to the cell of the four descriptors. It takes the cell when the cell is
empty or `fitness` is strictly greater than the elite's (a tie, a NaN fitness against an
elite, and any fitness against a NaN elite all leave the elite). Returns the cell and
whether the program was placed.)";

constexpr const char* kTryPlaceManyDoc =
    R"(try_place_many(program_ids, fitness, behaviours) -> ndarray[bool]

N calls of try_place in order: `program_ids` (N,) integers, `fitness` (N,) numbers and
`behaviours` (N, 4) numbers, one row of descriptors per candidate. Returns a new bool array
of shape (N,): whether each candidate was placed when its turn came (a later, fitter one may
have replaced it since). Raises ValueError for arrays of other shapes and TypeError for
arrays of the wrong kind; nothing is placed then.)";

constexpr const char* kBehaviorToCellDoc =
    R"(behavior_to_cell(aggression: float, economy: float, exploration: float, formation: float) -> tuple[int, int, int, int]

The cell of four descriptors: each one's bin. A value v falls in bin floor(v * size), capped
at size - 1, with no lower cap: a value from 1 up (+inf included) is in bin size - 1, a value
below 0 in a negative bin, and a value so far below 0 that the bin would lie below the int64
range (-inf included) in bin -2**63. A NaN falls in bin `size`, which no number reaches.)";

constexpr const char* kGetDoc = R"(get(x: int, y: int, z: int, w: int) -> Cell | None

The elite stored at (x, y, z, w), a copy, or None when the niche is empty.)";

constexpr const char* kElitesDoc = R"(elites() -> list[tuple[tuple[int, int, int, int], Cell]]

The filled niches as (key, cell) pairs, key the niche's four bins, sorted by key
(lexicographically). A snapshot: placing more candidates does not change it.)";

constexpr const char* kToArraysDoc = R"(to_arrays() -> tuple[ndarray, ndarray, ndarray]

The archive as arrays, in the order of elites() (sorted by key): keys of shape (K, 4) int64,
program ids of shape (K,) int64 and fitness of shape (K,) float64, K = len(grid).)";

constexpr const char* kMergeDoc = R"(merge(other: Grid) -> None

Folds `other`'s elites into this grid: every niche filled in either grid ends up holding the
better of the two elites, by one total order of cells: a number beats NaN, between numbers the
higher fitness wins, on equal fitness the lower program id wins. So merging is commutative,
associative and idempotent: any grouping and order of merges of the same grids gives the same
grid. Placing a stream of candidates into several grids and merging them gives the grid that
placing the whole stream into one gives, provided no two candidates of one niche have equal
fitness and none has a NaN fitness. `other` is only read and may be this grid. Raises
ValueError, and changes nothing, when the sizes differ.)";

constexpr const char* kToBytesDoc = R"(to_bytes() -> bytes

The grid's stable byte form: a header (magic "QELTGRID", format version 1, size, cell count),
then each filled niche as its four bins, program id and fitness bits, in ascending order of
the bins, every integer little-endian. Equal grids give equal bytes; 28 bytes plus 48 a cell.)";

constexpr const char* kFromBytesDoc = R"(from_bytes(data: bytes) -> Grid

The grid of a byte form that to_bytes wrote. Raises ValueError naming what is wrong with any
other bytes (truncated, wrong magic, unknown version, a count that does not match the bytes,
a repeated niche, niches out of order, a bin outside the grid's range).)";

constexpr const char* kGateDoc = R"(Gate(config: GateConfig, grid: Grid)

The promotion gate with a copy of `config`, referring to `grid`, which it keeps alive for as
long as it lives. The gate offers every evaluated candidate to the grid.)";

constexpr const char* kEvaluateDoc =
    R"(evaluate(result: Result, program_id: int, fitness: float, behaviour) -> GateResult

Decides on the program from its match series `result` (read, not changed), its fitness and
its behaviour descriptors (aggression, economy, exploration, formation; missing ones are 0.5,
extra ones ignored). The candidate is offered to the grid whatever the verdict. Promoted
when the Nash value reaches nash_threshold, the interval's lower end reaches
win_rate_lower_bound (or that is <= 0), and the candidate took its niche; a criterion that
fails on a NaN counts as failed. The reason reads "promoted: ..." or "rejected: ..." with
the figures behind the verdict, as in C++.)";

constexpr const char* kSelectDiverseDoc =
    R"(select_diverse(pool: list[Bot], n: int, rng: Generator) -> list[Bot]

Draws exactly `n` opponents from `pool` (none when the pool is empty or n <= 0), the same
picks as the C++ selector for the same seed, pool and order.

Reorders `pool`, a list, in place by rating, highest first (equal ratings keep their order,
NaN ratings go last), as the C++ selector reorders its pool. When the pool holds at least n
bots, picks the positions floor((i / n) * m) for i = 0..n-1 (m = len(pool)), spread evenly
from the strongest; otherwise appends whole random permutations of the pool until n are
taken. The selection is then shuffled. Uses `rng` only when the pool is not empty. Returns
new Bot objects, copies of the chosen ones.)";

// --- Bindings --------------------------------------------------------------------------------

void BindWinRate(py::module_& m) {
  py::class_<arena::WinRateResult>(m, "WinRate",
                                   "The win-rate summary of a series: wins of total counted "
                                   "games, the rate and its 95% Wilson interval.")
      .def_readonly("wins", &arena::WinRateResult::Wins, "games won")
      .def_readonly("total", &arena::WinRateResult::Total, "games counted: wins, losses and draws")
      .def_readonly("rate", &arena::WinRateResult::Rate, "wins / total; 0.5 when total is 0")
      .def_readonly("lower", &arena::WinRateResult::Lower,
                    "lower end of the 95% interval, never below 0")
      .def_readonly("upper", &arena::WinRateResult::Upper,
                    "upper end of the 95% interval, never above 1")
      .def("__repr__", &ReprWinRate)
      .def("__eq__", [](const arena::WinRateResult& a, const arena::WinRateResult& b) {
        return a.Wins == b.Wins && a.Total == b.Total && a.Rate == b.Rate && a.Lower == b.Lower &&
               a.Upper == b.Upper;
      });

  m.def(
      "win_rate",
      [](py::handle wins, py::handle total) {
        return arena::WinRate(ToInt64(wins, "win_rate(): wins"),
                              ToInt64(total, "win_rate(): total"));
      },
      py::arg("wins"), py::arg("total"), kWinRateDoc);

  m.def(
      "win_rates",
      [](py::handle winsObj, py::handle totalsObj) {
        const Int64Array wins = ToInt64Array(winsObj, "win_rates(): wins");
        const Int64Array totals = ToInt64Array(totalsObj, "win_rates(): totals");
        const bool same = wins.ndim() == totals.ndim() &&
                          std::equal(wins.shape(), wins.shape() + wins.ndim(), totals.shape());
        if (!same) {
          throw py::value_error("win_rates(): wins has shape " + ShapeText(wins) +
                                " but totals has shape " + ShapeText(totals));
        }
        // The three results are the rows of one new array of shape (3, *shape): one
        // allocation, whose pages the kernel maps in one run (three separate arrays of
        // megabytes each were mapped and zeroed apart, and cost more than the interval).
        std::vector<py::ssize_t> shape{3};
        shape.insert(shape.end(), wins.shape(), wins.shape() + wins.ndim());
        py::array_t<double> block(shape);
        // block[i, ...] is a view of row i, a 0-d array for 0-d input (block[i] would be
        // a scalar copy).
        const auto row = [&block](int i) -> py::object {
          return block[py::make_tuple(i, py::ellipsis())];
        };
        const py::object rate = row(0);
        const py::object lower = row(1);
        const py::object upper = row(2);
        const auto n = static_cast<std::size_t>(wins.size());
        const std::span<const std::int64_t> w(wins.data(), n);
        const std::span<const std::int64_t> t(totals.data(), n);
        double* const out = block.mutable_data();
        const std::span<double> r(out, n);
        const std::span<double> lo(out + n, n);
        const std::span<double> hi(out + 2 * n, n);
        {
          const py::gil_scoped_release release;
          arena::WinRates(w, t, r, lo, hi);
        }
        return py::make_tuple(rate, lower, upper);
      },
      py::arg("wins"), py::arg("totals"), kWinRatesDoc);
}

void BindResult(py::module_& m) {
  py::class_<arena::MatchOutcome>(m, "MatchOutcome",
                                  "The outcome of one match; carried for the producer of a "
                                  "Result, read by nothing in the arena.")
      .def(py::init([](std::string opponentBotId, std::string opponentName,
                       std::int64_t candidateSlot, std::int64_t winner,
                       std::vector<std::int64_t> scores, std::int64_t turns,
                       std::optional<std::string> err) {
             return arena::MatchOutcome{std::move(opponentBotId),
                                        std::move(opponentName),
                                        candidateSlot,
                                        winner,
                                        std::move(scores),
                                        turns,
                                        std::move(err)};
           }),
           py::kw_only(), py::arg("opponent_bot_id") = "", py::arg("opponent_name") = "",
           py::arg("candidate_slot") = 0, py::arg("winner") = 0,
           py::arg("scores") = std::vector<std::int64_t>{}, py::arg("turns") = 0,
           py::arg("err") = py::none())
      .def_readwrite("opponent_bot_id", &arena::MatchOutcome::OpponentBotID)
      .def_readwrite("opponent_name", &arena::MatchOutcome::OpponentName)
      .def_readwrite("candidate_slot", &arena::MatchOutcome::CandidateSlot)
      .def_readwrite("winner", &arena::MatchOutcome::Winner)
      .def_readwrite("scores", &arena::MatchOutcome::Scores)
      .def_readwrite("turns", &arena::MatchOutcome::Turns)
      .def_readwrite("err", &arena::MatchOutcome::Err)
      .def("__repr__", [](const arena::MatchOutcome& o) {
        return "MatchOutcome(opponent_bot_id=" +
               py::repr(py::str(o.OpponentBotID)).cast<std::string>() +
               ", winner=" + std::to_string(o.Winner) + ", turns=" + std::to_string(o.Turns) + ")";
      });

  // The counts are converted strictly, with the argument named in the error; the lists are
  // copied in and out (assign a new list to change one: changing the returned list in place
  // changes nothing).
  auto result = py::class_<arena::Result>(m, "Result",
                                          "One candidate's match series against a set of "
                                          "opponents. The arena reads wins, losses, draws "
                                          "and win_rate_vec; the other fields belong to the "
                                          "record's producer.");
  result.def(py::init([](py::handle wins, py::handle losses, py::handle draws, py::handle errors,
                         py::handle winRateVec, std::string candidateEndpoint,
                         std::vector<arena::MatchOutcome> outcomes,
                         std::map<std::string, double> opponentWinRates) {
               arena::Result r;
               r.Wins = ToInt64(wins, "Result(): wins");
               r.Losses = ToInt64(losses, "Result(): losses");
               r.Draws = ToInt64(draws, "Result(): draws");
               r.Errors = ToInt64(errors, "Result(): errors");
               r.WinRateVec = ToDoubles(winRateVec, "Result(): win_rate_vec");
               r.CandidateEndpoint = std::move(candidateEndpoint);
               r.Outcomes = std::move(outcomes);
               r.OpponentWinRates = std::move(opponentWinRates);
               return r;
             }),
             py::arg("wins") = 0, py::arg("losses") = 0, py::arg("draws") = 0,
             py::arg("errors") = 0, py::arg("win_rate_vec") = py::list(), py::kw_only(),
             py::arg("candidate_endpoint") = "",
             py::arg("outcomes") = std::vector<arena::MatchOutcome>{},
             py::arg("opponent_win_rates") = std::map<std::string, double>{});
  const auto count = [&result](const char* name, std::int64_t arena::Result::*field,
                               const char* doc) {
    const std::string what = std::string("Result.") + name;
    result.def_property(
        name, [field](const arena::Result& r) { return r.*field; },
        [field, what](arena::Result& r, py::handle v) { r.*field = ToInt64(v, what.c_str()); },
        doc);
  };
  count("wins", &arena::Result::Wins, "matches won");
  count("losses", &arena::Result::Losses, "matches lost");
  count("draws", &arena::Result::Draws, "matches drawn");
  count("errors", &arena::Result::Errors, "matches that ended in an error; never counted");
  result
      .def_property(
          "win_rate_vec", [](const arena::Result& r) { return r.WinRateVec; },
          [](arena::Result& r, py::handle v) {
            r.WinRateVec = ToDoubles(v, "Result.win_rate_vec");
          },
          "win rate per opponent, in opponent order (a copy: assign a new list to change it)")
      .def_readwrite("candidate_endpoint", &arena::Result::CandidateEndpoint)
      .def_readwrite("outcomes", &arena::Result::Outcomes,
                     "the matches (a copy: assign a new list to change it)")
      .def_readwrite("opponent_win_rates", &arena::Result::OpponentWinRates,
                     "win rate by opponent id (a copy: assign a new dict to change it)")
      .def("__repr__", [](const arena::Result& r) {
        return "Result(wins=" + std::to_string(r.Wins) + ", losses=" + std::to_string(r.Losses) +
               ", draws=" + std::to_string(r.Draws) + ", errors=" + std::to_string(r.Errors) +
               ", win_rate_vec=" + py::repr(py::cast(r.WinRateVec)).cast<std::string>() + ")";
      });

  m.def(
      "compute_from_result", [](const arena::Result& r) { return arena::ComputeFromResult(r); },
      py::arg("result"), kComputeFromResultDoc);
}

void BindNash(py::module_& m) {
  py::class_<Nash>(m, "Nash",
                   "The opponents' answer and its value. `mix` holds one weight per opponent "
                   "and `win_rates` the rates it answers; both are read-only float64 arrays "
                   "that the object owns.")
      .def_readonly("value", &Nash::value, "the candidate's win rate against the mix")
      .def_readonly("mix", &Nash::mix, "one weight per opponent, in input order")
      .def_readonly("win_rates", &Nash::winRates, "the win rates the mix answers (a copy)")
      .def("__repr__", [](const Nash& n) {
        return "Nash(value=" + ReprFloat(n.value) +
               ", mix=" + py::repr(n.mix.attr("tolist")()).cast<std::string>() + ")";
      });

  m.def(
      "compute_nash",
      [](py::handle winRates) {
        const std::vector<double> rates = ToDoubles(winRates, "compute_nash(): win_rates");
        return ToNash(arena::ComputeNash(rates));
      },
      py::arg("win_rates"), kComputeNashDoc);
  m.def(
      "fictitious_play_nash",
      [](py::handle winRates, py::handle iterations) {
        const std::vector<double> rates = ToDoubles(winRates, "fictitious_play_nash(): win_rates");
        const std::int64_t rounds = Iterations(iterations);
        arena::NashResult r;
        {
          const py::gil_scoped_release release;
          r = arena::FictitiousPlayNash(rates, rounds);
        }
        return ToNash(r);
      },
      py::arg("win_rates"), py::arg("iterations") = 1000, kFictitiousPlayDoc);
}

void BindGrid(py::module_& m) {
  py::class_<Cell>(m, "Cell", "One niche's elite: its program and fitness.")
      .def_readonly("program_id", &Cell::ProgramID)
      .def_readonly("fitness", &Cell::Fitness)
      .def("__repr__",
           [](const Cell& c) {
             return "Cell(program_id=" + std::to_string(c.ProgramID) +
                    ", fitness=" + ReprFloat(c.Fitness) + ")";
           })
      // The same elite (mapelites::Cell's ==): fitness compared by its bits, so that a NaN
      // elite equals itself and archives that hold one compare equal.
      .def("__eq__", [](const Cell& a, const Cell& b) { return a == b; });

  py::class_<Placement>(m, "Placement",
                        "A cell's coordinates for aggression, economy, exploration and "
                        "formation; unpacks as a tuple: x, y, z, w = placement.")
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
      .def("__getitem__", [](const Placement& p, py::handle index) {
        return py::make_tuple(p.X, p.Y, p.Z, p.W)[index];
      });

  py::class_<Grid>(m, "Grid", kGridDoc)
      .def(py::init([](py::handle size) { return mapelites::New(ToInt64(size, "Grid(): size")); }),
           py::arg("size"))
      .def_property_readonly("size", &Grid::Size, "bins per dimension")
      .def("__len__", &Grid::Count)
      .def(
          "try_place",
          [](Grid& g, py::handle id, py::handle fitness, py::handle aggression, py::handle economy,
             py::handle exploration, py::handle formation) {
            return g.TryPlace(ToInt64(id, "try_place(): program_id"),
                              ToDouble(fitness, "try_place(): fitness"),
                              ToDouble(aggression, "try_place(): aggression"),
                              ToDouble(economy, "try_place(): economy"),
                              ToDouble(exploration, "try_place(): exploration"),
                              ToDouble(formation, "try_place(): formation"));
          },
          py::arg("program_id"), py::arg("fitness"), py::arg("aggression"), py::arg("economy"),
          py::arg("exploration"), py::arg("formation"), kTryPlaceDoc)
      .def(
          "try_place_many",
          [](Grid& g, py::handle idsObj, py::handle fitnessObj, py::handle behavioursObj) {
            const Int64Array ids = ToInt64Array(idsObj, "try_place_many(): program_ids");
            const Float64Array fitness = ToFloat64Array(fitnessObj, "try_place_many(): fitness");
            const Float64Array behaviours =
                ToFloat64Array(behavioursObj, "try_place_many(): behaviours");
            RequireDims(ids, 1, "try_place_many(): program_ids", "(N,)");
            RequireDims(fitness, 1, "try_place_many(): fitness", "(N,)");
            if (behaviours.ndim() != 2 || behaviours.shape(1) != 4) {
              throw py::value_error("try_place_many(): behaviours must have shape (N, 4), not " +
                                    ShapeText(behaviours));
            }
            const py::ssize_t n = ids.shape(0);
            if (fitness.shape(0) != n || behaviours.shape(0) != n) {
              throw py::value_error("try_place_many(): program_ids has shape " + ShapeText(ids) +
                                    ", fitness " + ShapeText(fitness) + " and behaviours " +
                                    ShapeText(behaviours) + ": want (N,), (N,) and (N, 4)");
            }
            py::array_t<bool> placed(n);
            bool* out = placed.mutable_data();
            const std::int64_t* id = ids.data();
            const double* fit = fitness.data();
            const double* b = behaviours.data();
            for (py::ssize_t i = 0; i < n; ++i, b += 4) {
              out[i] = g.TryPlace(id[i], fit[i], b[0], b[1], b[2], b[3]).second;
            }
            return placed;
          },
          py::arg("program_ids"), py::arg("fitness"), py::arg("behaviours"), kTryPlaceManyDoc)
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
            return KeyTuple(
                g.BehaviorToCell(ToDouble(aggression, "behavior_to_cell(): aggression"),
                                 ToDouble(economy, "behavior_to_cell(): economy"),
                                 ToDouble(exploration, "behavior_to_cell(): exploration"),
                                 ToDouble(formation, "behavior_to_cell(): formation")));
          },
          py::arg("aggression"), py::arg("economy"), py::arg("exploration"), py::arg("formation"),
          kBehaviorToCellDoc)
      .def(
          "elites",
          [](const Grid& g) {
            py::list out;
            for (const auto& [key, cell] : mapelites::SortedElites(g)) {
              out.append(py::make_tuple(KeyTuple(key), cell));
            }
            return out;
          },
          kElitesDoc)
      .def(
          "to_arrays",
          [](const Grid& g) {
            const auto elites = mapelites::SortedElites(g);
            const auto k = static_cast<py::ssize_t>(elites.size());
            py::array_t<std::int64_t> keys({k, py::ssize_t{4}});
            py::array_t<std::int64_t> ids(k);
            py::array_t<double> fitness(k);
            std::int64_t* keyOut = keys.mutable_data();
            for (py::ssize_t i = 0; i < k; ++i) {
              const auto& [key, cell] = elites[static_cast<std::size_t>(i)];
              std::copy(key.begin(), key.end(), keyOut + 4 * i);
              ids.mutable_data()[i] = cell.ProgramID;
              fitness.mutable_data()[i] = cell.Fitness;
            }
            return py::make_tuple(keys, ids, fitness);
          },
          kToArraysDoc)
      .def(
          "merge",
          [](Grid& g, const Grid& other) {
            if (g.Merge(other) == mapelites::MergeStatus::kSizeMismatch) {
              throw py::value_error("merge(): the grids' sizes differ (" +
                                    std::to_string(g.Size()) + " and " +
                                    std::to_string(other.Size()) + "); nothing was merged");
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
          "from_bytes", [](const py::bytes& data) { return FromBytes(data); }, py::arg("data"),
          kFromBytesDoc)
      .def("__eq__", [](const Grid& a, const Grid& b) { return a == b; })
      .def("__copy__", [](const Grid& g) { return Grid(g); })
      .def(
          "__deepcopy__", [](const Grid& g, py::handle /*memo*/) { return Grid(g); },
          py::arg("memo"))
      // Pickled as its byte form, so that a grid moves between processes (Dask, multiprocessing)
      // as exactly the same archive.
      .def(py::pickle(
          [](const Grid& g) { return py::make_tuple(py::bytes(mapelites::Serialize(g))); },
          [](const py::tuple& state) {
            if (state.size() != 1 || !py::isinstance<py::bytes>(state[0])) {
              throw py::value_error("Grid: cannot unpickle this state");
            }
            return FromBytes(state[0].cast<py::bytes>());
          }))
      .def("__repr__", [](const Grid& g) {
        return "Grid(size=" + std::to_string(g.Size()) + ", niches=" + std::to_string(g.Count()) +
               ")";
      });
}

void BindGate(py::module_& m) {
  py::class_<arena::GateConfig>(m, "GateConfig", "The gate's thresholds.")
      .def(py::init([](py::handle nash, py::handle bound) {
             return arena::GateConfig{ToDouble(nash, "GateConfig(): nash_threshold"),
                                      ToDouble(bound, "GateConfig(): win_rate_lower_bound")};
           }),
           py::arg("nash_threshold") = 0.0, py::arg("win_rate_lower_bound") = 0.0)
      .def_readwrite("nash_threshold", &arena::GateConfig::NashThreshold,
                     "the least Nash value that passes")
      .def_readwrite("win_rate_lower_bound", &arena::GateConfig::WinRateLowerBound,
                     "the least lower interval end that passes; <= 0: no check")
      .def("__repr__", [](const arena::GateConfig& c) {
        return "GateConfig(nash_threshold=" + ReprFloat(c.NashThreshold) +
               ", win_rate_lower_bound=" + ReprFloat(c.WinRateLowerBound) + ")";
      });

  py::class_<GateResult>(m, "GateResult", "One verdict of the gate.")
      .def_readonly("promoted", &GateResult::promoted)
      .def_readonly("nash", &GateResult::nash)
      .def_readonly("win_rate", &GateResult::winRate)
      .def_readonly("map_elites_placed", &GateResult::mapElitesPlaced,
                    "the candidate took its niche in this evaluation")
      .def_readonly("map_elites_improved", &GateResult::mapElitesImproved,
                    "... and the niche already had an elite")
      .def_readonly("placement", &GateResult::placement, "the candidate's cell")
      .def_readonly("reason", &GateResult::reason)
      .def("__repr__", [](const GateResult& r) {
        return std::string("GateResult(promoted=") + (r.promoted ? "True" : "False") +
               ", reason=" + py::repr(py::str(r.reason)).cast<std::string>() + ")";
      });

  py::class_<Gate>(m, "Gate", kGateDoc)
      .def(py::init([](const arena::GateConfig& config, py::object grid) {
             if (!py::isinstance<Grid>(grid)) {
               throw py::type_error(std::string("Gate(): grid must be a Grid, not ") +
                                    Py_TYPE(grid.ptr())->tp_name);
             }
             Grid& g = grid.cast<Grid&>();
             return Gate{std::move(grid), config, arena::NewGate(config, g)};
           }),
           py::arg("config"), py::arg("grid"))
      .def_property_readonly("config", [](const Gate& g) { return g.config; })
      .def_property_readonly("grid", [](const Gate& g) { return g.gridObject; })
      .def(
          "evaluate",
          [](Gate& g, const arena::Result& result, py::handle id, py::handle fitness,
             py::handle behaviour) {
            const std::vector<double> b = ToDoubles(behaviour, "evaluate(): behaviour");
            const arena::GateResult r =
                g.gate.Evaluate(result, ToInt64(id, "evaluate(): program_id"),
                                ToDouble(fitness, "evaluate(): fitness"), b);
            return GateResult{r.Promoted,          ToNash(r.Nash), r.WinRate, r.MapElitesPlaced,
                              r.MapElitesImproved, r.Placement,    r.Reason};
          },
          py::arg("result"), py::arg("program_id"), py::arg("fitness"), py::arg("behaviour"),
          kEvaluateDoc)
      .def("__repr__", [](const Gate& g) {
        return "Gate(config=" + py::repr(py::cast(g.config)).cast<std::string>() +
               ", grid=" + py::repr(g.gridObject).cast<std::string>() + ")";
      });
}

void BindSelection(py::module_& m) {
  py::class_<arena::BotRecord>(m, "Bot",
                               "One opponent bot in a pool. Its repr never shows the secret.")
      .def(py::init([](std::string botId, std::string name, std::string endpointUrl,
                       std::string secret, py::handle ratingMu) {
             return arena::BotRecord{std::move(botId), std::move(name), std::move(endpointUrl),
                                     std::move(secret), ToDouble(ratingMu, "Bot(): rating_mu")};
           }),
           py::arg("bot_id"), py::arg("name"), py::arg("endpoint_url") = "", py::arg("secret") = "",
           py::arg("rating_mu") = 0.0)
      .def_readwrite("bot_id", &arena::BotRecord::BotID)
      .def_readwrite("name", &arena::BotRecord::Name)
      .def_readwrite("endpoint_url", &arena::BotRecord::EndpointURL)
      .def_readwrite("secret", &arena::BotRecord::Secret, "goes with endpoint_url; never shown")
      .def_readwrite("rating_mu", &arena::BotRecord::RatingMu, "higher is stronger")
      .def("__repr__", [](const arena::BotRecord& b) {
        const auto quoted = [](const std::string& s) {
          return py::repr(py::str(s)).cast<std::string>();
        };
        return "Bot(bot_id=" + quoted(b.BotID) + ", name=" + quoted(b.Name) +
               ", endpoint_url=" + quoted(b.EndpointURL) + ", rating_mu=" + ReprFloat(b.RatingMu) +
               ")";
      });

  py::class_<prng::Generator>(m, "Generator",
                              "A seeded pseudo-random generator whose output depends on the "
                              "seed alone: the same numbers as the C++ generator of the same "
                              "seed. Not for secrets.")
      .def(py::init([](py::handle seed) {
             return prng::Generator(ToUInt64(seed, "Generator(): seed"));
           }),
           py::arg("seed"))
      .def("next", &prng::Generator::Next, "the next 64 uniformly random bits, as an int")
      .def(
          "below",
          [](prng::Generator& g, py::handle bound) {
            return g.Below(ToUInt64(bound, "below(): bound"));
          },
          py::arg("bound"), "a uniform integer in [0, bound); 0 when bound is 0")
      .def(
          "permutation",
          [](prng::Generator& g, py::handle k) {
            return g.Permutation(ToInt64(k, "permutation(): k"));
          },
          py::arg("k"), "a uniformly random permutation of 0..k-1 (empty for k <= 0)");

  m.def(
      "select_diverse",
      [](const py::list& pool, py::handle n, prng::Generator& rng) {
        const std::int64_t count = ToInt64(n, "select_diverse(): n");
        // The records go in with their pool positions in place of their ids, so that the
        // order the selector sorts them into can be applied to the caller's list; the
        // selector reads ratings and positions only, never ids.
        std::vector<arena::BotRecord> records;
        std::vector<py::object> objects;
        records.reserve(pool.size());
        objects.reserve(pool.size());
        for (const py::handle item : pool) {
          if (!py::isinstance<arena::BotRecord>(item)) {
            throw py::type_error(
                "select_diverse(): pool must be a list of Bot, not a list "
                "holding " +
                std::string(Py_TYPE(item.ptr())->tp_name));
          }
          auto record = item.cast<arena::BotRecord>();
          record.BotID = std::to_string(records.size());
          records.push_back(std::move(record));
          objects.push_back(py::reinterpret_borrow<py::object>(item));
        }
        const auto position = [](const arena::BotRecord& r) {
          std::size_t at = 0;
          std::from_chars(r.BotID.data(), r.BotID.data() + r.BotID.size(), at);
          return at;
        };
        const std::vector<arena::BotRecord> chosen = arena::selectDiverse(records, count, rng);
        py::list out;
        for (const arena::BotRecord& r : chosen) {
          out.append(py::cast(objects[position(r)].cast<arena::BotRecord>()));
        }
        for (std::size_t i = 0; i < records.size(); ++i) {
          pool[i] = objects[position(records[i])];
        }
        return out;
      },
      py::arg("pool"), py::arg("n"), py::arg("rng"), kSelectDiverseDoc);
}

}  // namespace
}  // namespace qelt_python

PYBIND11_MODULE(_qelt, m) {
  namespace qp = qelt_python;
  // The docstrings carry their own signatures, with the types a caller passes.
  pybind11::options options;
  options.disable_function_signatures();
  m.doc() =
      "The arena of the qelt trainer: win rates with their Wilson interval, the Nash value of "
      "an opponent set, the MAP-Elites niche grid, the promotion gate and opponent "
      "selection, the same bit for bit as the C++ library.";
  qp::BindWinRate(m);
  qp::BindResult(m);
  qp::BindNash(m);
  qp::BindGrid(m);
  qp::BindGate(m);
  qp::BindSelection(m);
}
