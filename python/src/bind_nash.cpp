// The Nash area of qelt._qelt: the Nash value of one candidate against its opponents, exact
// and by fictitious play, with results that own their arrays.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "arena/psro.hpp"
#include "bindings.hpp"
#include "convert.hpp"
#include "interrupt.hpp"
#include "values.hpp"

namespace qelt_python {
namespace {

constexpr const char* kComputeNashDoc =
    R"(The exact Nash value of a candidate against its opponents, from its win rate against each
(a 1-D sequence of numbers): the minimum entry, with the opponents' weight shared evenly by
every entry equal to it (IEEE comparisons: a NaN entry is never the minimum unless it is
entry 0, which then gives value NaN and all weights 0). An empty list gives value 0.5 and
an empty mix. The result owns copies of its arrays.)";
constexpr const char* kFictitiousPlayDoc =
    R"(The Nash value by fictitious play over `iterations` rounds (1000 when iterations <= 0): each
round the opponents answer with the first minimal entry, and the mix is the share of rounds
each entry answered. For finite rates this is weight 1 on the first minimum; a NaN entry
anywhere, or an infinite entry of weight 0, makes the value NaN. An empty list gives the
compute_nash result. Cost: iterations * (len(win_rates) - 1) comparisons; releases the GIL
while it runs, and Ctrl-C stops it within milliseconds (KeyboardInterrupt).)";

}  // namespace

// Registers the Nash result class and the two solvers on `m`; both solvers return their result
// through ToNash, so every result reaches Python as the same Nash class.
void BindNash(py::module_& m) {
  py::class_<Nash>(m, "Nash",
                   "The opponents' answer and its value. `mix` holds one weight per opponent "
                   "and `win_rates` the rates it answers; both are read-only float64 arrays "
                   "that the object owns.")
      .def_readonly("value", &Nash::value, "the candidate's win rate against the mix")
      .def_readonly("mix", &Nash::mix, "one weight per opponent, in input order")
      .def_readonly("win_rates", &Nash::winRates, "the win rates the mix answers (a copy)")
      .def("__repr__",
           [](const Nash& n) {
             // The repr shows only the value and the mix, turned into a plain list by numpy's
             // tolist; win_rates is left out.
             return "Nash(value=" + ReprFloat(n.value) +
                    ", mix=" + py::repr(n.mix.attr("tolist")()).cast<std::string>() + ")";
           })
      // Pickled as its value and its two arrays; the arrays come back owned and read-only.
      .def(py::pickle([](const Nash& n) { return py::make_tuple(n.value, n.mix, n.winRates); },
                      [](const py::tuple& state) {
                        // The state must be a tuple of exactly three items, in the order the
                        // getstate lambda above writes them: value, mix, win_rates.
                        const py::tuple t = StateTuple(state, "Nash", 3);
                        // Both arrays are converted to float64 first, so a state built by hand
                        // with lists or other dtypes is still accepted; a bad item raises an error
                        // naming its field.
                        const Float64Array mix = ToFloat64Array(t[1], "Nash state: mix");
                        const Float64Array rates = ToFloat64Array(t[2], "Nash state: win_rates");
                        // The restored object gets its own read-only copies of the arrays rather
                        // than the arrays from the state, as the class doc promises.
                        return Nash{
                            ToDouble(t[0], "Nash state: value"),
                            ReadOnlyCopy(mix.data(), static_cast<std::size_t>(mix.size())),
                            ReadOnlyCopy(rates.data(), static_cast<std::size_t>(rates.size()))};
                      }));

  m.def(
      "compute_nash",
      [](py::handle winRates) {
        // The rates are copied into a C++ vector while the GIL is held, so the solver never
        // touches Python objects.
        const std::vector<double> rates = ToDoubles(winRates, "win_rates");
        return ToNash(arena::ComputeNash(rates));
      },
      py::arg("win_rates"), kComputeNashDoc);
  m.def(
      "fictitious_play_nash",
      [](py::handle winRates, py::handle iterations) {
        const std::vector<double> rates = ToDoubles(winRates, "win_rates");
        const std::int64_t rounds = ToInt64(iterations, "iterations");
        // The poller is made while the GIL is held; its stop flag is what the solver checks, so
        // Ctrl-C can end a long run.
        Poller poll;
        // Declared outside the release block so the result outlives that scope.
        std::optional<arena::NashResult> r;
        {
          const py::gil_scoped_release release;
          r = arena::FictitiousPlayNash(rates, rounds, poll.Stop());
        }
        // Runs once the GIL is back, since raising KeyboardInterrupt needs it; when stopped, the
        // result is never returned.
        poll.RaiseIfStopped();
        return ToNash(*r);
      },
      py::arg("win_rates"), py::arg("iterations") = 1000, kFictitiousPlayDoc);
}

}  // namespace qelt_python
