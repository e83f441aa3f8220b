// The gate area of qelt._qelt: the promotion gate over a Python grid, its configuration and
// its verdicts, whose Nash results own their arrays.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <utility>
#include <vector>

#include "arena/gate.hpp"
#include "bindings.hpp"
#include "convert.hpp"
#include "mapelites/grid.hpp"
#include "values.hpp"

namespace qelt_python {
namespace {

using mapelites::Grid;

// A gate's verdict with its Nash result owned (see Nash).
struct GateResult {
  bool promoted = false;
  Nash nash;
  arena::WinRateResult winRate;
  bool mapElitesPlaced = false;
  bool mapElitesImproved = false;
  mapelites::Placement placement;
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

constexpr const char* kGateDoc =
    R"(The promotion gate with a copy of `config`, referring to `grid`, which it keeps alive for as
long as it lives. The gate offers every evaluated candidate to the grid.)";

constexpr const char* kGateInitDoc = R"(__init__(self, config, grid)
--

Gate(config: GateConfig, grid: Grid)

A gate with a copy of `config` that offers its candidates to `grid`.)";

constexpr const char* kGateConfigInitDoc =
    R"(__init__(self, nash_threshold=0.0, win_rate_lower_bound=0.0)
--

GateConfig(nash_threshold: float = 0.0, win_rate_lower_bound: float = 0.0)

The gate's two thresholds, numbers.)";

constexpr const char* kEvaluateDoc =
    R"(evaluate(self, result, program_id, fitness, behaviour)
--

evaluate(result: Result, program_id: int, fitness: float, behaviour) -> GateResult

Decides on the program from its match series `result` (read, not changed), its fitness and
its behaviour descriptors (aggression, economy, exploration, formation; missing ones are 0.5,
extra ones ignored). The candidate is offered to the grid whatever the verdict. Promoted
when the Nash value reaches nash_threshold, the interval's lower end reaches
win_rate_lower_bound (or that is <= 0), and the candidate took its niche; a criterion that
fails on a NaN counts as failed. The reason reads "promoted: ..." or "rejected: ..." with
the figures behind the verdict, as in C++.)";

}  // namespace

void BindGate(py::module_& m) {
  py::class_<arena::GateConfig>(m, "GateConfig", "The gate's thresholds.")
      .def(py::init([](py::handle nash, py::handle bound) {
             return arena::GateConfig{ToDouble(nash, "GateConfig(): nash_threshold"),
                                      ToDouble(bound, "GateConfig(): win_rate_lower_bound")};
           }),
           py::arg("nash_threshold") = 0.0, py::arg("win_rate_lower_bound") = 0.0,
           kGateConfigInitDoc)
      .def_readwrite("nash_threshold", &arena::GateConfig::NashThreshold,
                     "the least Nash value that passes")
      .def_readwrite("win_rate_lower_bound", &arena::GateConfig::WinRateLowerBound,
                     "the least lower interval end that passes; <= 0: no check")
      .def("__repr__",
           [](const arena::GateConfig& c) {
             return "GateConfig(nash_threshold=" + ReprFloat(c.NashThreshold) +
                    ", win_rate_lower_bound=" + ReprFloat(c.WinRateLowerBound) + ")";
           })
      .def(py::pickle(
          [](const arena::GateConfig& c) {
            return py::make_tuple(c.NashThreshold, c.WinRateLowerBound);
          },
          [](const py::tuple& state) {
            const py::tuple t = StateTuple(state, "GateConfig", 2);
            return arena::GateConfig{ToDouble(t[0], "GateConfig state: nash_threshold"),
                                     ToDouble(t[1], "GateConfig state: win_rate_lower_bound")};
          }));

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
             return std::string("GateResult(promoted=") + (r.promoted ? "True" : "False") +
                    ", reason=" + py::repr(py::str(r.reason)).cast<std::string>() + ")";
           })
      // Pickled field by field; the Nash result, win rate and placement pickle themselves.
      .def(py::pickle(
          [](const GateResult& r) {
            return py::make_tuple(r.promoted, r.nash, r.winRate, r.mapElitesPlaced,
                                  r.mapElitesImproved, r.placement, r.reason);
          },
          [](const py::tuple& state) {
            const py::tuple t = StateTuple(state, "GateResult", 7);
            return GateResult{
                t[0].cast<bool>(),       t[1].cast<Nash>(), t[2].cast<arena::WinRateResult>(),
                t[3].cast<bool>(),       t[4].cast<bool>(), t[5].cast<mapelites::Placement>(),
                t[6].cast<std::string>()};
          }));

  py::class_<Gate>(m, "Gate", kGateDoc)
      .def(py::init([](py::handle configObj, py::object grid) {
             if (!py::isinstance<arena::GateConfig>(configObj)) {
               throw py::type_error(std::string("Gate(): config must be a GateConfig, not ") +
                                    Py_TYPE(configObj.ptr())->tp_name);
             }
             const auto config = configObj.cast<arena::GateConfig>();
             if (!py::isinstance<Grid>(grid)) {
               throw py::type_error(std::string("Gate(): grid must be a Grid, not ") +
                                    Py_TYPE(grid.ptr())->tp_name);
             }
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
            if (!py::isinstance<arena::Result>(resultObj)) {
              throw py::type_error(std::string("evaluate(): result must be a Result, not ") +
                                   Py_TYPE(resultObj.ptr())->tp_name);
            }
            const auto& result = resultObj.cast<const arena::Result&>();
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

}  // namespace qelt_python
