// The league area of qelt._qelt: the exact zero-sum solver, the payoff table of a population
// with its meta-game Nash, PFSP weights and opponent draws. The results own their arrays.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings.hpp"
#include "convert.hpp"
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

ZeroSum ToZeroSum(const league::ZeroSumResult& r) {
  if (!r.Error.empty()) {
    throw py::value_error(r.Error);
  }
  return ZeroSum{ReadOnlyCopy(r.RowMix.data(), r.RowMix.size()),
                 ReadOnlyCopy(r.ColMix.data(), r.ColMix.size()), r.Value, r.Gap};
}

// A new array of `shape` that takes over `values` (no copy); writable, the caller's own.
template <class T>
py::array_t<T> Owned(std::vector<T>&& values, std::vector<py::ssize_t> shape) {
  auto* heap = new std::vector<T>(std::move(values));
  const py::capsule owner(heap, [](void* p) { delete static_cast<std::vector<T>*>(p); });
  return py::array_t<T>(std::move(shape), heap->data(), owner);
}

// Three N x N arrays that take over `a`, `b` and `c`, as a tuple.
template <class T>
py::tuple SquareArrays(std::vector<T>&& a, std::vector<T>&& b, std::vector<T>&& c, py::ssize_t n) {
  return py::make_tuple(Owned(std::move(a), {n, n}), Owned(std::move(b), {n, n}),
                        Owned(std::move(c), {n, n}));
}

// SolveZeroSum of `game` without the GIL (the game is the binding's own copy), as a ZeroSum;
// ValueError, its text prefixed with `call`, for invalid input, MemoryError when the working
// copies cannot be had. Every 2 ms of solving at most the GIL is taken back for a moment to
// run Python's signal handlers (Poller): an exception they raise (KeyboardInterrupt for
// Ctrl-C) stops the solve and is raised here, with nothing changed.
ZeroSum SolveReleased(const std::vector<double>& game, std::int64_t rows, std::int64_t cols,
                      const char* call) {
  Poller poll;
  league::ZeroSumResult r;
  {
    const py::gil_scoped_release release;
    r = league::SolveZeroSum(game, rows, cols, poll.Stop());
  }
  poll.RaiseIfStopped();
  if (r.Status == league::ZeroSumStatus::OutOfMemory) {
    PyErr_SetString(PyExc_MemoryError, (std::string(call) + ": " + r.Error).c_str());
    throw py::error_already_set();
  }
  if (!r.Error.empty()) {
    r.Error = std::string(call) + ": " + r.Error;
  }
  return ToZeroSum(r);
}

// The elements of a 1-D array argument of integers.
std::vector<std::int64_t> Ints1D(py::handle obj, const char* what) {
  const Int64Array a = ToInt64Array(obj, what);
  RequireDims(a, 1, what, "(K,)");
  RequireMemory(what, static_cast<std::uint64_t>(a.size()), sizeof(std::int64_t));
  return {a.data(), a.data() + a.size()};
}

// Raises the Python error of a refused record: IndexError for an unknown player, ValueError
// for any other reason.
void RaiseUnlessAccepted(const league::TableStatus& s, const char* what) {
  if (s.Code == league::TableError::None) {
    return;
  }
  const std::string message = std::string(what) + ": " + s.Message;
  if (s.Code == league::TableError::UnknownPlayer) {
    throw py::index_error(message);
  }
  throw py::value_error(message);
}

league::Weighting ToWeighting(const std::string& name) {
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
  throw py::value_error("pfsp_weights(): unknown weighting '" + name +
                        "' (one of 'squared', 'variance', 'linear', 'linear_capped')");
}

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
    "wrap: a record that would take a count, or a pair's total, beyond int64 is refused.";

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
    R"((rate, lower, upper), each a new (N, N) float64 array: the arena's Wilson interval of
wins[i, j] out of wins + losses + draws, bit for bit as win_rate(); unplayed pairs and the
diagonal are neutral (0.5, 0, 1).)";

constexpr const char* kMetaNashDoc =
    R"(solve_zero_sum(rate - rate.T) of the table's win rates: the population game, whose
row_mix is the mixture of players no newcomer beats on average. ValueError for an empty
table.)";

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
0 or empty, or n < 0; rng is untouched then.)";

void BindZeroSum(py::module_& m) {
  py::class_<ZeroSum>(m, "ZeroSum", kZeroSumDoc)
      .def_readonly("row_mix", &ZeroSum::rowMix, "the row player's mix, one weight per row")
      .def_readonly("col_mix", &ZeroSum::colMix, "the column player's mix, one per column")
      .def_readonly("value", &ZeroSum::value, "the game's value, row_mix @ A @ col_mix")
      .def_readonly("gap", &ZeroSum::gap,
                    "max(A @ col_mix) - min(row_mix @ A), from the returned mixes")
      .def("__repr__",
           [](const ZeroSum& z) {
             return "ZeroSum(value=" + ReprFloat(z.value) + ", gap=" + ReprFloat(z.gap) +
                    ", row_mix=" + py::repr(z.rowMix.attr("tolist")()).cast<std::string>() +
                    ", col_mix=" + py::repr(z.colMix.attr("tolist")()).cast<std::string>() + ")";
           })
      // Pickled as its two mixes, value and gap; the mixes come back owned and read-only.
      .def(py::pickle(
          [](const ZeroSum& z) { return py::make_tuple(z.rowMix, z.colMix, z.value, z.gap); },
          [](const py::tuple& state) {
            const py::tuple t = StateTuple(state, "ZeroSum", 4);
            const std::vector<double> row = ToDoubles(t[0], "ZeroSum state: row_mix");
            const std::vector<double> col = ToDoubles(t[1], "ZeroSum state: col_mix");
            return ZeroSum{
                ReadOnlyCopy(row.data(), row.size()), ReadOnlyCopy(col.data(), col.size()),
                ToDouble(t[2], "ZeroSum state: value"), ToDouble(t[3], "ZeroSum state: gap")};
          }));

  m.def(
      "solve_zero_sum",
      [](py::handle payoff) {
        const Float64Array a = ToFloat64Array(payoff, "solve_zero_sum(): payoff");
        RequireDims(a, 2, "solve_zero_sum(): payoff", "(m, n)");
        // A copy: the caller's array could change while the solve runs without the GIL. (The
        // solver answers for its own working copies: OutOfMemory, raised as MemoryError.)
        RequireMemory("solve_zero_sum(): payoff", static_cast<std::uint64_t>(a.size()),
                      sizeof(double));
        const std::vector<double> values(a.data(), a.data() + a.size());
        return SolveReleased(values, a.shape(0), a.shape(1), "solve_zero_sum()");
      },
      py::arg("payoff"), kSolveDoc);
}

void BindPayoffTable(py::module_& m) {
  using league::PayoffTable;
  const py::object tableCounts = NamedTupleType(
      m, "TableCounts", {"wins", "losses", "draws"},
      "A payoff table's counts (PayoffTable.counts): wins, losses and draws, (N, N) int64, "
      "[i, j] the results of i against j; unpacks as a tuple.");
  const py::object winRates = m.attr("WinRates");
  py::class_<PayoffTable>(m, "PayoffTable", kTableDoc)
      .def(py::init([](py::handle players) {
             const std::int64_t n = ToInt64(players, "PayoffTable(): n_players");
             if (n < 0) {
               throw py::value_error("PayoffTable(): n_players is negative (" + std::to_string(n) +
                                     ")");
             }
             constexpr std::int64_t kMaxPlayers = std::int64_t{1} << 24;
             if (n > kMaxPlayers) {
               throw py::value_error("PayoffTable(): n_players = " + std::to_string(n) +
                                     " is above 2**24, the most a table holds");
             }
             // Three n x n tables of counts.
             RequireMemory("PayoffTable(): n_players",
                           static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(n),
                           3 * sizeof(std::int64_t));
             return PayoffTable(n);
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
            RaiseUnlessAccepted(
                t.Record(ToInt64(i, "record(): i"), ToInt64(j, "record(): j"),
                         ToInt64(wins, "record(): wins"), ToInt64(losses, "record(): losses"),
                         ToInt64(draws, "record(): draws")),
                "record()");
          },
          py::arg("i"), py::arg("j"), py::arg("wins"), py::arg("losses"), py::arg("draws") = 0,
          kRecordDoc)
      .def(
          "record_many",
          [](PayoffTable& t, py::handle i, py::handle j, py::handle wins, py::handle losses,
             py::handle draws) {
            RaiseUnlessAccepted(
                t.RecordMany(Ints1D(i, "record_many(): i"), Ints1D(j, "record_many(): j"),
                             Ints1D(wins, "record_many(): wins"),
                             Ints1D(losses, "record_many(): losses"),
                             Ints1D(draws, "record_many(): draws")),
                "record_many()");
          },
          py::arg("i"), py::arg("j"), py::arg("wins"), py::arg("losses"), py::arg("draws"),
          kRecordManyDoc)
      .def(
          "counts",
          [tableCounts](const PayoffTable& t) {
            league::TableCounts c = t.Counts();
            return tableCounts(*SquareArrays(std::move(c.Wins), std::move(c.Losses),
                                             std::move(c.Draws), t.Size()));
          },
          kCountsDoc)
      .def(
          "win_rates",
          [winRates](const PayoffTable& t) {
            league::TableRates r = t.WinRates();
            return winRates(
                *SquareArrays(std::move(r.Rate), std::move(r.Lower), std::move(r.Upper), t.Size()));
          },
          kWinRatesDoc)
      .def(
          "meta_nash",
          [](const PayoffTable& t) {
            // The game is read with the GIL held (the table may change afterwards), and
            // solved without it.
            return SolveReleased(t.PopulationGame(), t.Size(), t.Size(), "meta_nash()");
          },
          kMetaNashDoc)
      .def("__copy__", [](const PayoffTable& t) { return PayoffTable(t); })
      .def(
          "__deepcopy__", [](const PayoffTable& t, py::handle /*memo*/) { return PayoffTable(t); },
          py::arg("memo"))
      // Pickled as its counts (wins, losses, draws), rebuilt through FromCounts, which refuses
      // counts that no table has.
      .def(py::pickle(
          [](const PayoffTable& t) {
            league::TableCounts c = t.Counts();
            return SquareArrays(std::move(c.Wins), std::move(c.Losses), std::move(c.Draws),
                                t.Size());
          },
          [](const py::tuple& state) {
            const py::tuple t = StateTuple(state, "PayoffTable", 3);
            const Int64Array wins = ToInt64Array(t[0], "PayoffTable state: wins");
            const Int64Array losses = ToInt64Array(t[1], "PayoffTable state: losses");
            const Int64Array draws = ToInt64Array(t[2], "PayoffTable state: draws");
            RequireDims(wins, 2, "PayoffTable state: wins", "(N, N)");
            const auto copy = [](const Int64Array& a) {
              return std::vector<std::int64_t>(a.data(), a.data() + a.size());
            };
            auto [table, status] = PayoffTable::FromCounts(
                wins.shape(0), league::TableCounts{copy(wins), copy(losses), copy(draws)});
            if (status.Code != league::TableError::None) {
              throw py::value_error("PayoffTable state: " + status.Message);
            }
            return std::move(table);
          }))
      .def("__repr__", [](const PayoffTable& t) {
        return "PayoffTable(n_players=" + std::to_string(t.Size()) + ")";
      });
}

void BindPfsp(py::module_& m) {
  m.def(
      "pfsp_weights",
      [](py::handle winRates, const py::object& weighting) {
        const std::vector<double> rates = ToDoubles(winRates, "pfsp_weights(): win_rates");
        if (!py::isinstance<py::str>(weighting)) {
          throw py::type_error("pfsp_weights(): weighting must be a str, not " +
                               std::string(py::str(weighting.get_type().attr("__name__"))));
        }
        league::WeightsResult r =
            league::PfspWeights(rates, ToWeighting(weighting.cast<std::string>()));
        if (!r.Error.empty()) {
          throw py::value_error("pfsp_weights(): " + r.Error);
        }
        const auto k = static_cast<py::ssize_t>(r.Weights.size());
        return Owned(std::move(r.Weights), {k});
      },
      py::arg("win_rates"), py::arg("weighting") = "squared", kPfspDoc);

  m.def(
      "sample_opponents",
      [](py::handle weights, py::handle n, py::handle rng) {
        const std::vector<double> w = ToDoubles(weights, "sample_opponents(): weights");
        const std::int64_t count = ToInt64(n, "sample_opponents(): n");
        std::optional<prng::Generator> seeded;
        prng::Generator& generator = ToGenerator(rng, "sample_opponents(): rng", seeded);
        RequireMemory("sample_opponents(): n",
                      static_cast<std::uint64_t>(std::max<std::int64_t>(count, 0)),
                      sizeof(std::int64_t));
        // With the GIL held: the generator is shared with the caller.
        league::SampleResult r = league::SampleOpponents(w, count, generator);
        if (!r.Error.empty()) {
          throw py::value_error("sample_opponents(): " + r.Error);
        }
        const auto size = static_cast<py::ssize_t>(r.Indices.size());
        return Owned(std::move(r.Indices), {size});
      },
      py::arg("weights"), py::arg("n"), py::arg("rng"), kSampleDoc);
}

}  // namespace

void BindLeague(py::module_& m) {
  BindZeroSum(m);
  BindPayoffTable(m);
  BindPfsp(m);
}

}  // namespace qelt_python
