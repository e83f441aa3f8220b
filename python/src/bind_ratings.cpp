// The ratings area of qelt._qelt: Bradley–Terry ratings of a payoff table's players on the Elo
// scale (PayoffTable.ratings, added to the class the league area registered) and their
// result, Ratings, with its predictions and the rated players' records for select_diverse.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "arena/arena.hpp"
#include "bindings.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "interrupt.hpp"
#include "league/payoff_table.hpp"
#include "league/ratings.hpp"
#include "values.hpp"

namespace qelt_python {
namespace {

// A fit's result and read-only copies of its arrays, made once.
struct Ratings {
  // The fit as league::Ratings returned it. Equality, repr, predict, bots and the draws, prior and
  // iterations properties read from it, not from the arrays below.
  league::RatingsResult result;
  // Read-only numpy copies of the matching vectors in result, made once by Wrap. The Python
  // attributes return these objects, so reading an attribute twice makes no new copy.
  py::array_t<std::int64_t> players;
  py::array_t<double> rating;
  py::array_t<double> stdErr;
  py::array_t<double> lower;
  py::array_t<double> upper;
  py::array_t<std::int64_t> games;
};

}  // namespace
}  // namespace qelt_python

QELT_PYTHON_CONSTRUCTED(qelt_python::Ratings)

namespace qelt_python {
namespace {

// Copies values into a new numpy array through ArrayOf, then clears its writeable flag. Python
// code that holds the array gets an error if it tries to write, so it cannot change what the
// Ratings object reports.
template <class T>
py::array_t<T> ReadOnly(const std::vector<T>& values) {
  py::array_t<T> a = ArrayOf<T>(values);
  a.attr("setflags")(py::arg("write") = false);
  return a;
}

Ratings Wrap(league::RatingsResult r) {
  // result is moved in first and the six arrays start empty. The arrays must then be built from
  // w.result, not from r, because r has been moved from at this point.
  Ratings w{std::move(r), {}, {}, {}, {}, {}, {}};
  w.players = ReadOnly(w.result.Players);
  w.rating = ReadOnly(w.result.Rating);
  w.stdErr = ReadOnly(w.result.StdErr);
  w.lower = ReadOnly(w.result.Lower);
  w.upper = ReadOnly(w.result.Upper);
  w.games = ReadOnly(w.result.Games);
  return w;
}

// Gives the text the Python side uses for a draw rule: Loss is 'loss' and any other rule is
// 'half'. For the two names ToDrawRule accepts, this is its inverse.
const char* DrawName(league::DrawRule rule) {
  return rule == league::DrawRule::Loss ? "loss" : "half";
}

league::DrawRule ToDrawRule(py::handle obj, const char* what) {
  // The type check comes first, so any non-str gets a TypeError naming its type. Only a str with
  // an unknown value reaches the ValueError below.
  if (!py::isinstance<py::str>(obj)) {
    throw py::type_error(Label(what) + " must be a str, not " + Py_TYPE(obj.ptr())->tp_name);
  }
  const std::string name = ToText(obj, what);
  if (name == "half") {
    return league::DrawRule::Half;
  }
  if (name == "loss") {
    return league::DrawRule::Loss;
  }
  throw py::value_error(Label(what) + ": unknown draw rule '" + name + "' (one of 'half', 'loss')");
}

// Raises the Python error of a refused fit, as the error table maps its code (errors.hpp).
void RaiseUnlessRated(const league::RatingsResult& r) {
  if (r.Code == league::RatingsError::None) {
    return;
  }
  Raise(r.Code, Label(r.Error));
}

// Turns a Python table index into a position for indexing result.Rating. RatedPosition returns a
// negative value for a player that was not rated, and that becomes an IndexError naming both the
// argument and the player.
std::int64_t PositionOf(const Ratings& r, py::handle player, const char* what) {
  const std::int64_t p = ToInt64(player, what);
  const std::int64_t at = league::RatedPosition(r.result, p);
  if (at < 0) {
    throw py::index_error(Label(what) + ": player " + std::to_string(p) + " was not rated");
  }
  return at;
}

// Docstring of PayoffTable.ratings. The defaults it names (active players, 'half', prior 1) are
// the same values as the py::arg defaults at the end of BindRatings.
constexpr const char* kRatingsMethodDoc =
    R"(Bradley–Terry maximum-likelihood ratings on the Elo scale, P(i beats j) = 1 / (1 +
10 ** ((r_j - r_i) / 400)), of `players` (a 1-D array of distinct table indices; the
active players, ascending as active_players() gives them, when None) from their games against each other, centred at mean 0, with standard
errors and 95% intervals.

draws: 'half' counts a draw as half a win for each side; 'loss' as a game lost by both (two
games in the fit, one won by each side). prior: that many virtual drawn games per player,
spread evenly over the other rated players; it keeps every rating finite (unbeaten or
unplayed players, a league in pieces). prior=0 is the plain maximum likelihood, refused
(ValueError, saying why) where it does not exist: a player or group that never lost or never
won against the rest, or players that never met. prior must be 0 or at least 1e-6.

IndexError for an unknown player; ValueError for a repeated one, an unknown draw rule or an
invalid prior. Newton's method on an N x N system: O(N^3) per step, a few steps; releases
the GIL while it runs, and Ctrl-C interrupts it.)";

constexpr const char* kRatingsDoc =
    "Bradley–Terry ratings on the Elo scale of the players `players` (table indices): "
    "`rating` (mean 0), `stderr`, `lower`/`upper` (95%), `games`, one entry per player "
    "(read-only arrays the object owns), with `draws`, `prior` and `iterations` of the fit. "
    "Compares equal to a fit with the same doubles; pickles at every protocol.";

constexpr const char* kPredictDoc =
    R"(The probability that player i beats player j (table indices; a draw as half a win):
1 / (1 + 10 ** ((rating[j] - rating[i]) / 400)). IndexError when either was not rated.)";

// The bots docstring. The pool, when given, is indexed by table index, not by position among the
// rated players.
constexpr const char* kBotsDoc =
    R"(The rated players as Bot records for select_diverse, in the order of `players`, with
rating_mu = rating: copies of pool[p] for each rated player p when `pool` (one Bot per table
player, by index) is given, otherwise new records with bot_id str(p) and name 'player p'.
IndexError when the pool has no record for a rated player.)";

}  // namespace

// Registers Ratings first, then adds the ratings method, which returns Ratings objects, to the
// PayoffTable class already on the module.
void BindRatings(py::module_& m) {
  py::class_<Ratings>(m, "Ratings", kRatingsDoc)
      .def_readonly("players", &Ratings::players, "the rated players' table indices")
      .def_readonly("rating", &Ratings::rating, "Elo-scale ratings, mean 0")
      .def_readonly("stderr", &Ratings::stdErr, "standard errors of the centred ratings")
      .def_readonly("lower", &Ratings::lower, "rating - 1.96 stderr")
      .def_readonly("upper", &Ratings::upper, "rating + 1.96 stderr")
      .def_readonly("games", &Ratings::games, "real games against the other rated players")
      .def_property_readonly(
          "draws", [](const Ratings& r) { return DrawName(r.result.Draws); }, "'half' or 'loss'")
      .def_property_readonly(
          "prior", [](const Ratings& r) { return r.result.Prior; }, "the prior's weight")
      .def_property_readonly(
          "iterations", [](const Ratings& r) { return r.result.Iterations; },
          "the Newton steps taken")
      .def("__len__", [](const Ratings& r) { return r.result.Players.size(); })
      .def(
          "predict",
          [](const Ratings& r, py::handle i, py::handle j) {
            // Both positions are resolved before the score is computed. If i and j are both
            // unknown, the error names i.
            const std::int64_t a = PositionOf(r, i, "i");
            const std::int64_t b = PositionOf(r, j, "j");
            // The rating of i comes first. For example, ratings 100 and 0 give 1 / (1 + 10 **
            // -0.25), about 0.64; swapping them gives about 0.36.
            return league::PredictScore(r.result.Rating[static_cast<std::size_t>(a)],
                                        r.result.Rating[static_cast<std::size_t>(b)]);
          },
          py::arg("i"), py::arg("j"), kPredictDoc)
      .def(
          "bots",
          [](const Ratings& r, py::handle poolObj) {
            // RatedBots is given one record per table index, whether the records are built here or
            // taken from the caller's list.
            std::vector<arena::BotRecord> pool;
            if (poolObj.is_none()) {
              // Without a pool, a local one is sized to the largest rated index plus one, so every
              // rated player p has a slot pool[p]. For players [0, 3], size becomes 4, and slots 1
              // and 2 stay default records that are never named.
              std::int64_t size = 0;
              for (const std::int64_t p : r.result.Players) {
                size = std::max(size, p + 1);
              }
              pool.resize(static_cast<std::size_t>(size));
              for (const std::int64_t p : r.result.Players) {
                auto& bot = pool[static_cast<std::size_t>(p)];
                bot.BotID = std::to_string(p);
                bot.Name = "player " + std::to_string(p);
              }
            } else {
              // Only a list is accepted, and every item must be a Bot. Items are cast into C++
              // records, so the caller's Bot objects are left as they were.
              if (!py::isinstance<py::list>(poolObj)) {
                throw py::type_error(Label("pool") + " must be a list, not " +
                                     Py_TYPE(poolObj.ptr())->tp_name);
              }
              for (const py::handle item : py::reinterpret_borrow<py::list>(poolObj)) {
                if (!py::isinstance<arena::BotRecord>(item)) {
                  throw py::type_error(Label("pool") +
                                       " must be a list of Bot, not a list holding " +
                                       Py_TYPE(item.ptr())->tp_name);
                }
                pool.push_back(item.cast<arena::BotRecord>());
              }
            }
            // RatedBots reports a missing record through a non-empty Error string rather than by
            // throwing. Here that string becomes an IndexError.
            league::BotsResult b = league::RatedBots(r.result, pool);
            if (!b.Error.empty()) {
              throw py::index_error(Label(b.Error));
            }
            py::list out;
            // Each returned record is moved into a new Python Bot, in the order the result lists
            // them.
            for (arena::BotRecord& bot : b.Bots) {
              out.append(py::cast(std::move(bot)));
            }
            return out;
          },
          py::arg("pool") = py::none(), kBotsDoc)
      .def("__eq__",
           [](const Ratings& a, py::handle b) {
             // An object that is not a Ratings compares unequal instead of raising. Two Ratings
             // compare by their stored results, which the arrays only copy.
             return py::isinstance<Ratings>(b) && a.result == b.cast<const Ratings&>().result;
           })
      .def("__repr__",
           [](const Ratings& r) {
             return "Ratings(n=" + std::to_string(r.result.Players.size()) + ", draws='" +
                    DrawName(r.result.Draws) + "', prior=" + ReprFloat(r.result.Prior) +
                    ", iterations=" + std::to_string(r.result.Iterations) + ")";
           })
      // Pickled as (players, rating, stderr, games, draws, prior, iterations); the intervals
      // are computed again, and a state that no fit gives is refused.
      .def(py::pickle(
          [](const Ratings& r) {
            // The read-only arrays go into the state as they are. On load, they are converted back
            // to vectors and wrapped again, so the new object owns fresh arrays.
            return py::make_tuple(r.players, r.rating, r.stdErr, r.games, DrawName(r.result.Draws),
                                  r.result.Prior, r.result.Iterations);
          },
          [](const py::tuple& state) {
            // The seven items are read back in the order the getter above wrote them.
            const py::tuple t = StateTuple(state, "Ratings", 7);
            // players and games must convert to one-dimensional int64 arrays. Any other shape is
            // refused, with '(N,)' in the error.
            const auto ints = [](py::handle obj, const char* what) {
              const Int64Array a = ToInt64Array(obj, what);
              RequireDims(a, 1, what, "(N,)");
              return std::vector<std::int64_t>(a.data(), a.data() + a.size());
            };
            league::RatingsResult r = league::RatingsFromParts(
                ints(t[0], "Ratings state: players"), ToDoubles(t[1], "Ratings state: rating"),
                ToDoubles(t[2], "Ratings state: stderr"), ints(t[3], "Ratings state: games"),
                ToDrawRule(t[4], "Ratings state: draws"), ToDouble(t[5], "Ratings state: prior"),
                ToInt64(t[6], "Ratings state: iterations"));
            // RatingsFromParts reports a state it refuses through Code and Error. This raises a
            // ValueError prefixed 'Ratings state:' instead of calling RaiseUnlessRated, which
            // would raise the error mapped from Code.
            if (r.Code != league::RatingsError::None) {
              throw py::value_error("Ratings state: " + r.Error);
            }
            return Wrap(std::move(r));
          }))
      // Every protocol as protocol 2 does it: the class's __new__, then __setstate__ (the
      // default of protocols 0 and 1 would build the object through object.__new__, which a
      // C++ class cannot take).
      .def(
          "__reduce_ex__",
          [](const py::object& self, py::handle /*protocol*/) {
            // The protocol argument is ignored. Every protocol gets the same tuple: the class
            // alone as the argument to __newobj__, and the state from the __getstate__ defined by
            // py::pickle above.
            return py::make_tuple(py::module_::import("copyreg").attr("__newobj__"),
                                  py::make_tuple(py::type::of(self)), self.attr("__getstate__")());
          },
          py::arg("protocol"));

  // PayoffTable must already be registered on the module, or this attribute lookup raises. The
  // method is added to that existing class.
  auto table = py::reinterpret_borrow<py::class_<league::PayoffTable>>(m.attr("PayoffTable"));
  table.def(
      "ratings",
      [](const league::PayoffTable& t, py::handle playersObj, py::handle drawsObj,
         py::handle priorObj) {
        // draws and prior are converted before players. A bad draw rule or prior therefore raises
        // before the players array is read.
        const league::DrawRule draws = ToDrawRule(drawsObj, "draws");
        const double prior = ToDouble(priorObj, "prior");
        std::vector<std::int64_t> players;
        if (playersObj.is_none()) {
          // With players None, the fit rates the players ActivePlayers returns, in that order.
          players = t.ActivePlayers();
        } else {
          const Int64Array a = ToInt64Array(playersObj, "players");
          // Anything but a one-dimensional array is refused here. Repeated or unknown indices are
          // not checked at this point; they go to league::Ratings as given.
          RequireDims(a, 1, "players", "(K,)");
          players.assign(a.data(), a.data() + a.size());
        }
        // The fit runs on a copy without the GIL (the table may change meanwhile); between
        // its steps the poller gives the signal handlers a turn (Ctrl-C stops the fit).
        const auto copy = std::make_unique<const league::PayoffTable>(t);
        // Created before the GIL is released, so its Stop() can be handed to the fit.
        // RaiseIfStopped is then checked once the GIL is held again.
        Poller poll;
        league::RatingsResult r;
        {
          const py::gil_scoped_release release;
          // Every Python argument has been converted to C++ values before this scope. Inside it,
          // only the copy, the vectors and plain values are used.
          r = league::Ratings(*copy, players, draws, prior, poll.Stop());
        }
        // An interrupt is raised before the result's own error. Ctrl-C therefore surfaces as the
        // interrupt even when the stopped fit also reports a failure.
        poll.RaiseIfStopped();
        RaiseUnlessRated(r);
        // Only a fit with Code None reaches Wrap.
        return Wrap(std::move(r));
      },
      py::arg("players") = py::none(), py::arg("draws") = "half", py::arg("prior") = 1.0,
      kRatingsMethodDoc);
}

}  // namespace qelt_python
