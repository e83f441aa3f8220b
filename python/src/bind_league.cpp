// The league area of qelt._qelt: the exact zero-sum solver, the payoff table of a population
// with its meta-game Nash, PFSP weights and opponent draws. The results own their arrays.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bindings.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "interrupt.hpp"
#include "league/payoff_table.hpp"
#include "league/pfsp.hpp"
#include "league/zero_sum.hpp"
#include "prng/generator.hpp"
#include "values.hpp"

namespace qelt_python {
namespace {

// An equilibrium whose mixes are read-only arrays it owns.
struct ZeroSum {
  py::array_t<double> rowMix;
  py::array_t<double> colMix;
  double value = 0;
  double gap = 0;
};

}  // namespace
}  // namespace qelt_python

QELT_PYTHON_CONSTRUCTED(qelt_python::ZeroSum)

namespace qelt_python {
namespace {

// Converts a solver result into the Python-facing equilibrium. Any status other than Solved is
// raised through Raise with the solver's own text, so a returned ZeroSum only ever carries a
// solved game. Each mix is copied into its own array, so the result does not depend on the
// solver's vectors after it returns.
ZeroSum ToZeroSum(const league::ZeroSumResult& r) {
  if (r.Status != league::ZeroSumStatus::Solved) {
    Raise(r.Status, r.Error);
  }
  return ZeroSum{ReadOnlyCopy(r.RowMix.data(), r.RowMix.size()),
                 ReadOnlyCopy(r.ColMix.data(), r.ColMix.size()), r.Value, r.Gap};
}

// A new array of `shape` that takes over `values` (no copy); writable, the caller's own.
template <class T>
py::array_t<T> Owned(std::vector<T>&& values, std::vector<py::ssize_t> shape) {
  // The vector is moved to the heap, which takes over its buffer without copying the elements.
  // Nothing resizes it afterwards, so heap->data() stays valid for as long as the array lives.
  auto* heap = new std::vector<T>(std::move(values));
  // The capsule is the array's base object. When the last NumPy reference goes, its destructor
  // deletes the vector and with it the buffer the array points at.
  const py::capsule owner(heap, [](void* p) { delete static_cast<std::vector<T>*>(p); });
  // The shape's product must equal the vector's length. Every caller builds the shape from the
  // same result's sizes: {k} for a vector of k, or {n, n} for n * n elements.
  return py::array_t<T>(std::move(shape), heap->data(), owner);
}

// Three N x N arrays that take over `a`, `b` and `c`, as a tuple.
template <class T>
py::tuple SquareArrays(std::vector<T>&& a, std::vector<T>&& b, std::vector<T>&& c, py::ssize_t n) {
  // All three arrays get the same square shape. For n = 3, each vector must hold 9 elements, laid
  // out row by row as [i, j] = element i * 3 + j.
  return py::make_tuple(Owned(std::move(a), {n, n}), Owned(std::move(b), {n, n}),
                        Owned(std::move(c), {n, n}));
}

// SolveZeroSum of `game` without the GIL (the game is the binding's own copy), as a ZeroSum;
// a refusal raised as the error table maps its status (ValueError for invalid input,
// MemoryError when the working copies cannot be had), its text prefixed with the call (Label).
// Every 2 ms of solving at most the GIL is taken back for a moment to
// run Python's signal handlers (Poller): an exception they raise (KeyboardInterrupt for
// Ctrl-C) stops the solve and is raised here, with nothing changed.
ZeroSum SolveReleased(const std::vector<double>& game, std::int64_t rows, std::int64_t cols) {
  // The Poller exists before the GIL is released, because its Stop() is what the solver checks
  // while it runs.
  Poller poll;
  league::ZeroSumResult r;
  {
    // The release ends with this block. The GIL is held again before RaiseIfStopped, Label and
    // ToZeroSum, which all create Python objects.
    const py::gil_scoped_release release;
    r = league::SolveZeroSum(game, rows, cols, poll.Stop());
  }
  // The interrupt is checked before the status. An exception set by a signal handler is raised in
  // place of whatever refusal the stopped solve reported.
  poll.RaiseIfStopped();
  // Label is applied only here, after the solve, so the solver's own message is prefixed exactly
  // once before ToZeroSum raises it.
  r.Error = Label(r.Error);
  return ToZeroSum(r);
}

// The elements of a 1-D array argument of integers.
std::vector<std::int64_t> Ints1D(py::handle obj, const char* what) {
  // The conversion, the 1-D check and the memory check all run before any allocation. A 2-D array
  // is refused with the expected shape "(K,)", and an array too large to copy is refused before
  // the vector below is made.
  const Int64Array a = ToInt64Array(obj, what);
  RequireDims(a, 1, what, "(K,)");
  RequireMemory(what, static_cast<std::uint64_t>(a.size()), sizeof(std::int64_t));
  // The elements are copied out, so the returned vector does not depend on the converted array's
  // buffer after this function returns.
  return {a.data(), a.data() + a.size()};
}

// A number of a message, as printf's %g writes it.
std::string GeneralNumber(double v) {
  // snprintf never writes past the 32 bytes it is given. For %g, 0.0001 becomes "0.0001", 1e-7
  // becomes "1e-07" and 123456789 becomes "1.23457e+08".
  char text[32];
  (void)std::snprintf(text, sizeof text, "%g", v);
  return text;
}

// Raises the Python error of a refused call, as the error table maps its code (errors.hpp).
void RaiseUnlessAccepted(const league::TableStatus& s) {
  // None is the one code taken as success. Every other code goes to Raise, which picks the Python
  // exception type, with the table's message prefixed by Label.
  if (s.Code == league::TableError::None) {
    return;
  }
  Raise(s.Code, Label(s.Message));
}

league::Weighting ToWeighting(const std::string& name) {
  // Names are matched exactly and case-sensitively against this list, so "Squared" or "squared "
  // is refused with the ValueError below.
  const std::pair<const char*, league::Weighting> names[] = {
      {"squared", league::Weighting::Squared},
      {"variance", league::Weighting::Variance},
      {"linear", league::Weighting::Linear},
      {"linear_capped", league::Weighting::LinearCapped}};
  for (const auto& [text, weighting] : names) {
    if (name == text) {
      return weighting;
    }
  }
  throw py::value_error(Label("unknown weighting '" + name +
                              "' (one of 'squared', 'variance', 'linear', 'linear_capped')"));
}

// A str argument's value; TypeError naming `what` for anything else.
std::string StrArg(const py::object& obj, const char* what) {
  // The explicit type check turns a non-str into a TypeError that names its type. For example,
  // passing 3 gives "... must be a str, not int" instead of a conversion error.
  if (!py::isinstance<py::str>(obj)) {
    throw py::type_error(Label(what) + " must be a str, not " +
                         std::string(py::str(obj.get_type().attr("__name__"))));
  }
  return ToText(obj, what);
}

league::Draws ToDraws(const py::object& obj) {
  // Exactly two spellings are accepted. Anything else reaches the ValueError, which repeats the
  // value it was given.
  const std::string name = StrArg(obj, "draws");
  if (name == "half") {
    return league::Draws::Half;
  }
  if (name == "loss") {
    return league::Draws::Loss;
  }
  throw py::value_error(Label("draws") + ": unknown value '" + name + "' (one of 'half', 'loss')");
}

// This maps the two Draws values back to the names ToDraws accepts. MetaNash stores that name so
// the string can be pickled and compared.
const char* DrawsName(league::Draws d) { return d == league::Draws::Half ? "half" : "loss"; }

league::NashMethod ToMethod(const py::object& obj) {
  // As with draws, only the two exact spellings "maxent" and "any" are accepted.
  const std::string name = StrArg(obj, "method");
  if (name == "maxent") {
    return league::NashMethod::MaxEntropy;
  }
  if (name == "any") {
    return league::NashMethod::Any;
  }
  throw py::value_error(Label("method") + ": unknown value '" + name +
                        "' (one of 'maxent', 'any')");
}

// The player selection of a call: none (the active players) or a 1-D integer array.
std::optional<std::vector<std::int64_t>> Selection(const py::object& players, const char* what) {
  // None means no selection: the callers then use the table's calls that cover the active players
  // instead of a player list.
  if (players.is_none()) {
    return std::nullopt;
  }
  // An empty list is an empty selection, whatever dtype numpy would give it.
  if (py::isinstance<py::list>(players) || py::isinstance<py::tuple>(players)) {
    // A non-empty list or tuple still goes through Ints1D below. Only the empty case is cut short,
    // and the empty vector is passed on for the table's own calls to judge.
    if (py::len(players) == 0) {
      return std::vector<std::int64_t>{};
    }
  }
  // Any other object, including a NumPy array or a non-empty list, must convert to 1-D integers,
  // or Ints1D raises with `what` named.
  return Ints1D(players, what);
}

// The meta-game's equilibrium as Python sees it: arrays it owns, read-only.
struct MetaNash {
  // These are table indices, in the order of the result the solver returned (the selection's
  // order, or the active players ascending).
  py::array_t<std::int64_t> players;
  py::array_t<double> mix;
  py::array_t<double> nashAverage;
  double gap = 0;
  double entropy = 0;
  // These two fields hold only the names ToMethod and ToDraws accept: "maxent"/"any" and
  // "half"/"loss". The pickle restore refuses any other text.
  std::string method;
  std::string draws;
  // This is True only for a maxent result whose certificate was verified. It is always False for
  // method 'any'.
  bool verified = false;
};

}  // namespace
}  // namespace qelt_python

QELT_PYTHON_CONSTRUCTED(qelt_python::MetaNash)

namespace qelt_python {
namespace {

// The array is made first, and then NumPy's WRITEABLE flag is cleared on the array object itself.
// An assignment from Python, such as z.players[0] = 1, then raises instead of changing the result.
py::array_t<std::int64_t> ReadOnlyInts(const std::vector<std::int64_t>& v) {
  py::array_t<std::int64_t> a = ArrayOf<std::int64_t>(v);
  py::detail::array_proxy(a.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
  return a;
}

// The lengths are compared first, so std::equal never reads past the shorter array. Elements are
// compared as exact integers.
bool SameInts(const py::array_t<std::int64_t>& a, const py::array_t<std::int64_t>& b) {
  return a.size() == b.size() && std::equal(a.data(), a.data() + a.size(), b.data());
}

// This uses exact double equality. A NaN anywhere makes the arrays unequal, even to themselves,
// and 0.0 and -0.0 compare equal.
bool SameDoubles(const py::array_t<double>& a, const py::array_t<double>& b) {
  return a.size() == b.size() && std::equal(a.data(), a.data() + a.size(), b.data());
}

// The table of a byte form; TypeError for anything but a contiguous buffer of bytes,
// ValueError naming the fault of any other bytes.
league::PayoffTable TableFromBytes(py::handle data, const char* what) {
  // An object without the buffer protocol is refused here, before any request, with its type name
  // in the TypeError.
  if (PyUnicode_Check(data.ptr()) || !PyObject_CheckBuffer(data.ptr())) {
    throw py::type_error(Label(what) + " must be bytes, not " + Py_TYPE(data.ptr())->tp_name);
  }
  // The buffer stays held while buffer_info lives, which covers the parse below that reads the
  // caller's memory through it.
  const py::buffer_info buffer = py::reinterpret_borrow<py::buffer>(data).request();
  // Only single-byte items in one dimension with stride 1 are accepted. This lets bytes, bytearray
  // and a plain memoryview of them through. A 2-D memoryview, a strided slice or an int64 array's
  // buffer is refused.
  if (buffer.itemsize != 1 || buffer.ndim != 1 || buffer.strides[0] != 1) {
    throw py::type_error(Label(what) + " must be a contiguous buffer of bytes");
  }
  // The parse reads the caller's bytes through a string_view without copying them. Any fault comes
  // back as text in parsed.Error rather than as an exception.
  league::TableParse parsed = league::PayoffTable::FromBytes(std::string_view(
      static_cast<const char*>(buffer.ptr), static_cast<std::size_t>(buffer.size)));
  if (!parsed.Table) {
    throw py::value_error(Label(what) + ": " + parsed.Error);
  }
  // The parsed table is moved out, so the caller gets it without copying the counts.
  return std::move(*parsed.Table);
}

const league::PayoffTable& TableArgument(py::handle obj, const char* what) {
  // The type is checked first so a wrong argument gets a TypeError naming its type instead of
  // pybind11's generic cast failure.
  if (!py::isinstance<league::PayoffTable>(obj)) {
    throw py::type_error(Label(what) + " must be a PayoffTable, not " +
                         Py_TYPE(obj.ptr())->tp_name);
  }
  // The reference points into the Python object, so it is only valid while obj is alive. Callers
  // that need the table past that point must copy it.
  return obj.cast<const league::PayoffTable&>();
}

// The constants from here down are the docstrings passed as the last argument of the bindings
// further on.
constexpr const char* kSolveDoc =
    R"(A Nash equilibrium of the two-player zero-sum game whose payoff to the row player is the
(m, n) matrix `payoff` (any 2-D array of numbers: floats, integers, nested lists); the column
player gets its negative. Exact to rounding at any scale: the gap is at most 1e-9 times
max |payoff| for every shape and degeneracy, and the same matrix gives the same doubles
whatever its memory layout. A matrix whose entries are all equal gives the uniform mixes.
ValueError for a NaN or infinite entry, an empty dimension or a non-2-D array; TypeError for
an array that is not numeric; MemoryError when the solver's working copies (about 2 * m * n
floats) cannot be allocated. A dense simplex method: O(m * n) per pivot, about min(m, n)
pivots; releases the GIL while it runs, and answers Ctrl-C (or any signal handler that
raises) with that exception within milliseconds.)";

constexpr const char* kZeroSumDoc =
    "An equilibrium of a zero-sum game: `row_mix` (m,) and `col_mix` (n,), probability "
    "distributions (read-only float64 arrays the object owns), `value` = row_mix @ A @ col_mix "
    "and `gap` = max(A @ col_mix) - min(row_mix @ A) (>= 0, 0 at an exact equilibrium).";

constexpr const char* kTableDoc =
    "The payoff table of a league of players 0..len(table)-1: every pair's wins, losses and "
    "draws, kept from both sides (i's wins against j are j's losses against i). Counts never "
    "wrap: a record that would take a count, or a pair's total, beyond int64 is refused. "
    "Every player is active when it joins; retire() keeps a player's index and counts and "
    "leaves it out of the calls that span the active players (win_rates, games, meta_nash, "
    "pfsp) unless `players` names it. Tables merge, compare with ==, travel as bytes "
    "(to_bytes, from_bytes) and pickle (protocols 2 to 5).";

constexpr const char* kTableInitDoc =
    R"(A table of `n_players` players who have played nothing. ValueError when n_players < 0.)";

constexpr const char* kRecordDoc =
    R"(Adds i's results against j (and the mirrored ones of j against i). IndexError for an
unknown player; ValueError for i == j, a negative count or counts beyond int64; the table is
unchanged then.)";

constexpr const char* kRecordManyDoc =
    R"(record(i[k], j[k], wins[k], losses[k], draws[k]) for every k in order, from five 1-D integer
arrays of one length; all or nothing: the first refusal (IndexError or ValueError, naming
the record) leaves the table as it was.)";

constexpr const char* kCountsDoc =
    R"((wins, losses, draws), each a new (N, N) int64 array: wins[i, j] is i's wins against j.)";

constexpr const char* kWinRatesDoc =
    R"((rate, lower, upper), each a new (K, K) float64 array over the active players (ascending,
as active_players() gives them) or the players given (in that order): the 95% Wilson
interval of row's score against column out of their games. draws='half' counts a draw as
half a win for each side (so rate + rate.T is 1 for every played pair); draws='loss' counts
it as a game neither won, bit for bit the arena's win_rate(wins, games). Unplayed pairs and
the diagonal are neutral (0.5, 0, 1): games() tells them apart. IndexError for a player
outside the table; ValueError for a player given twice or an unknown draws.)";

constexpr const char* kGamesDoc =
    R"(A new (K, K) int64 array of the games each pair of the active players (or of those given)
has played, 0 on the diagonal: games() == 0 marks the pairs whose rates are only the
neutral 0.5.)";

constexpr const char* kMetaNashDoc =
    R"(The Nash equilibrium of the population game rate - rate.T of the active players (or of
those given), with the rates of win_rates(players, draws). method='maxent' gives the unique
maximum-entropy equilibrium: every player that some equilibrium uses has weight, exact
copies of a player get equal weights, and the answer does not depend on the players' order.
Its result has verified True when the optimality conditions were checked and hold; when
they do not, the call warns (RuntimeWarning, naming the failed checks) and returns the best
answer it found with verified False. method='any' gives the equilibrium the simplex method
ends at (one vertex of the set). The result's nash_average is each player's expected edge
against the mixture. ValueError for no players, a player given twice, an unknown method or
draws; IndexError for a player outside the table; MemoryError, naming the number of
players, when the meta-game or its solver's working copies cannot be allocated. Releases the GIL while it solves, and answers Ctrl-C (or any signal
handler that raises) within milliseconds of solving, raising its exception.)";

constexpr const char* kPfspTableDoc =
    R"((opponents, weights): the active players (or those given) other than the learner i, as an
int64 array, and their PFSP weights pfsp_weights(rates of i against them, weighting),
summing to 1. i itself is never among the opponents. An opponent i has not played counts as
an even one (rate 0.5). Draw by opponents[sample_opponents(weights, n, rng)]. IndexError
for an unknown i or player; ValueError when no opponent is left, for a player given twice
or an unknown weighting or draws.)";

constexpr const char* kMergeTableDoc =
    R"(Adds every count of `other`, a table of the same number of players, to this table's:
commutative and associative, so tables kept by separate workers pool to the same table in
any order. A player stays active only when it is active in both. ValueError, and nothing
changed, for another number of players or counts beyond int64. `other` may be this table.)";

constexpr const char* kTableToBytesDoc =
    R"(The table's stable byte form: magic "QELTPTAB", format version 1, the number of players,
one active mark a player, the played pairs (i < j ascending, with i's wins, j's wins and
the draws), and an XXH3-64 checksum of everything before it; every integer little-endian.
Equal tables give equal bytes.)";

constexpr const char* kTableFromBytesDoc =
    R"(The table of a byte form that to_bytes wrote. ValueError naming the fault of any other
bytes (truncated, wrong magic, unknown version, checksum mismatch, pairs out of order or
outside the table, negative counts, trailing bytes); TypeError for anything but bytes.)";

constexpr const char* kMetaNashClassDoc =
    "The meta-game's equilibrium: `players` (int64, the table's indices), `mix` (their "
    "weights, a probability distribution) and `nash_average` (each player's expected edge "
    "against the mixture, <= 0, 0 on its support), read-only arrays it owns; `gap` (>= 0, 0 at "
    "an exact equilibrium), `entropy` of the mixture, the `method` and `draws` it was solved "
    "with, and `verified` (for 'maxent': the optimality conditions were checked and hold).";

constexpr const char* kPfspDoc =
    R"(Prioritized fictitious self-play weights from the learner's win rate x against each
opponent: f(x) = (1 - x)**2 ('squared'), x * (1 - x) ('variance'), 1 - x ('linear') or
min(0.5, 1 - x) ('linear_capped'), normalised to sum 1; uniform when every f(x) is 0.
ValueError for an empty array, a NaN, a rate outside [0, 1] or an unknown weighting.)";

constexpr const char* kSampleDoc =
    R"(n indices (int64) drawn with replacement, index i with probability weights[i] / sum(weights),
by the alias method in exact integer arithmetic from `rng` (a qelt.Generator, whose state
the draws advance, or an int seed): the same seed gives the same
draws on every platform, weights scaled by a power of two (or by any factor that keeps them
exactly proportional) give the same draws, and an index of weight 0 is never drawn. O(K)
set-up, O(1) a draw. ValueError for a negative, NaN or infinite weight, weights that are all
0 or empty, or n < 0, and KeyboardInterrupt for Ctrl-C; rng is untouched then.)";

void BindZeroSum(py::module_& m) {
  // The class has read-only attributes over the stored arrays. A Python caller cannot reassign
  // them, and the arrays themselves are read-only copies.
  py::class_<ZeroSum> zeroSum(m, "ZeroSum", kZeroSumDoc);
  zeroSum.def_readonly("row_mix", &ZeroSum::rowMix, "the row player's mix, one weight per row")
      .def_readonly("col_mix", &ZeroSum::colMix, "the column player's mix, one per column")
      .def_readonly("value", &ZeroSum::value, "the game's value, row_mix @ A @ col_mix")
      .def_readonly("gap", &ZeroSum::gap,
                    "max(A @ col_mix) - min(row_mix @ A), from the returned mixes")
      .def("__repr__",
           [](const ZeroSum& z) {
             // The two floats go through ReprFloat. The mixes go through their Python lists, so
             // the repr shows plain numbers rather than array(...) text.
             return "ZeroSum(value=" + ReprFloat(z.value) + ", gap=" + ReprFloat(z.gap) +
                    ", row_mix=" + py::repr(z.rowMix.attr("tolist")()).cast<std::string>() +
                    ", col_mix=" + py::repr(z.colMix.attr("tolist")()).cast<std::string>() + ")";
           })
      // Pickled as its two mixes, value and gap; the mixes come back owned and read-only.
      .def(py::pickle(
          [](const ZeroSum& z) { return py::make_tuple(z.rowMix, z.colMix, z.value, z.gap); },
          [](const py::tuple& state) {
            // The state must have the four parts the getstate lambda above writes: row_mix,
            // col_mix, value and gap, in that order.
            const py::tuple t = StateTuple(state, "ZeroSum", 4);
            league::ZeroSumResult parts;
            parts.RowMix = ToDoubles(t[0], "ZeroSum state: row_mix");
            parts.ColMix = ToDoubles(t[1], "ZeroSum state: col_mix");
            parts.Value = ToDouble(t[2], "ZeroSum state: value");
            parts.Gap = ToDouble(t[3], "ZeroSum state: gap");
            // The restored parts are checked by ZeroSumFault before anything is built. A non-empty
            // fault text refuses the whole state with a ValueError, so an object is never half
            // restored.
            if (const std::string fault = league::ZeroSumFault(parts); !fault.empty()) {
              throw py::value_error("ZeroSum state: " + fault);
            }
            const auto& row = parts.RowMix;
            const auto& col = parts.ColMix;
            // As in ToZeroSum, the checked mixes are copied into new read-only arrays.
            return ZeroSum{ReadOnlyCopy(row.data(), row.size()),
                           ReadOnlyCopy(col.data(), col.size()), parts.Value, parts.Gap};
          }))
      .def("__eq__",
           [](const ZeroSum& a, py::handle other) -> py::object {
             // Returning NotImplemented lets Python try the other operand and then fall back to
             // identity. ZeroSum == 1 is therefore False rather than an error.
             if (!py::isinstance<ZeroSum>(other)) {
               return py::reinterpret_borrow<py::object>(Py_NotImplemented);
             }
             const auto& b = other.cast<const ZeroSum&>();
             // Every part must match exactly, including value and gap as doubles. Two solutions
             // that differ only by rounding in one weight are unequal.
             return py::bool_(SameDoubles(a.rowMix, b.rowMix) && SameDoubles(a.colMix, b.colMix) &&
                              a.value == b.value && a.gap == b.gap);
           })
      .attr("__hash__") = py::none();

  m.def(
      "solve_zero_sum",
      [](py::handle payoff) {
        // Any 2-D numeric input is accepted. RequireDims refuses other ranks with the expected
        // shape "(m, n)" in the message.
        const Float64Array a = ToFloat64Array(payoff, "payoff");
        RequireDims(a, 2, "payoff", "(m, n)");
        // A copy: the caller's array could change while the solve runs without the GIL. (The
        // solver answers for its own working copies: OutOfMemory, raised as MemoryError.)
        RequireMemory("payoff", static_cast<std::uint64_t>(a.size()), sizeof(double));
        // The doubles are taken in the order a.data() holds them. The solver reads them as a rows
        // x cols matrix from shape(0) and shape(1).
        const std::vector<double> values(a.data(), a.data() + a.size());
        return SolveReleased(values, a.shape(0), a.shape(1));
      },
      py::arg("payoff"), kSolveDoc);
}

void BindMetaNash(py::module_& m) {
  // MetaNash objects are built by TableMetaNash or by the pickle restore below. Python code does
  // not construct them directly.
  py::class_<MetaNash> metaNash(m, "MetaNash", kMetaNashClassDoc);
  metaNash.def_readonly("players", &MetaNash::players, "the players, the table's indices")
      .def_readonly("mix", &MetaNash::mix, "each player's weight in the mixture")
      .def_readonly("nash_average", &MetaNash::nashAverage,
                    "each player's expected edge against the mixture")
      .def_readonly("gap", &MetaNash::gap, "max(A @ mix) - min(mix @ A), >= 0")
      .def_readonly("entropy", &MetaNash::entropy, "-sum(mix * log(mix)) over the support")
      .def_readonly("method", &MetaNash::method, "'maxent' or 'any'")
      .def_readonly("draws", &MetaNash::draws, "'half' or 'loss'")
      .def_readonly("verified", &MetaNash::verified,
                    "whether the optimality conditions were checked and hold ('maxent')")
      .def("__repr__",
           [](const MetaNash& z) {
             // The repr shows method, draws, gap, entropy, players and mix. nash_average and
             // verified are left out of it.
             return "MetaNash(method='" + z.method + "', draws='" + z.draws +
                    "', gap=" + ReprFloat(z.gap) + ", entropy=" + ReprFloat(z.entropy) +
                    ", players=" + py::repr(z.players.attr("tolist")()).cast<std::string>() +
                    ", mix=" + py::repr(z.mix.attr("tolist")()).cast<std::string>() + ")";
           })
      .def("__eq__",
           [](const MetaNash& a, py::handle other) -> py::object {
             if (!py::isinstance<MetaNash>(other)) {
               return py::reinterpret_borrow<py::object>(Py_NotImplemented);
             }
             const auto& b = other.cast<const MetaNash&>();
             // Every field takes part in equality, including the strings and verified. Two solves
             // that differ only in draws are unequal.
             return py::bool_(SameInts(a.players, b.players) && SameDoubles(a.mix, b.mix) &&
                              SameDoubles(a.nashAverage, b.nashAverage) && a.gap == b.gap &&
                              a.entropy == b.entropy && a.method == b.method &&
                              a.draws == b.draws && a.verified == b.verified);
           })
      .def(py::pickle(
          [](const MetaNash& z) {
            return py::make_tuple(z.players, z.mix, z.nashAverage, z.gap, z.entropy, z.method,
                                  z.draws, z.verified);
          },
          [](const py::tuple& state) {
            // The state must have the eight parts in the getstate order: players, mix,
            // nash_average, gap, entropy, method, draws, verified.
            const py::tuple t = StateTuple(state, "MetaNash", 8);
            const Int64Array players = ToInt64Array(t[0], "MetaNash state: players");
            RequireDims(players, 1, "MetaNash state: players", "(K,)");
            const std::vector<double> mix = ToDoubles(t[1], "MetaNash state: mix");
            const std::vector<double> avg = ToDoubles(t[2], "MetaNash state: nash_average");
            // The three arrays must share one length. For example, three players with two weights
            // is refused before MetaNashFault sees the parts.
            if (mix.size() != static_cast<std::size_t>(players.size()) ||
                avg.size() != mix.size()) {
              throw py::value_error("MetaNash state: the arrays differ in length");
            }
            league::MetaNashResult parts;
            parts.Players.assign(players.data(), players.data() + players.size());
            parts.Mix = mix;
            parts.NashAverage = avg;
            parts.Gap = ToDouble(t[3], "MetaNash state: gap");
            parts.Entropy = ToDouble(t[4], "MetaNash state: entropy");
            // Only the numeric parts go through MetaNashFault. Method, draws and verified are
            // checked by hand below.
            if (const std::string fault = league::MetaNashFault(parts); !fault.empty()) {
              throw py::value_error("MetaNash state: " + fault);
            }
            MetaNash z;
            // The checked values are copied into new read-only arrays, like a fresh result from
            // TableMetaNash.
            z.players = ReadOnlyInts(parts.Players);
            z.mix = ReadOnlyCopy(mix.data(), mix.size());
            z.nashAverage = ReadOnlyCopy(avg.data(), avg.size());
            z.gap = parts.Gap;
            z.entropy = parts.Entropy;
            // method and draws must be str objects holding one of the known names. A str with
            // another value is refused just after.
            z.method = StrArg(t[5], "MetaNash state: method");
            z.draws = StrArg(t[6], "MetaNash state: draws");
            if ((z.method != "maxent" && z.method != "any") ||
                (z.draws != "half" && z.draws != "loss")) {
              throw py::value_error("MetaNash state: unknown method or draws");
            }
            // An exact bool is required. The int 1 is refused even though it would cast to true.
            if (!py::isinstance<py::bool_>(t[7])) {
              throw py::type_error("MetaNash state: verified must be a bool");
            }
            z.verified = t[7].cast<bool>();
            return z;
          }))
      .attr("__hash__") = py::none();
}

// PayoffTable.meta_nash: the selection checked and the game copied with the GIL held, the
// solve on the copy without it, answering Ctrl-C.
MetaNash TableMetaNash(const league::PayoffTable& t, const py::object& players,
                       const py::object& method, const py::object& draws) {
  using league::PayoffTable;
  // Arguments are parsed in order: players, then method, then draws. With several bad arguments,
  // the error names the first of these.
  const auto sel = Selection(players, "players");
  const league::NashMethod how = ToMethod(method);
  const league::Draws d = ToDraws(draws);
  // The selection is checked and the game read with the GIL held (the table may
  // change afterwards); the solve runs on a copy without it.
  const league::TableStatus status = sel ? t.CheckSelection(*sel) : league::TableStatus{};
  RaiseUnlessAccepted(status);
  // chosen keeps the caller's order for an explicit selection, or is the active players ascending.
  // It is also the player count used in the warning text.
  const std::vector<std::int64_t> chosen = sel ? *sel : t.ActivePlayers();
  // A copy, because Python may change `t` while the solve runs without the GIL.
  std::optional<PayoffTable> copy;
  try {
    // Copying the table may fail on memory. That failure is turned into a MemoryError naming the
    // table's size; for 1000 players the text ends "1000 players (3 1000 x 1000 counts)".
    copy.emplace(t);
  } catch (const std::bad_alloc&) {
    const std::string n = std::to_string(t.Size());
    const std::string text = Label("not enough memory for a copy of the table of ") + n +
                             " players (3 " + n + " x " + n + " counts)";
    // The Python error is set directly, and error_already_set carries that exact exception out
    // through pybind11.
    PyErr_SetString(PyExc_MemoryError, text.c_str());
    throw py::error_already_set();
  }
  league::MetaNashResult r;
  Poller poll;
  {
    const py::gil_scoped_release release;
    // The solve works on the copy, so Python threads may record into `t` meanwhile without
    // affecting this answer.
    r = copy->MetaNash(chosen, how, d, poll.Stop());
  }
  // The interrupt is checked before the result's status, as in SolveReleased.
  poll.RaiseIfStopped();
  RaiseUnlessAccepted(r.Status);
  // Only maxent carries a certificate that can fail. When it fails, the result is still returned,
  // but the caller is warned and verified is left False.
  if (how == league::NashMethod::MaxEntropy && !r.Certificate.Verified) {
    // The answer stands (an equilibrium, or the simplex's where nothing better was found),
    // but the caller is told that its optimality could not be shown.
    const league::MaxEntCertificate& c = r.Certificate;
    // The message lists every certificate figure through GeneralNumber, for example "stationarity
    // 1e-07", so a caller can see which check failed.
    const std::string text =
        Label("the maximum-entropy mixture of ") + std::to_string(chosen.size()) +
        " players failed its own check (max(A x) " + GeneralNumber(c.Feasibility) +
        ", stationarity " + GeneralNumber(c.Stationarity) + ", smallest multiplier " +
        GeneralNumber(c.MinMultiplier) + ", exclusion margin " + GeneralNumber(c.ExclusionMargin) +
        ", inclusion margin " + GeneralNumber(c.InclusionMargin) + " against residual " +
        GeneralNumber(c.ExclusionResidual) +
        "): it may not be the maximum-entropy equilibrium, and its verified is False";
    // PyErr_WarnEx returns non-zero when a warnings filter turns the warning into an exception.
    // The exception it set is then raised in place of the result.
    if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) != 0) {
      throw py::error_already_set();  // warnings turned into errors
    }
  }
  MetaNash z;
  z.players = ReadOnlyInts(r.Players);
  z.mix = ReadOnlyCopy(r.Mix.data(), r.Mix.size());
  z.nashAverage = ReadOnlyCopy(r.NashAverage.data(), r.NashAverage.size());
  z.gap = r.Gap;
  z.entropy = r.Entropy;
  // These names are the ones ToMethod and ToDraws accept, so the pickle restore takes the result
  // back.
  z.method = how == league::NashMethod::MaxEntropy ? "maxent" : "any";
  z.draws = DrawsName(d);
  // For 'any', verified is always False, whatever the certificate holds.
  z.verified = how == league::NashMethod::MaxEntropy && r.Certificate.Verified;
  return z;
}

// The table's counts: making one, adding and retiring players, recording results, reading
// the counts back.
void DefTableRecords(py::class_<league::PayoffTable>& table, const py::object& tableCounts) {
  using league::PayoffTable;
  table
      .def(py::init([](py::handle players) {
             // A non-integer n_players is refused here, before any size check.
             const std::int64_t n = ToInt64(players, "n_players");
             // Three n x n tables of counts, refused by size before anything is allocated
             // (the table's own checks come first: a count it refuses is never sized).
             if (n >= 0 && n <= league::kMaxPlayers) {
               RequireMemory("n_players",
                             static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(n),
                             3 * sizeof(std::int64_t));
             }
             // The status is raised before the table is moved out, so a refused size never
             // produces an object.
             auto [made, status] = PayoffTable::Create(n);
             RaiseUnlessAccepted(status);
             return std::move(made);
           }),
           py::arg("n_players") = 0, kTableInitDoc)
      .def("add_player", &PayoffTable::AddPlayer,
           "Adds a player who has played "
           "nothing; returns its index.")
      .def("__len__", &PayoffTable::Size)
      .def(
          "record",
          [](PayoffTable& t, py::handle i, py::handle j, py::handle wins, py::handle losses,
             py::handle draws) {
            // The five arguments are converted in order i, j, wins, losses, draws. A bad type is
            // reported for the first such argument, before Record runs.
            RaiseUnlessAccepted(t.Record(ToInt64(i, "i"), ToInt64(j, "j"), ToInt64(wins, "wins"),
                                         ToInt64(losses, "losses"), ToInt64(draws, "draws")));
          },
          py::arg("i"), py::arg("j"), py::arg("wins"), py::arg("losses"), py::arg("draws") = 0,
          kRecordDoc)
      .def(
          "record_many",
          [](PayoffTable& t, py::handle i, py::handle j, py::handle wins, py::handle losses,
             py::handle draws) {
            // Each argument is copied into its own vector. Matching lengths and the all-or-nothing
            // rule are left to RecordMany, whose status is raised here.
            RaiseUnlessAccepted(t.RecordMany(Ints1D(i, "i"), Ints1D(j, "j"), Ints1D(wins, "wins"),
                                             Ints1D(losses, "losses"), Ints1D(draws, "draws")));
          },
          py::arg("i"), py::arg("j"), py::arg("wins"), py::arg("losses"), py::arg("draws"),
          kRecordManyDoc)
      .def(
          "counts",
          [tableCounts](const PayoffTable& t) {
            // The three count vectors are moved into arrays without copying. Unpacking the tuple
            // passes them positionally, so they land in wins, losses and draws in that order.
            league::TableCounts c = t.Counts();
            return tableCounts(*SquareArrays(std::move(c.Wins), std::move(c.Losses),
                                             std::move(c.Draws), t.Size()));
          },
          kCountsDoc)
      .def(
          "retire",
          [](PayoffTable& t, py::handle i) { RaiseUnlessAccepted(t.Retire(ToInt64(i, "i"))); },
          py::arg("i"),
          "Marks player i retired: it keeps "
          "its index and counts, may still be recorded, and is left out of the calls that "
          "span the active players by default. IndexError for an unknown player.")
      .def(
          "reinstate",
          [](PayoffTable& t, py::handle i) { RaiseUnlessAccepted(t.Reinstate(ToInt64(i, "i"))); },
          py::arg("i"),
          "Marks player i active "
          "again. IndexError for an unknown player.")
      .def(
          "is_active",
          [](const PayoffTable& t, py::handle i) {
            // The range check is done here so that is_active raises IndexError with the table
            // size. A negative index such as -1 is refused rather than counting from the end.
            const std::int64_t k = ToInt64(i, "i");
            if (k < 0 || k >= t.Size()) {
              throw py::index_error(Label("player ") + std::to_string(k) +
                                    " is not in the table (size " + std::to_string(t.Size()) + ")");
            }
            return t.IsActive(k);
          },
          py::arg("i"),
          "Whether player i is "
          "active. IndexError for an unknown player.")
      .def(
          "active_players",
          [](const PayoffTable& t) { return ArrayOf<std::int64_t>(t.ActivePlayers()); },
          "The active players' "
          "indices, ascending, as a new int64 array.");
}

// What the table tells: games, win rates, the meta-game's equilibrium, PFSP weights.
void DefTableReads(py::class_<league::PayoffTable>& table, const py::object& winRates) {
  using league::PayoffTable;
  table
      .def(
          "games",
          [](const PayoffTable& t, const py::object& players) {
            // The games counts come from the WinRates result. The draws setting passed is Loss,
            // and only r.Games and r.Players are used.
            const auto sel = Selection(players, "players");
            league::TableRates r =
                sel ? t.WinRates(*sel, league::Draws::Loss) : t.WinRates(league::Draws::Loss);
            RaiseUnlessAccepted(r.Status);
            const auto k = static_cast<py::ssize_t>(r.Players.size());
            // The array is K x K for the K players of the result: the selection's length, or the
            // number of active players.
            return Owned(std::move(r.Games), {k, k});
          },
          py::arg("players") = py::none(), kGamesDoc)
      .def(
          "win_rates",
          [winRates](const PayoffTable& t, const py::object& players, const py::object& draws) {
            // As in meta_nash, players is parsed before draws, so a bad players argument is
            // reported first.
            const auto sel = Selection(players, "players");
            const league::Draws d = ToDraws(draws);
            // With the GIL held (the table is read in place), answering Ctrl-C.
            Poller poll;
            // This runs without releasing the GIL. StopWithGil is the stop check for that case,
            // and its interrupt is raised before the status, as in the released solves.
            league::TableRates r =
                sel ? t.WinRates(*sel, d, poll.StopWithGil()) : t.WinRates(d, poll.StopWithGil());
            poll.RaiseIfStopped();
            RaiseUnlessAccepted(r.Status);
            const auto k = static_cast<py::ssize_t>(r.Players.size());
            // The winRates type is called with the unpacked triple, so its fields receive rate,
            // lower and upper in that order.
            return winRates(
                *SquareArrays(std::move(r.Rate), std::move(r.Lower), std::move(r.Upper), k));
          },
          py::arg("players") = py::none(), py::arg("draws") = "half", kWinRatesDoc)
      .def("meta_nash", &TableMetaNash, py::arg("players") = py::none(),
           py::arg("method") = "maxent", py::arg("draws") = "half", kMetaNashDoc)
      .def(
          "pfsp",
          [](const PayoffTable& t, py::handle i, const py::object& weighting,
             const py::object& players, const py::object& draws) {
            // Arguments are converted in order i, weighting, players, draws. The first bad one is
            // the one reported.
            const std::int64_t learner = ToInt64(i, "i");
            const league::Weighting w = ToWeighting(StrArg(weighting, "weighting"));
            const auto sel = Selection(players, "players");
            const league::Draws d = ToDraws(draws);
            league::LearnerWeights r =
                sel ? league::Pfsp(t, learner, *sel, w, d) : league::Pfsp(t, learner, w, d);
            RaiseUnlessAccepted(r.Status);
            const auto k = static_cast<py::ssize_t>(r.Opponents.size());
            // Opponents and weights have the same length k and are moved into arrays without
            // copying.
            return py::make_tuple(Owned(std::move(r.Opponents), {k}),
                                  Owned(std::move(r.Weights), {k}));
          },
          py::arg("i"), py::arg("weighting") = "squared", py::arg("players") = py::none(),
          py::arg("draws") = "half", kPfspTableDoc);
}

// The table as a value: merging, its byte form, equality, copies, pickling, repr.
void DefTableValue(py::class_<league::PayoffTable>& table) {
  using league::PayoffTable;
  table
      .def(
          "merge",
          [](PayoffTable& t, py::handle other) {
            // A copy first: `other` may be this very table.
            const PayoffTable from = TableArgument(other, "other");
            // Merge reports a refusal through its status, and that status is raised here.
            RaiseUnlessAccepted(t.Merge(from));
          },
          py::arg("other"), kMergeTableDoc)
      .def(
          "to_bytes", [](const PayoffTable& t) { return py::bytes(t.ToBytes()); }, kTableToBytesDoc)
      .def_static(
          "from_bytes", [](py::handle data) { return TableFromBytes(data, "data"); },
          py::arg("data"), kTableFromBytesDoc)
      .def("__eq__", [](const PayoffTable& a, py::handle other) -> py::object {
        // As with ZeroSum, a non-table operand gives NotImplemented rather than False or an error.
        if (!py::isinstance<PayoffTable>(other)) {
          return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        }
        return py::bool_(a == other.cast<const PayoffTable&>());
      });
  DefCopies(table);
  table
      // Pickled as its byte form (counts, active marks, checksum), so that a table moves
      // between processes (Dask, multiprocessing) as exactly the same table.
      .def(py::pickle([](const PayoffTable& t) { return py::make_tuple(py::bytes(t.ToBytes())); },
                      [](const py::tuple& state) {
                        // The state is the one-element tuple getstate writes. Its bytes go through
                        // the same parse as from_bytes, so a damaged pickle raises ValueError
                        // naming "PayoffTable state".
                        const py::tuple t = StateTuple(state, "PayoffTable", 1);
                        return TableFromBytes(t[0], "PayoffTable state");
                      }))
      .def("__repr__",
           [](const PayoffTable& t) {
             // For example, a table of five players with one retired reads
             // "PayoffTable(n_players=5, active=4)".
             return "PayoffTable(n_players=" + std::to_string(t.Size()) +
                    ", active=" + std::to_string(t.ActivePlayers().size()) + ")";
           })
      .attr("__hash__") = py::none();
}

void BindPayoffTable(py::module_& m) {
  using league::PayoffTable;
  // This builds the named-tuple type that counts() returns, with fields wins, losses and draws,
  // and passes it to DefTableRecords.
  const py::object tableCounts = NamedTupleType(
      m, "TableCounts", {"wins", "losses", "draws"},
      "A payoff table's counts (PayoffTable.counts): wins, losses and draws, (N, N) int64, "
      "[i, j] the results of i against j; unpacks as a tuple.");
  // WinRates must already be an attribute of the module when this runs. Accessing
  // m.attr("WinRates") raises otherwise, and the import fails.
  const py::object winRates = m.attr("WinRates");
  // The three Def helpers below each add their methods to this one class object.
  py::class_<PayoffTable> table(m, "PayoffTable", kTableDoc);
  DefTableRecords(table, tableCounts);
  DefTableReads(table, winRates);
  DefTableValue(table);
}

void BindPfsp(py::module_& m) {
  m.def(
      "pfsp_weights",
      [](py::handle winRates, const py::object& weighting) {
        // The rates are converted before weighting is checked, so bad rates are reported first.
        const std::vector<double> rates = ToDoubles(winRates, "win_rates");
        if (!py::isinstance<py::str>(weighting)) {
          throw py::type_error(Label("weighting") + " must be a str, not " +
                               std::string(py::str(weighting.get_type().attr("__name__"))));
        }
        // The weighting is checked as a str above, then mapped by ToWeighting, which raises
        // ValueError for an unknown name.
        league::WeightsResult r =
            league::PfspWeights(rates, ToWeighting(ToText(weighting, "weighting")));
        // PfspWeights reports a refusal as text. Any non-empty text becomes a ValueError with the
        // call's label.
        if (!r.Error.empty()) {
          throw py::value_error(Label(r.Error));
        }
        const auto k = static_cast<py::ssize_t>(r.Weights.size());
        return Owned(std::move(r.Weights), {k});
      },
      py::arg("win_rates"), py::arg("weighting") = "squared", kPfspDoc);

  m.def(
      "sample_opponents",
      [](py::handle weights, py::handle n, py::handle rng) {
        const std::vector<double> w = ToDoubles(weights, "weights");
        const std::int64_t count = ToInt64(n, "n");
        // seeded holds a generator made from an int seed, when one is given. generator then refers
        // to it, or to the caller's own Generator.
        std::optional<prng::Generator> seeded;
        prng::Generator& generator = ToGenerator(rng, "rng", seeded);
        // A negative n is sized as 0, so the memory check never sees a wrapped count.
        // SampleOpponents then judges n itself.
        RequireMemory("n", static_cast<std::uint64_t>(std::max<std::int64_t>(count, 0)),
                      sizeof(std::int64_t));
        // The draws come from a copy of the generator without the GIL (the caller's threads
        // may use the generator meanwhile); it takes the copy's state once they are done.
        prng::Generator draws = generator;
        Poller poll;
        league::SampleResult r;
        {
          const py::gil_scoped_release release;
          r = league::SampleOpponents(w, count, draws, poll.Stop());
        }
        poll.RaiseIfStopped();  // stopped: the generator is untouched
        // The caller's generator, or the seeded one, takes the copy's state. This runs only when
        // no interrupt was raised.
        generator = draws;
        if (!r.Error.empty()) {
          throw py::value_error(Label(r.Error));
        }
        const auto size = static_cast<py::ssize_t>(r.Indices.size());
        // The returned index array is moved without copying, with one entry for each of the n
        // draws.
        return Owned(std::move(r.Indices), {size});
      },
      py::arg("weights"), py::arg("n"), py::arg("rng"), kSampleDoc);
}

}  // namespace

// The order matters only in one place: BindPayoffTable reads WinRates from the module, so that
// type must be bound before BindLeague runs.
void BindLeague(py::module_& m) {
  BindZeroSum(m);
  BindMetaNash(m);
  BindPayoffTable(m);
  BindPfsp(m);
}

}  // namespace qelt_python
