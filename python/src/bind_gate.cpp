// The gate area of qelt._qelt: the promotion gate over a Python grid, its configuration and
// its verdicts, whose Nash results own their arrays.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "arena/gate.hpp"
#include "bindings.hpp"
#include "convert.hpp"
#include "fast_fields.hpp"
#include "interrupt.hpp"
#include "mapelites/grid.hpp"
#include "values.hpp"

namespace qelt_python {
namespace {

using mapelites::Grid;

// A gate's verdict with its Nash result owned (see Nash).
struct GateResult {
  // True only when every criterion of the gate passed for this candidate; copied from the C++
  // verdict's Promoted in evaluate.
  bool promoted = false;
  // Filled by ToNash from the C++ verdict, so the Python object carries its own Nash arrays rather
  // than pointing into the gate that produced them.
  Nash nash;
  arena::WinRateResult winRate;
  bool mapElitesPlaced = false;
  bool mapElitesImproved = false;
  mapelites::Placement placement;
  // The C++ verdict's text, copied whole; evaluate writes it at once, unlike GateBatch, whose
  // reasons are written only when read.
  std::string reason;
};

// The verdicts of a batch, as numpy arrays that own their memory (see arena::GateBatch), and
// the figures behind them, from which each reason is written only when read.
struct GateBatch {
  // Each public array is built by ToGateBatch from the matching vector of verdicts and exposed
  // read-only; they are not pickled, but rebuilt from verdicts on unpickling.
  py::array_t<bool> promoted;
  py::array_t<bool> placed;
  py::array_t<bool> improved;
  py::array_t<std::int64_t> placement;  // (N, 4)
  py::array_t<double> nashValue;
  py::array_t<double> rate;
  py::array_t<double> lower;
  py::array_t<double> upper;
  std::shared_ptr<const arena::GateBatch> verdicts;  // never null; shared with its Reasons
};

// The reasons of a batch as a read-only sequence: item i is written when it is read.
struct Reasons {
  // Shares ownership with the GateBatch it came from, so a reasons object kept after its batch is
  // gone still reads valid verdicts.
  std::shared_ptr<const arena::GateBatch> verdicts;
};

// Writes one row of four columns (X, Y, Z, W) per placement, in the placements' order; two
// placements give a (2, 4) array of eight ints.
py::array_t<std::int64_t> PlacementArray(const std::vector<mapelites::Placement>& placements) {
  const auto n = static_cast<py::ssize_t>(placements.size());
  py::array_t<std::int64_t> placement({n, py::ssize_t{4}});
  std::int64_t* out = placement.mutable_data();
  for (const mapelites::Placement& p : placements) {
    *out++ = p.X;
    *out++ = p.Y;
    *out++ = p.Z;
    *out++ = p.W;
  }
  return placement;
}

// The C++ batch is moved into a shared, const object first, so the arrays, the reasons and
// pickling all read the same verdicts; v stays valid after verdicts is moved into the result,
// since moving a shared_ptr does not move the object it owns.
GateBatch ToGateBatch(arena::GateBatch&& b) {
  auto verdicts = std::make_shared<const arena::GateBatch>(std::move(b));
  const arena::GateBatch& v = *verdicts;
  return GateBatch{
      ArrayOf<bool>(v.Promoted),   ArrayOf<bool>(v.Placed),      ArrayOf<bool>(v.Improved),
      PlacementArray(v.Placement), ArrayOf<double>(v.NashValue), ArrayOf<double>(v.Rate),
      ArrayOf<double>(v.Lower),    ArrayOf<double>(v.Upper),     std::move(verdicts)};
}

// Index `index` of a sequence of `size` items, Python's way (negative from the end), or
// IndexError.
std::size_t SequenceIndex(py::handle index, std::size_t size) {
  // Converted strictly first, so a non-integer index raises the converter's error rather than
  // IndexError.
  std::int64_t i = ToInt64(index, "GateBatch.reasons index");
  const auto n = static_cast<std::int64_t>(size);
  // Python's negative indexing: with size 3, -1 becomes 2 and -4 becomes -1, which the next check
  // refuses.
  if (i < 0) {
    i += n;
  }
  // Also refuses every index when the batch is empty (n is 0).
  if (i < 0 || i >= n) {
    throw py::index_error("GateBatch.reasons index out of range");
  }
  return static_cast<std::size_t>(i);
}

// Every reason of the batch, written now.
py::list ReasonList(const arena::GateBatch& v) {
  // Writes every reason at once; __iter__ and __repr__ use it, so iterating pays for all reasons
  // before yielding the first.
  py::list out(v.Size());
  for (std::size_t i = 0; i < v.Size(); ++i) {
    out[i] = py::str(v.Reason(i));
  }
  return out;
}

// The batch's pickled state: the config's two thresholds, then the arrays the reasons are
// written from, then the flags and figures (the public arrays are rebuilt from them).
py::tuple BatchState(const arena::GateBatch& v) {
  // Placements are flattened to 4 ints each, the layout BatchFromStateChecked reads back in groups
  // of four.
  std::vector<std::int64_t> placement;
  placement.reserve(v.Placement.size() * 4);
  for (const mapelites::Placement& p : v.Placement) {
    placement.insert(placement.end(), {p.X, p.Y, p.Z, p.W});
  }
  // Fifteen items; their order must match the indices read in BatchFromStateChecked and the count
  // passed to StateTuple in BatchFromState.
  return py::make_tuple(v.Config.NashThreshold, v.Config.WinRateLowerBound, v.Promoted, v.Placed,
                        v.Improved, v.Failed, placement, v.NashValue, v.Rate, v.Lower, v.Upper,
                        v.Fitness, v.EliteFitness, v.CorruptEntry, v.CorruptRate);
}

// Declared ahead so BatchFromState can wrap it and translate its cast errors.
arena::GateBatch BatchFromStateChecked(const py::tuple& t);

arena::GateBatch BatchFromState(const py::tuple& state) {
  // The count 15 is the length of the tuple BatchState writes.
  const py::tuple t = StateTuple(state, "GateBatch", 15);
  try {
    return BatchFromStateChecked(t);
  } catch (const py::cast_error&) {
    throw py::type_error("GateBatch: cannot unpickle this state (an item of the wrong kind)");
  }
}

// The batch of a state tuple of 15 items; py::cast_error for an item of the wrong kind.
arena::GateBatch BatchFromStateChecked(const py::tuple& t) {
  arena::GateBatch v;
  v.Config = {ToDouble(t[0], "GateBatch state: nash_threshold"),
              ToDouble(t[1], "GateBatch state: win_rate_lower_bound")};
  v.Promoted = t[2].cast<std::vector<std::uint8_t>>();
  v.Placed = t[3].cast<std::vector<std::uint8_t>>();
  v.Improved = t[4].cast<std::vector<std::uint8_t>>();
  v.Failed = t[5].cast<std::vector<std::uint8_t>>();
  const auto placement = t[6].cast<std::vector<std::int64_t>>();
  v.NashValue = t[7].cast<std::vector<double>>();
  v.Rate = t[8].cast<std::vector<double>>();
  v.Lower = t[9].cast<std::vector<double>>();
  v.Upper = t[10].cast<std::vector<double>>();
  v.Fitness = t[11].cast<std::vector<double>>();
  v.EliteFitness = t[12].cast<std::vector<double>>();
  v.CorruptEntry = t[13].cast<std::vector<std::int64_t>>();
  v.CorruptRate = t[14].cast<std::vector<double>>();
  // Promoted sets the batch size N; every other vector must hold N entries and the flat placement
  // 4 N, so with N = 3 a placement of 11 ints is refused.
  const std::size_t n = v.Promoted.size();
  bool same = placement.size() == 4 * n;
  for (const std::size_t size :
       {v.Placed.size(), v.Improved.size(), v.Failed.size(), v.NashValue.size(), v.Rate.size(),
        v.Lower.size(), v.Upper.size(), v.Fitness.size(), v.EliteFitness.size(),
        v.CorruptEntry.size(), v.CorruptRate.size()}) {
    same = same && size == n;
  }
  if (!same) {
    throw py::type_error("GateBatch: cannot unpickle this state (arrays of different lengths)");
  }
  // Runs only after the length check, so 4 * i + 3 stays inside placement for every i below N.
  for (std::size_t i = 0; i < n; ++i) {
    v.Placement.push_back(
        {placement[4 * i], placement[4 * i + 1], placement[4 * i + 2], placement[4 * i + 3]});
  }
  return v;
}

// A gate and the Python grid object it refers to: holding the object keeps the grid alive
// (and in place) for as long as the gate lives, whatever the caller does with its own name
// for the grid.
struct Gate {
  // Declared first, so it is destroyed last: the gate below is gone before this reference to the
  // grid is released.
  py::object gridObject;
  // A copy of the config the gate was made with; the config property returns a further copy of it.
  arena::GateConfig config;
  // Refers to the grid held by gridObject, which keeps it alive and in place.
  arena::Gate gate;
};

}  // namespace
}  // namespace qelt_python

QELT_PYTHON_CONSTRUCTED(qelt_python::GateResult)
QELT_PYTHON_CONSTRUCTED(qelt_python::GateBatch)
QELT_PYTHON_CONSTRUCTED(qelt_python::Gate)
QELT_PYTHON_CONSTRUCTED(qelt_python::Reasons)

namespace qelt_python {
namespace {

constexpr const char* kGateDoc =
    R"(The promotion gate with a copy of `config`, referring to `grid`, which it keeps alive for as
long as it lives. The gate offers every evaluated candidate to the grid.)";

constexpr const char* kGateInitDoc =
    R"(A gate with a copy of `config` that offers its candidates to `grid`.)";

constexpr const char* kGateConfigInitDoc =
    R"(The gate's two thresholds, numbers. ValueError for a NaN in either (a NaN threshold would
reject every candidate without a word about why); infinities are thresholds.)";

constexpr const char* kEvaluateDoc =
    R"(Decides on the program from its match series `result` (read, not changed), its fitness and
its behaviour descriptors (aggression, economy, exploration, formation; missing ones are 0.5,
extra ones ignored). The candidate is offered to the grid whatever the verdict. Promoted
when the Nash value reaches nash_threshold, the interval's lower end reaches
win_rate_lower_bound (or that is <= 0), and the candidate took its niche; a criterion that
fails on a NaN counts as failed. Corrupt evidence never passes: a win-rate list with an
entry that is NaN or outside [0, 1] fails the Nash criterion (the reason names the entry), a
NaN fitness is not offered to the grid (the niche criterion fails: "not offered: fitness is
NaN"), and neither is a behaviour a boxed grid refuses. The reason reads "promoted: ..." or
"rejected: ..." with the figures behind the verdict, as in C++.)";

constexpr const char* kEvaluateManyDoc =
    R"(N calls of evaluate in order, candidate i with the series of wins[i], losses[i] and draws[i]
(no errors), the win-rate list of row i of `win_rates` (N, K), program_ids[i], fitness[i]
and the behaviour of row i of `behaviors` (N, D), any D (padded or cut to four as evaluate
does). Returns their verdicts as arrays, bit for bit and byte for byte what evaluate gives,
the grid left as those calls leave it. Raises ValueError naming the argument whose shape
does not match, and naming the row for a NaN fitness or (on a boxed grid) a behaviour row
the grid refuses; TypeError for arrays of the wrong kind; nothing is evaluated then. Ctrl-C
raises KeyboardInterrupt with the grid as it was before the call.)";

constexpr const char* kGateBatchDoc =
    R"(The verdicts of Gate.evaluate_many, one entry per candidate: promoted, placed and improved
(bool, the map_elites_ flags), placement ((N, 4) int64), nash_value, rate, lower and upper
(float64, from each verdict's Nash value and win rate) and reasons (a sequence of str, each
written from the verdict's figures when it is read, the same text evaluate gives).)";

constexpr const char* kReasonsDoc =
    R"(The reasons of a GateBatch, a read-only sequence of str: reasons[i] (negative from the end,
or a slice, which gives a list) writes verdict i's reason when it is read, byte for byte the
reason evaluate gave that candidate. Equal to a list or tuple of the same strings.)";

constexpr const char* kReasonDoc =
    R"(The reason of verdict `i` (negative from the end), written now: byte for byte the reason
evaluate gave that candidate. IndexError outside the batch.)";

// `cfg`, or ValueError naming the NaN field, prefixed with `what`.
arena::GateConfig CheckedConfig(const arena::GateConfig& cfg, const char* what) {
  // An empty string means the config is accepted; any other text names the NaN field.
  const std::string error = arena::CheckGateConfig(cfg);
  if (!error.empty()) {
    throw py::value_error(std::string(what) + ": " + error);
  }
  return cfg;
}

void BindGateConfig(py::module_& m) {
  py::class_<arena::GateConfig>(m, "GateConfig", "The gate's thresholds.")
      .def(py::init([](py::handle nash, py::handle bound) {
             return CheckedConfig(
                 arena::GateConfig{ToDouble(nash, "GateConfig(): nash_threshold"),
                                   ToDouble(bound, "GateConfig(): win_rate_lower_bound")},
                 "GateConfig()");
           }),
           py::arg("nash_threshold") = 0.0, py::arg("win_rate_lower_bound") = 0.0,
           kGateConfigInitDoc)
      .def_property(
          "nash_threshold", [](const arena::GateConfig& c) { return c.NashThreshold; },
          [](arena::GateConfig& c, py::handle v) {
            // The new value goes into a copy that is checked before it is assigned, so a refused
            // NaN leaves the config as it was.
            arena::GateConfig next = c;
            next.NashThreshold = ToDouble(v, "GateConfig.nash_threshold");
            c = CheckedConfig(next, "GateConfig");
          },
          "the least Nash value that passes (a number, not NaN)")
      .def_property(
          "win_rate_lower_bound", [](const arena::GateConfig& c) { return c.WinRateLowerBound; },
          [](arena::GateConfig& c, py::handle v) {
            // As for nash_threshold: checked on a copy, assigned only when accepted.
            arena::GateConfig next = c;
            next.WinRateLowerBound = ToDouble(v, "GateConfig.win_rate_lower_bound");
            c = CheckedConfig(next, "GateConfig");
          },
          "the least lower interval end that passes; <= 0: no check (a number, not NaN)")
      .def("__repr__",
           [](const arena::GateConfig& c) {
             // ReprFloat renders each threshold, so infinities and other doubles print as the repr
             // states them.
             return "GateConfig(nash_threshold=" + ReprFloat(c.NashThreshold) +
                    ", win_rate_lower_bound=" + ReprFloat(c.WinRateLowerBound) + ")";
           })
      .def(py::pickle(
          [](const arena::GateConfig& c) {
            // The state is just the two thresholds, in the order the constructor takes them.
            return py::make_tuple(c.NashThreshold, c.WinRateLowerBound);
          },
          [](const py::tuple& state) {
            const py::tuple t = StateTuple(state, "GateConfig", 2);
            // A state is checked like a constructor call, so a pickled NaN threshold raises
            // ValueError rather than building a config the constructor would refuse.
            return CheckedConfig(
                arena::GateConfig{ToDouble(t[0], "GateConfig state: nash_threshold"),
                                  ToDouble(t[1], "GateConfig state: win_rate_lower_bound")},
                "GateConfig state");
          }));
}

void BindGateResult(py::module_& m) {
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
      .def("__repr__",
           [](const GateResult& r) {
             // Shows only the verdict and its reason; the reason is quoted by Python's own repr of
             // a str.
             return std::string("GateResult(promoted=") + (r.promoted ? "True" : "False") +
                    ", reason=" + py::repr(py::str(r.reason)).cast<std::string>() + ")";
           })
      // Pickled field by field; the Nash result, win rate and placement pickle themselves.
      .def(py::pickle(
          [](const GateResult& r) {
            // Seven items; the unpickler below reads them by the same indices.
            return py::make_tuple(r.promoted, r.nash, r.winRate, r.mapElitesPlaced,
                                  r.mapElitesImproved, r.placement, r.reason);
          },
          [](const py::tuple& state) {
            // Each item is cast to its field's type, so the Nash result, win rate and placement
            // must be the pickled objects of their own classes.
            const py::tuple t = StateTuple(state, "GateResult", 7);
            return GateResult{
                t[0].cast<bool>(),       t[1].cast<Nash>(), t[2].cast<arena::WinRateResult>(),
                t[3].cast<bool>(),       t[4].cast<bool>(), t[5].cast<mapelites::Placement>(),
                t[6].cast<std::string>()};
          }));

  // The four plain fields get fast getters in place of the properties just defined; nash, win_rate
  // and placement keep theirs.
  const py::object gateResult = m.attr("GateResult");
  FastReadonly<&GateResult::promoted>(gateResult, "promoted");
  FastReadonly<&GateResult::mapElitesPlaced>(gateResult, "map_elites_placed");
  FastReadonly<&GateResult::mapElitesImproved>(gateResult, "map_elites_improved");
  FastReadonly<&GateResult::reason>(gateResult, "reason");
}

void BindGateReasons(py::module_& m) {
  py::class_<Reasons>(m, "GateReasons", kReasonsDoc)
      .def("__len__", [](const Reasons& r) { return r.verdicts->Size(); })
      .def("__getitem__",
           [](const Reasons& r, py::handle index) -> py::object {
             const arena::GateBatch& v = *r.verdicts;
             // A slice returns a list; an integer returns one str.
             if (PySlice_Check(index.ptr()) != 0) {
               const auto slice = py::reinterpret_borrow<py::slice>(index);
               py::ssize_t start = 0;
               py::ssize_t stop = 0;
               py::ssize_t step = 0;
               py::ssize_t count = 0;
               // compute clips the slice to the batch size and returns false with a Python error
               // set (a zero step, for one), which error_already_set then raises.
               if (!slice.compute(static_cast<py::ssize_t>(v.Size()), &start, &stop, &step,
                                  &count)) {
                 throw py::error_already_set();
               }
               py::list out(static_cast<std::size_t>(count));
               // Item k is verdict start + k * step: for 5 reasons, [::-2] gives start 4, step -2,
               // count 3, so verdicts 4, 2 and 0.
               for (py::ssize_t k = 0; k < count; ++k) {
                 out[static_cast<std::size_t>(k)] =
                     py::str(v.Reason(static_cast<std::size_t>(start + k * step)));
               }
               return out;
             }
             return py::str(v.Reason(SequenceIndex(index, v.Size())));
           })
      .def("__iter__", [](const Reasons& r) { return py::iter(ReasonList(*r.verdicts)); })
      // A list's count and index, so that code written for the list the reasons once were
      // keeps working.
      .def(
          "count",
          [](const Reasons& r, py::handle text) {
            // A value that is not a str, or a str that cannot be encoded, counts zero times rather
            // than raising.
            std::size_t count = 0;
            // A str UTF-8 cannot encode equals no reason.
            const std::optional<std::string> wanted =
                PyUnicode_Check(text.ptr()) != 0 ? Utf8(text) : std::nullopt;
            if (wanted) {
              for (std::size_t i = 0; i < r.verdicts->Size(); ++i) {
                count += r.verdicts->Reason(i) == *wanted ? 1 : 0;
              }
            }
            return count;
          },
          py::arg("value"))
      .def(
          "index",
          [](const Reasons& r, py::handle text) {
            // Returns the first matching verdict's position, or falls through to ValueError as
            // list.index does.
            const std::optional<std::string> wanted =
                PyUnicode_Check(text.ptr()) != 0 ? Utf8(text) : std::nullopt;
            if (wanted) {
              for (std::size_t i = 0; i < r.verdicts->Size(); ++i) {
                if (r.verdicts->Reason(i) == *wanted) {
                  return i;
                }
              }
            }
            throw py::value_error("GateBatch.reasons.index(): the reason is not in the batch");
          },
          py::arg("value"))
      .def("__eq__",
           [](const Reasons& r, py::handle other) {
             // Equal to any sequence of the same strings (a list, a tuple, other reasons).
             if (!PySequence_Check(other.ptr()) || PyUnicode_Check(other.ptr()) != 0 ||
                 py::len(other) != r.verdicts->Size()) {
               return false;
             }
             const auto items = py::reinterpret_borrow<py::sequence>(other);
             for (std::size_t i = 0; i < r.verdicts->Size(); ++i) {
               const py::object item = items[i];
               // Each item must be a str whose UTF-8 form is byte for byte the reason; a str that
               // cannot be encoded matches nothing.
               if (PyUnicode_Check(item.ptr()) == 0 || Utf8(item) != r.verdicts->Reason(i)) {
                 return false;
               }
             }
             return true;
           })
      .def("__repr__", [](const Reasons& r) {
        // Writes every reason to show them as a list.
        return "GateReasons(" + py::repr(ReasonList(*r.verdicts)).cast<std::string>() + ")";
      });
}

void BindGateBatch(py::module_& m) {
  py::class_<GateBatch>(m, "GateBatch", kGateBatchDoc)
      .def_readonly("promoted", &GateBatch::promoted)
      .def_readonly("placed", &GateBatch::placed)
      .def_readonly("improved", &GateBatch::improved)
      .def_readonly("placement", &GateBatch::placement)
      .def_readonly("nash_value", &GateBatch::nashValue)
      .def_readonly("rate", &GateBatch::rate)
      .def_readonly("lower", &GateBatch::lower)
      .def_readonly("upper", &GateBatch::upper)
      .def_property_readonly(
          "reasons", [](const GateBatch& b) { return Reasons{b.verdicts}; },
          "the reasons, a sequence whose items are written when read")
      .def(
          "reason",
          [](const GateBatch& b, py::handle index) {
            // The same indexing as reasons[i], negative from the end, but no slices.
            return b.verdicts->Reason(SequenceIndex(index, b.verdicts->Size()));
          },
          py::arg("i"), kReasonDoc)
      .def("__len__", [](const GateBatch& b) { return b.verdicts->Size(); })
      .def("__repr__",
           [](const GateBatch& b) {
             // Promoted holds one byte per candidate, so counting the value 1 gives the number
             // promoted.
             const auto& promoted = b.verdicts->Promoted;
             const auto count = std::count(promoted.begin(), promoted.end(), 1);
             return "GateBatch(candidates=" + std::to_string(b.verdicts->Size()) +
                    ", promoted=" + std::to_string(count) + ")";
           })
      .def(py::pickle([](const GateBatch& b) { return BatchState(*b.verdicts); },
                      [](const py::tuple& state) { return ToGateBatch(BatchFromState(state)); }));
}

void BindGateClass(py::module_& m) {
  py::class_<Gate>(m, "Gate", kGateDoc)
      .def(py::init([](py::handle configObj, py::object grid) {
             // Checked before the cast, so a wrong type raises a TypeError naming the type it got.
             if (!py::isinstance<arena::GateConfig>(configObj)) {
               throw py::type_error(std::string("Gate(): config must be a GateConfig, not ") +
                                    Py_TYPE(configObj.ptr())->tp_name);
             }
             // A copy: the gate keeps this value however the caller later changes its GateConfig.
             const auto config = configObj.cast<arena::GateConfig>();
             if (!py::isinstance<Grid>(grid)) {
               throw py::type_error(std::string("Gate(): grid must be a Grid, not ") +
                                    Py_TYPE(grid.ptr())->tp_name);
             }
             // A reference into the Python object; moving grid into the Gate below moves the
             // Python reference, not the grid, so g stays valid.
             Grid& g = grid.cast<Grid&>();
             return Gate{std::move(grid), config, arena::NewGate(config, g)};
           }),
           py::arg("config"), py::arg("grid"), kGateInitDoc)
      .def_property_readonly("config", [](const Gate& g) { return g.config; })
      .def_property_readonly("grid", [](const Gate& g) { return g.gridObject; })
      .def(
          "evaluate",
          [](Gate& g, py::handle resultObj, py::handle id, py::handle fitness,
             py::handle behaviour) {
            // Checked before the cast for the same reason as in the constructor; the result is
            // then read by reference, not copied.
            if (!py::isinstance<arena::Result>(resultObj)) {
              throw py::type_error(std::string("evaluate(): result must be a Result, not ") +
                                   Py_TYPE(resultObj.ptr())->tp_name);
            }
            const auto& result = resultObj.cast<const arena::Result&>();
            const std::vector<double> b = ToDoubles(behaviour, "evaluate(): behavior");
            const arena::GateResult r =
                g.gate.Evaluate(result, ToInt64(id, "evaluate(): program_id"),
                                ToDouble(fitness, "evaluate(): fitness"), b);
            // ToNash gives the verdict's Nash result in the owned form GateResult holds.
            return GateResult{r.Promoted,          ToNash(r.Nash), r.WinRate, r.MapElitesPlaced,
                              r.MapElitesImproved, r.Placement,    r.Reason};
          },
          py::arg("result"), py::arg("program_id"), py::arg("fitness"), py::arg("behavior"),
          kEvaluateDoc)
      .def(
          "evaluate_many",
          [](Gate& g, py::handle winsObj, py::handle lossesObj, py::handle drawsObj,
             py::handle ratesObj, py::handle idsObj, py::handle fitnessObj,
             py::handle behavioursObj) {
            // Every argument is converted before any shape is checked, so an array of the wrong
            // kind raises before a shape error.
            const Int64Array wins = ToInt64Array(winsObj, "evaluate_many(): wins");
            const Int64Array losses = ToInt64Array(lossesObj, "evaluate_many(): losses");
            const Int64Array draws = ToInt64Array(drawsObj, "evaluate_many(): draws");
            const Float64Array rates = ToFloat64Rows(ratesObj, "evaluate_many(): win_rates", 0);
            const Int64Array ids = ToInt64Array(idsObj, "evaluate_many(): program_ids");
            const Float64Array fitness = ToFloat64Array(fitnessObj, "evaluate_many(): fitness");
            const Float64Array behaviours =
                ToFloat64Rows(behavioursObj, "evaluate_many(): behaviors", 0);
            RequireDims(wins, 1, "evaluate_many(): wins", "(N,)");
            RequireDims(losses, 1, "evaluate_many(): losses", "(N,)");
            RequireDims(draws, 1, "evaluate_many(): draws", "(N,)");
            RequireDims(rates, 2, "evaluate_many(): win_rates", "(N, K)");
            RequireDims(ids, 1, "evaluate_many(): program_ids", "(N,)");
            RequireDims(fitness, 1, "evaluate_many(): fitness", "(N,)");
            RequireDims(behaviours, 2, "evaluate_many(): behaviors", "(N, D)");
            // The row counts of the matrices: with K or D zero their sizes cannot tell.
            const py::ssize_t n = wins.shape(0);
            for (const auto& [array, name] :
                 {std::pair<const py::array*, const char*>{&rates, "win_rates"},
                  std::pair<const py::array*, const char*>{&behaviours, "behaviors"}}) {
              // Rows of the two matrices must match the length of wins; with N = 4, a win_rates of
              // shape (3, K) is refused whatever K is.
              if (array->shape(0) != n) {
                throw py::value_error(std::string("evaluate_many(): ") + name + " has shape " +
                                      ShapeText(*array) + ", want " + std::to_string(n) +
                                      " rows, one a candidate of wins");
              }
            }
            // A flat view of each array's data; the matrices pass their column counts (shape(1))
            // alongside.
            const auto span = [](const auto& a) {
              return std::span(a.data(), static_cast<std::size_t>(a.size()));
            };
            // No gil_scoped_release here, unlike decided: EvaluateMany runs with the GIL held, the
            // stop check coming from StopWithGil.
            Poller poll;
            arena::GateBatch r = g.gate.EvaluateMany(
                {span(wins), span(losses), span(draws), span(rates),
                 static_cast<std::size_t>(rates.shape(1)), span(ids), span(fitness),
                 span(behaviours), static_cast<std::size_t>(behaviours.shape(1))},
                poll.StopWithGil());
            poll.RaiseIfStopped();  // stopped: the grid is as it was
            // A refusal the evaluation reports, such as a NaN fitness or a behaviour row a boxed
            // grid refuses, becomes a ValueError with the argument prefix.
            if (!r.Error.empty()) {
              throw py::value_error("evaluate_many(): " + r.Error);
            }
            // The batch is moved, not copied, into the shared verdicts of the Python GateBatch.
            return ToGateBatch(std::move(r));
          },
          py::arg("wins"), py::arg("losses"), py::arg("draws"), py::arg("win_rates"),
          py::arg("program_ids"), py::arg("fitness"), py::arg("behaviors"), kEvaluateManyDoc)
      .def("__repr__", [](const Gate& g) {
        // Shows the config and the grid by their own reprs.
        return "Gate(config=" + py::repr(py::cast(g.config)).cast<std::string>() +
               ", grid=" + py::repr(g.gridObject).cast<std::string>() + ")";
      });
}

}  // namespace

void BindGate(py::module_& m) {
  // Registers the five gate classes on the module: config, single verdict, reasons, batch and the
  // gate itself.
  BindGateConfig(m);
  BindGateResult(m);
  BindGateReasons(m);
  BindGateBatch(m);
  BindGateClass(m);
}

}  // namespace qelt_python
