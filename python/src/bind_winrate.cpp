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

// The counts print as integers and the three doubles through ReprFloat, the formatting the other
// reprs here also use for doubles.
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

// Binds the WinRate summary type and the two functions that produce it from plain counts.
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
             // All five fields are compared exactly, the doubles without any tolerance, matching
             // the bit-for-bit results the functions give.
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
        // Both counts are converted strictly before the call, so a float or a bool raises here.
        // For 7 wins of 10, rate is 0.7, and the Wilson interval runs from about 0.397 to 0.892.
        return arena::WinRate(ToInt64(wins, "wins"), ToInt64(total, "total"));
      },
      py::arg("wins"), py::arg("total"), kWinRateDoc);

  // The named-tuple type is made once, when the module is bound, and captured by value in
  // win_rates. Each call only builds an instance of it.
  const py::object winRates = NamedTupleType(
      m, "WinRates", {"rate", "lower", "upper"},
      "Win rates with their 95% Wilson intervals as arrays of one shape (qelt.win_rates, "
      "PayoffTable.win_rates): rate, lower and upper, float64; unpacks as a tuple.");
  m.def(
      "win_rates",
      [winRates](py::handle winsObj, py::handle totalsObj) {
        // Both inputs are converted to int64 before the shapes are compared. A type or overflow
        // error in either input is raised before any shape mismatch.
        const Int64Array wins = ToInt64Array(winsObj, "wins");
        const Int64Array totals = ToInt64Array(totalsObj, "totals");
        // Shapes must match exactly. The dimension counts are compared first, so std::equal never
        // reads past the end of totals' shape. For example, (3,) against (1, 3) is refused rather
        // than broadcast.
        const bool same = wins.ndim() == totals.ndim() &&
                          std::equal(wins.shape(), wins.shape() + wins.ndim(), totals.shape());
        if (!same) {
          throw py::value_error(Label("wins") + " has shape " + ShapeText(wins) +
                                " but totals has shape " + ShapeText(totals));
        }
        // The three results are the rows of one new array of shape (3, *shape): one
        // allocation, whose pages the kernel maps in one run (three separate arrays of
        // megabytes each were mapped and zeroed apart, and cost more than the interval).
        std::vector<py::ssize_t> shape{3};
        // For wins of shape (4, 5), the block has shape (3, 4, 5), and each result is one 4 x 5
        // slice of it.
        shape.insert(shape.end(), wins.shape(), wins.shape() + wins.ndim());
        py::array_t<double> block(shape);
        // block[i, ...] is a view of row i, a 0-d array for 0-d input (block[i] would be
        // a scalar copy).
        const auto row = [&block](int i) -> py::object {
          return block[py::make_tuple(i, py::ellipsis())];
        };
        // The views are made while the GIL is still held, because indexing creates Python objects.
        const py::object rate = row(0);
        const py::object lower = row(1);
        const py::object upper = row(2);
        const auto n = static_cast<std::size_t>(wins.size());
        const std::span<const std::int64_t> w(wins.data(), n);
        const std::span<const std::int64_t> t(totals.data(), n);
        // block is a new C-ordered array, so row i occupies out[i*n, (i+1)*n). With n = 20, the
        // lower ends start at out + 20 and the upper ends at out + 40.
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
          // poll() is checked before each chunk, so at most one chunk of 65536 pairs runs after
          // Ctrl-C. With n = 0 the loop never runs and three empty arrays come back. For n =
          // 150000, the chunks hold 65536, 65536 and 18928 pairs.
          for (std::size_t at = 0; at < n && !poll(); at += kChunk) {
            const std::size_t len = std::min(kChunk, n - at);
            arena::WinRates(w.subspan(at, len), t.subspan(at, len), r.subspan(at, len),
                            lo.subspan(at, len), hi.subspan(at, len));
          }
        }
        poll.RaiseIfStopped();
        // The three views hold references to block, so the returned arrays share its single
        // allocation.
        return winRates(rate, lower, upper);
      },
      py::arg("wins"), py::arg("totals"), kWinRatesDoc);
}

// The conversions of a record's fields, shared by the constructors, the properties and the
// pickled states; `what` names the argument or property in the errors.
std::vector<std::int64_t> ToScores(py::handle obj, const std::string& what) {
  // Each item is converted with its index in the error name, for example 'scores[2]'.
  return ToVector<std::int64_t>(
      obj, what.c_str(), sizeof(std::int64_t), [&what](py::handle item, std::size_t i) {
        return ToInt64(item, (what + "[" + std::to_string(i) + "]").c_str());
      });
}

// None means no error and becomes an empty optional. Anything else must convert to text.
std::optional<std::string> ToErr(py::handle obj, const std::string& what) {
  if (obj.is_none()) {
    return std::nullopt;
  }
  return ToText(obj, what.c_str());
}

std::vector<arena::MatchOutcome> ToOutcomes(py::handle obj, const std::string& what) {
  return ToVector<arena::MatchOutcome>(
      obj, what.c_str(), sizeof(arena::MatchOutcome), [&what](py::handle item, std::size_t i) {
        // Items must already be MatchOutcome objects. Each one is cast to a C++ copy, so later
        // changes to the Python object do not reach the record.
        if (!py::isinstance<arena::MatchOutcome>(item)) {
          throw py::type_error(Label(what) +
                               " must be a list of MatchOutcome, not one whose item " +
                               std::to_string(i) + " is " + Py_TYPE(item.ptr())->tp_name);
        }
        return item.cast<arena::MatchOutcome>();
      });
}

std::map<std::string, double> ToRateMap(py::handle obj, const std::string& what) {
  // PyDict_Check also accepts dict subclasses. Any other mapping gets a TypeError.
  if (!PyDict_Check(obj.ptr())) {
    throw py::type_error(Label(what) + " must be a dict, not " + Py_TYPE(obj.ptr())->tp_name);
  }
  std::map<std::string, double> out;
  for (const auto& [key, value] : py::reinterpret_borrow<py::dict>(obj)) {
    // Keys are converted to text and values to doubles. A value's error names its key by repr, as
    // in opponent_win_rates['b1'].
    std::string id = ToText(key, (what + " key").c_str());
    const double rate =
        ToDouble(value, (what + "[" + py::repr(key).cast<std::string>() + "]").c_str());
    // If two keys give the same text, the later one in iteration order wins.
    out.insert_or_assign(std::move(id), rate);
  }
  return out;
}

void BindResultRecord(py::module_& m) {
  py::class_<arena::MatchOutcome> outcome(m, "MatchOutcome",
                                          "The outcome of one match; carried for the producer "
                                          "of a Result, read by nothing in the arena.");
  // Every argument is keyword-only, and each has a default, so MatchOutcome() builds an all-empty
  // outcome.
  outcome.def(
      py::init([](py::handle opponentBotId, py::handle opponentName, py::handle candidateSlot,
                  py::handle winner, py::handle scores, py::handle turns, py::handle err) {
        return arena::MatchOutcome{ToText(opponentBotId, "opponent_bot_id"),
                                   ToText(opponentName, "opponent_name"),
                                   ToInt64(candidateSlot, "candidate_slot"),
                                   ToInt64(winner, "winner"),
                                   ToScores(scores, "scores"),
                                   ToInt64(turns, "turns"),
                                   ToErr(err, "err")};
      }),
      py::kw_only(), py::arg("opponent_bot_id") = "", py::arg("opponent_name") = "",
      py::arg("candidate_slot") = 0, py::arg("winner") = 0, py::arg("scores") = py::list(),
      py::arg("turns") = 0, py::arg("err") = py::none(), kMatchOutcomeInitDoc);
  ConvertedField(outcome, "opponent_bot_id", &arena::MatchOutcome::OpponentBotID, TextField);
  ConvertedField(outcome, "opponent_name", &arena::MatchOutcome::OpponentName, TextField);
  ConvertedField(outcome, "candidate_slot", &arena::MatchOutcome::CandidateSlot, CountField);
  ConvertedField(outcome, "winner", &arena::MatchOutcome::Winner, CountField);
  ConvertedField(outcome, "scores", &arena::MatchOutcome::Scores, ToScores);
  ConvertedField(outcome, "turns", &arena::MatchOutcome::Turns, CountField);
  ConvertedField(outcome, "err", &arena::MatchOutcome::Err, ToErr);
  outcome
      .def("__repr__",
           [](const arena::MatchOutcome& o) {
             // Only the opponent id, winner and turns are shown.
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
            // Seven items, read in the getter's order. err may be None, which ToErr keeps as no
            // error.
            const py::tuple t = StateTuple(state, "MatchOutcome", 7);
            return arena::MatchOutcome{ToText(t[0], "MatchOutcome state: opponent_bot_id"),
                                       ToText(t[1], "MatchOutcome state: opponent_name"),
                                       ToInt64(t[2], "MatchOutcome state: candidate_slot"),
                                       ToInt64(t[3], "MatchOutcome state: winner"),
                                       ToScores(t[4], "MatchOutcome state: scores"),
                                       ToInt64(t[5], "MatchOutcome state: turns"),
                                       ToErr(t[6], "MatchOutcome state: err")};
          }));

  // The counts are converted strictly, with the argument named in the error; the lists are
  // copied in and out (assign a new list to change one: changing the returned list in place
  // changes nothing).
  auto result = py::class_<arena::Result>(m, "Result",
                                          "One candidate's match series against a set of "
                                          "opponents. The arena reads wins, losses, draws "
                                          "and win_rate_vec; the other fields belong to the "
                                          "record's producer.");
  // The four counts and win_rate_vec may be given by position; the other three only by keyword.
  // The counts are converted in field order, so the first bad one is the one named in the error.
  result.def(py::init([](py::handle wins, py::handle losses, py::handle draws, py::handle errors,
                         py::handle winRateVec, py::handle candidateEndpoint, py::handle outcomes,
                         py::handle opponentWinRates) {
               arena::Result r;
               r.Wins = ToInt64(wins, "wins");
               r.Losses = ToInt64(losses, "losses");
               r.Draws = ToInt64(draws, "draws");
               r.Errors = ToInt64(errors, "errors");
               r.WinRateVec = ToDoubles(winRateVec, "win_rate_vec");
               r.CandidateEndpoint = ToText(candidateEndpoint, "candidate_endpoint");
               r.Outcomes = ToOutcomes(outcomes, "outcomes");
               r.OpponentWinRates = ToRateMap(opponentWinRates, "opponent_win_rates");
               return r;
             }),
             py::arg("wins") = 0, py::arg("losses") = 0, py::arg("draws") = 0,
             py::arg("errors") = 0, py::arg("win_rate_vec") = py::list(), py::kw_only(),
             py::arg("candidate_endpoint") = "", py::arg("outcomes") = py::list(),
             py::arg("opponent_win_rates") = py::dict(), kResultInitDoc);
  ConvertedField(result, "wins", &arena::Result::Wins, CountField, "matches won");
  ConvertedField(result, "losses", &arena::Result::Losses, CountField, "matches lost");
  ConvertedField(result, "draws", &arena::Result::Draws, CountField, "matches drawn");
  ConvertedField(result, "errors", &arena::Result::Errors, CountField,
                 "matches that ended in an error; never counted");
  ConvertedField(
      result, "win_rate_vec", &arena::Result::WinRateVec,
      [](py::handle v, const std::string& what) { return ToDoubles(v, what.c_str()); },
      "win rate per opponent, in opponent order (a copy: assign a new list to change it)");
  ConvertedField(result, "candidate_endpoint", &arena::Result::CandidateEndpoint, TextField);
  ConvertedField(result, "outcomes", &arena::Result::Outcomes, ToOutcomes,
                 "the matches (a copy: assign a new list to change it)");
  ConvertedField(result, "opponent_win_rates", &arena::Result::OpponentWinRates, ToRateMap,
                 "win rate by opponent id (a copy: assign a new dict to change it)");
  result
      .def("__repr__",
           [](const arena::Result& r) {
             // Shows the four counts and win_rate_vec only; the producer's fields are left out.
             return "Result(wins=" + std::to_string(r.Wins) +
                    ", losses=" + std::to_string(r.Losses) + ", draws=" + std::to_string(r.Draws) +
                    ", errors=" + std::to_string(r.Errors) +
                    ", win_rate_vec=" + py::repr(py::cast(r.WinRateVec)).cast<std::string>() + ")";
           })
      // Pickled field by field: every field, the producer's too, comes back equal.
      .def(py::pickle(
          [](const arena::Result& r) {
            // The state order differs from the constructor's: candidate_endpoint and outcomes come
            // first. The setter below reads this same order, so the two must be changed together.
            return py::make_tuple(r.CandidateEndpoint, r.Outcomes, r.Wins, r.Losses, r.Draws,
                                  r.Errors, r.OpponentWinRates, r.WinRateVec);
          },
          [](const py::tuple& state) {
            // Eight items in the getter's order. Each is converted with 'Result state:' before its
            // field name in the error.
            const py::tuple t = StateTuple(state, "Result", 8);
            arena::Result r;
            r.CandidateEndpoint = ToText(t[0], "Result state: candidate_endpoint");
            r.Outcomes = ToOutcomes(t[1], "Result state: outcomes");
            r.Wins = ToInt64(t[2], "Result state: wins");
            r.Losses = ToInt64(t[3], "Result state: losses");
            r.Draws = ToInt64(t[4], "Result state: draws");
            r.Errors = ToInt64(t[5], "Result state: errors");
            r.OpponentWinRates = ToRateMap(t[6], "Result state: opponent_win_rates");
            r.WinRateVec = ToDoubles(t[7], "Result state: win_rate_vec");
            return r;
          }));

  m.def(
      "compute_from_result", [](const arena::Result& r) { return arena::ComputeFromResult(r); },
      py::arg("result"), kComputeFromResultDoc);
}

}  // namespace

void BindWinRate(py::module_& m) {
  // Binds the summary type and its functions first, then the match-record types and
  // compute_from_result.
  BindWinRateResult(m);
  BindResultRecord(m);
}

}  // namespace qelt_python
