// The allocation area of qelt._qelt: PayoffTable.decided (whether a goal's answer is
// certified at 1 - delta) and PayoffTable.next_games (the pairs to play next), added to the
// class the league area registered, with their result Decision, a named tuple.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "interrupt.hpp"
#include "league/allocation.hpp"
#include "league/payoff_table.hpp"
#include "prng/generator.hpp"
#include "values.hpp"

namespace qelt_python {
namespace {

// The goal's name; TypeError for anything but a str, ValueError naming `what` for another
// name.
league::Goal ToGoal(py::handle obj) {
  const std::string what = Label("goal");
  if (!py::isinstance<py::str>(obj)) {
    throw py::type_error(what + " must be a str, not " + Py_TYPE(obj.ptr())->tp_name);
  }
  const std::string name = ToText(obj, "goal");  // ValueError for a lone surrogate
  if (name == "top") {
    return league::Goal::Top;
  }
  if (name == "order") {
    return league::Goal::Order;
  }
  if (name == "nash") {
    return league::Goal::Nash;
  }
  throw py::value_error(what + ": unknown goal '" + name + "' (one of 'top', 'order', 'nash')");
}

// The arguments every call shares, converted and range-checked with the GIL held, so that a
// refusal names the Python argument.
struct Question {
  league::Goal goal = league::Goal::Top;
  double delta = 0;
  std::int64_t top = 1;
  std::vector<std::int64_t> players;
};

Question ToQuestion(const league::PayoffTable& t, py::handle goal, py::handle delta,
                    const py::object& players, py::handle top) {
  Question q;
  q.goal = ToGoal(goal);
  q.delta = ToDouble(delta, "delta");
  if (!(q.delta > 0 && q.delta < 1)) {
    throw py::value_error(Label("delta") + " = " + std::string(py::repr(py::float_(q.delta))) +
                          " is not in (0, 1)");
  }
  q.top = ToInt64(top, "top");
  if (players.is_none()) {
    q.players = t.ActivePlayers();
  } else if ((py::isinstance<py::list>(players) || py::isinstance<py::tuple>(players)) &&
             py::len(players) == 0) {
    // An empty list is an empty selection, whatever dtype numpy would give it.
  } else {
    const Int64Array a = ToInt64Array(players, "players");
    RequireDims(a, 1, "players", "(K,)");
    q.players.assign(a.data(), a.data() + a.size());
  }
  const league::TableStatus status = t.CheckSelection(q.players);
  if (status.Code != league::TableError::None) {
    Raise(status.Code, Label(status.Message));
  }
  if (q.players.empty()) {
    throw py::value_error(Label("players") + ": no players to decide about");
  }
  const auto k = static_cast<std::int64_t>(q.players.size());
  if (q.top < 1 || q.top > k) {
    throw py::value_error(Label("top") + " = " + std::to_string(q.top) + " is not in 1.." +
                          std::to_string(k) + " (the players selected)");
  }
  return q;
}

// The Python error of a refusal the checks above did not meet first (a stop is raised by
// the poller before this).
void RaiseUnlessDone(const league::TableStatus& s) {
  if (s.Code == league::TableError::None) {
    return;
  }
  Raise(s.Code, Label(s.Message));
}

// An (m, 2) int64 array of the pairs rows[i], cols[i].
py::array_t<std::int64_t> PairArray(const std::vector<std::int64_t>& rows,
                                    const std::vector<std::int64_t>& cols) {
  const auto m = static_cast<py::ssize_t>(rows.size());
  py::array_t<std::int64_t> out({m, py::ssize_t{2}});
  std::int64_t* data = out.mutable_data();
  for (py::ssize_t i = 0; i < m; ++i) {
    data[2 * i] = rows[static_cast<std::size_t>(i)];
    data[2 * i + 1] = cols[static_cast<std::size_t>(i)];
  }
  return out;
}

constexpr const char* kDecidedDoc =
    R"(Whether the answer of `goal` about the active players (or `players`, in that order) is
settled at confidence 1 - delta, as a Decision(decided, answer, open):
- goal='top': answer the `top` best players by Bradley–Terry rating (as ratings() gives them)
  among those with fewer than `top` certain losses, best first; decided when each of them
  beats each other selected player, every such pair's interval at delta / (top * (K - top))
  above one half (Bonferroni over the pairs compared);
- goal='order': answer a (K, K) bool array, [a, b] true when players[a] is known to beat
  players[b] (more than half its games, draws as halves); decided when every pair's interval
  at delta / (K (K - 1) / 2) excludes one half;
- goal='nash': answer the support of the maximum-entropy meta-Nash (as meta_nash() gives it);
  decided when every game within all pairs' intervals has an equilibrium of that support
  alone (the certificate of docs/league.md).
open is an (m, 2) int64 array of the pairs whose games the certificate still needs (empty
exactly when decided). The intervals are anytime-valid: checking after every game, or every
batch, keeps the error at most delta. One player is decided at once; an unplayed table is
not. ValueError for an unknown goal, delta outside (0, 1), top outside 1..K, no players or
a player given twice; IndexError for a player outside the table. Releases the GIL while it
decides, and answers Ctrl-C within milliseconds.)";

constexpr const char* kNextGamesDoc =
    R"((rows, cols), two int64 arrays of k pairs of table indices: the games that most reduce
what decided(goal, delta, players, top) leaves open. Each game goes to the open pair with
the largest weight / (games played + games given in this call + 1), so unplayed pairs come
first and a pair may repeat; none once the goal is decided. A retired player is never
offered, nor one outside `players`. Ties go to the earlier open pair, or, with rng (a
Generator, whose state advances, or an int seed), to an order drawn from it; the same table
and arguments give the same games. ValueError for k < 0 and as decided() refuses; MemoryError
when k pairs do not fit in memory. Releases the GIL while it runs, and answers Ctrl-C.)";

}  // namespace

void BindAllocation(py::module_& m) {
  const py::object decision =
      NamedTupleType(m, "Decision", {"decided", "answer", "open"},
                     "The answer of PayoffTable.decided: decided (bool), answer (the top "
                     "players, the order's (K, K) bool array, or the Nash support) and open "
                     "(the (m, 2) pairs still undecided); unpacks as a tuple.");
  auto table = py::reinterpret_borrow<py::class_<league::PayoffTable>>(m.attr("PayoffTable"));
  table.def(
      "decided",
      [decision](const league::PayoffTable& t, py::handle goal, py::handle delta,
                 const py::object& players, py::handle top) {
        const Question q = ToQuestion(t, goal, delta, players, top);
        // A copy, because Python may change `t` while the decision runs without the GIL.
        // NOLINTNEXTLINE(performance-unnecessary-copy-initialization)
        const league::PayoffTable copy = t;
        league::DecisionResult r;
        Poller poll;
        {
          const py::gil_scoped_release release;
          r = league::Decided(copy, q.goal, q.delta, q.players, q.top, poll.Stop());
        }
        poll.RaiseIfStopped();
        RaiseUnlessDone(r.Status);
        py::object answer;
        if (q.goal == league::Goal::Order) {
          const auto k = static_cast<py::ssize_t>(r.Players.size());
          py::array_t<bool> beats({k, k});
          bool* data = beats.mutable_data();
          for (std::size_t i = 0; i < r.Beats.size(); ++i) {
            data[i] = r.Beats[i] != 0;
          }
          answer = std::move(beats);
        } else {
          answer = ArrayOf<std::int64_t>(r.Answer);
        }
        return decision(py::bool_(r.Decided), answer, PairArray(r.OpenRows, r.OpenCols));
      },
      py::arg("goal"), py::arg("delta") = 0.05, py::arg("players") = py::none(), py::arg("top") = 1,
      kDecidedDoc);
  table.def(
      "next_games",
      [](const league::PayoffTable& t, py::handle kObj, py::handle goal, py::handle delta,
         const py::object& players, py::handle top, py::handle rng) {
        const std::int64_t k = ToInt64(kObj, "k");
        if (k < 0) {
          throw py::value_error(Label("k") + " = " + std::to_string(k) + " is negative");
        }
        const Question q = ToQuestion(t, goal, delta, players, top);
        RequireMemory("k", static_cast<std::uint64_t>(k), 2 * sizeof(std::int64_t));
        std::optional<prng::Generator> seeded;
        prng::Generator* generator = nullptr;
        if (!rng.is_none()) {
          generator = &ToGenerator(rng, "rng", seeded);
        }
        // The draws come from a copy, taken back only when the call succeeds, so that a
        // refused or stopped call leaves the caller's generator as it was (and no other
        // thread sees it change without the GIL).
        std::optional<prng::Generator> local;
        if (generator != nullptr) {
          local.emplace(*generator);
        }
        // NOLINTNEXTLINE(performance-unnecessary-copy-initialization)
        const league::PayoffTable copy = t;
        league::NextGamesResult r;
        Poller poll;
        {
          const py::gil_scoped_release release;
          r = league::NextGames(copy, k, q.goal, q.delta, q.players, q.top,
                                local ? &*local : nullptr, poll.Stop());
        }
        poll.RaiseIfStopped();
        RaiseUnlessDone(r.Status);
        if (generator != nullptr) {
          *generator = *local;
        }
        return py::make_tuple(ArrayOf<std::int64_t>(r.Rows), ArrayOf<std::int64_t>(r.Cols));
      },
      py::arg("k"), py::arg("goal"), py::arg("delta") = 0.05, py::arg("players") = py::none(),
      py::arg("top") = 1, py::arg("rng") = py::none(), kNextGamesDoc);
}

}  // namespace qelt_python
