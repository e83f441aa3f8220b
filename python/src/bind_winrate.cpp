// The win-rate area of qelt._qelt: WinRate, win_rate, win_rates, MatchOutcome, Result and
// compute_from_result. Every function gives the same doubles as the C++ library, bit for bit.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "arena/winrate.hpp"
#include "bindings.hpp"
#include "convert.hpp"
#include "interrupt.hpp"
#include "values.hpp"

namespace qelt_python {
namespace {

std::string ReprWinRate(const arena::WinRateResult& r) {
  return "WinRate(wins=" + std::to_string(r.Wins) + ", total=" + std::to_string(r.Total) +
         ", rate=" + ReprFloat(r.Rate) + ", lower=" + ReprFloat(r.Lower) +
         ", upper=" + ReprFloat(r.Upper) + ")";
}

constexpr const char* kWinRateDoc =
    R"(The summary of `wins` out of `total` counted games, with the 95% Wilson score interval
(z = 1.96). The doubles are computed in a fixed order and grouping, so they are the same bit
for bit on every build and in C++; rate and both ends always lie within 0..1, never NaN.

Counts that carry no evidence give the neutral summary WinRate(wins=0, total=0, rate=0.5,
lower=0.0, upper=1.0): a total of 0 or below, whatever `wins` is, and a record that
contradicts itself, `wins` below 0 or above a positive `total`.

Raises TypeError when a count is not an integer (a float, a string, a bool) and
OverflowError when it lies outside the int64 range.)";
constexpr const char* kWinRatesDoc =
    R"(The summaries of many series at once: `wins` and `totals` are integer arrays (or anything
numpy makes one of) of one shape, any shape; the result is (rate, lower, upper), three new
float64 arrays of that shape, whose every element is bit for bit the one win_rate gives for
the pair, neutral pairs included (0.5, 0.0 and 1.0).

Integer arrays of any width, byte order and memory layout are converted exactly; uint64
values above the int64 range raise OverflowError. Float, bool, string and object arrays
raise TypeError; arrays of different shapes raise ValueError (no broadcasting). Releases
the GIL while it computes; Ctrl-C stops it within milliseconds (KeyboardInterrupt).)";
constexpr const char* kComputeFromResultDoc =
    R"(win_rate(result.wins, result.wins + result.losses + result.draws): matches counted in
`errors` are excluded. A record that contradicts itself, with wins, losses or draws below 0
or a sum beyond the int64 range, gives the neutral summary: it counts no games.)";

constexpr const char* kResultInitDoc =
    R"(A match series: the counts, converted strictly (TypeError for a float, a string, a bool or
None; OverflowError outside int64), and copies of the lists.)";

constexpr const char* kMatchOutcomeInitDoc =
    R"(One match's outcome, every field given by keyword.)";

void BindWinRateResult(py::module_& m) {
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
      .def("__eq__",
           [](const arena::WinRateResult& a, const arena::WinRateResult& b) {
             return a.Wins == b.Wins && a.Total == b.Total && a.Rate == b.Rate &&
                    a.Lower == b.Lower && a.Upper == b.Upper;
           })
      // Pickled as its five fields, so that a summary travels as exactly the same doubles.
      .def(py::pickle(
          [](const arena::WinRateResult& r) {
            return py::make_tuple(r.Wins, r.Total, r.Rate, r.Lower, r.Upper);
          },
          [](const py::tuple& state) {
            const py::tuple t = StateTuple(state, "WinRate", 5);
            return arena::WinRateResult{
                ToInt64(t[0], "WinRate state: wins"), ToInt64(t[1], "WinRate state: total"),
                ToDouble(t[2], "WinRate state: rate"), ToDouble(t[3], "WinRate state: lower"),
                ToDouble(t[4], "WinRate state: upper")};
          }));

  m.def(
      "win_rate",
      [](py::handle wins, py::handle total) {
        return arena::WinRate(ToInt64(wins, "win_rate(): wins"),
                              ToInt64(total, "win_rate(): total"));
      },
      py::arg("wins"), py::arg("total"), kWinRateDoc);

  const py::object winRates = NamedTupleType(
      m, "WinRates", {"rate", "lower", "upper"},
      "Win rates with their 95% Wilson intervals as arrays of one shape (qelt.win_rates, "
      "PayoffTable.win_rates): rate, lower and upper, float64; unpacks as a tuple.");
  m.def(
      "win_rates",
      [winRates](py::handle winsObj, py::handle totalsObj) {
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
        // In chunks, so that Ctrl-C is answered between two of them; the result is thrown
        // away then (the call changes nothing else).
        constexpr std::size_t kChunk = std::size_t{1} << 16;
        Poller poll;
        {
          const py::gil_scoped_release release;
          for (std::size_t at = 0; at < n && !poll(); at += kChunk) {
            const std::size_t len = std::min(kChunk, n - at);
            arena::WinRates(w.subspan(at, len), t.subspan(at, len), r.subspan(at, len),
                            lo.subspan(at, len), hi.subspan(at, len));
          }
        }
        poll.RaiseIfStopped();
        return winRates(rate, lower, upper);
      },
      py::arg("wins"), py::arg("totals"), kWinRatesDoc);
}

void BindResultRecord(py::module_& m) {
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
           py::arg("err") = py::none(), kMatchOutcomeInitDoc)
      .def_readwrite("opponent_bot_id", &arena::MatchOutcome::OpponentBotID)
      .def_readwrite("opponent_name", &arena::MatchOutcome::OpponentName)
      .def_readwrite("candidate_slot", &arena::MatchOutcome::CandidateSlot)
      .def_readwrite("winner", &arena::MatchOutcome::Winner)
      .def_readwrite("scores", &arena::MatchOutcome::Scores)
      .def_readwrite("turns", &arena::MatchOutcome::Turns)
      .def_readwrite("err", &arena::MatchOutcome::Err)
      .def("__repr__",
           [](const arena::MatchOutcome& o) {
             return "MatchOutcome(opponent_bot_id=" +
                    py::repr(py::str(o.OpponentBotID)).cast<std::string>() +
                    ", winner=" + std::to_string(o.Winner) + ", turns=" + std::to_string(o.Turns) +
                    ")";
           })
      .def(py::pickle(
          [](const arena::MatchOutcome& o) {
            return py::make_tuple(o.OpponentBotID, o.OpponentName, o.CandidateSlot, o.Winner,
                                  o.Scores, o.Turns, o.Err);
          },
          [](const py::tuple& state) {
            const py::tuple t = StateTuple(state, "MatchOutcome", 7);
            return arena::MatchOutcome{t[0].cast<std::string>(),
                                       t[1].cast<std::string>(),
                                       t[2].cast<std::int64_t>(),
                                       t[3].cast<std::int64_t>(),
                                       t[4].cast<std::vector<std::int64_t>>(),
                                       t[5].cast<std::int64_t>(),
                                       t[6].cast<std::optional<std::string>>()};
          }));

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
             py::arg("opponent_win_rates") = std::map<std::string, double>{}, kResultInitDoc);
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
      .def("__repr__",
           [](const arena::Result& r) {
             return "Result(wins=" + std::to_string(r.Wins) +
                    ", losses=" + std::to_string(r.Losses) + ", draws=" + std::to_string(r.Draws) +
                    ", errors=" + std::to_string(r.Errors) +
                    ", win_rate_vec=" + py::repr(py::cast(r.WinRateVec)).cast<std::string>() + ")";
           })
      // Pickled field by field: every field, the producer's too, comes back equal.
      .def(py::pickle(
          [](const arena::Result& r) {
            return py::make_tuple(r.CandidateEndpoint, r.Outcomes, r.Wins, r.Losses, r.Draws,
                                  r.Errors, r.OpponentWinRates, r.WinRateVec);
          },
          [](const py::tuple& state) {
            const py::tuple t = StateTuple(state, "Result", 8);
            arena::Result r;
            r.CandidateEndpoint = t[0].cast<std::string>();
            r.Outcomes = t[1].cast<std::vector<arena::MatchOutcome>>();
            r.Wins = ToInt64(t[2], "Result state: wins");
            r.Losses = ToInt64(t[3], "Result state: losses");
            r.Draws = ToInt64(t[4], "Result state: draws");
            r.Errors = ToInt64(t[5], "Result state: errors");
            r.OpponentWinRates = t[6].cast<std::map<std::string, double>>();
            r.WinRateVec = t[7].cast<std::vector<double>>();
            return r;
          }));

  m.def(
      "compute_from_result", [](const arena::Result& r) { return arena::ComputeFromResult(r); },
      py::arg("result"), kComputeFromResultDoc);
}

}  // namespace

void BindWinRate(py::module_& m) {
  BindWinRateResult(m);
  BindResultRecord(m);
}

}  // namespace qelt_python
