// The grid's evidence in qelt._qelt: the rule's argument and properties, the evidence
// arguments of add and try_place, reevaluate and reevaluated. The logic is the library's
// (mapelites/grid_evidence.cpp); this file converts and calls.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "convert.hpp"
#include "grid_evidence.hpp"
#include "interrupt.hpp"
#include "mapelites/grid.hpp"
#include "values.hpp"

namespace qelt_python {

using mapelites::Grid;

// Turns the Python `rule` and `confidence` into RuleOptions. None keeps that field's default. A
// `rule` that is not a str raises TypeError naming its type, and a str that matches no rule name
// raises ValueError showing its repr. The finished options then go through CheckRule, so
// `confidence` is judged together with whichever rule applies.
mapelites::RuleOptions RuleArgument(py::handle rule, py::handle confidence) {
  mapelites::RuleOptions options;
  if (!rule.is_none()) {
    // The type is checked before the cast, so a non-str gets this message rather than pybind11's
    // generic cast error.
    if (!PyUnicode_Check(rule.ptr())) {
      throw py::type_error(Label(R"(rule must be "fitness", "adaptive" or "confidence", not )") +
                           Py_TYPE(rule.ptr())->tp_name);
    }
    const auto name = rule.cast<std::string>();
    bool known = false;
    // Each known rule's name is compared with the string, and a match sets options.Rule. `known`
    // stays false only when none matches.
    for (const auto r :
         {mapelites::Rule::kFitness, mapelites::Rule::kAdaptive, mapelites::Rule::kConfidence}) {
      if (name == mapelites::RuleName(r)) {
        options.Rule = r;
        known = true;
      }
    }
    if (!known) {
      throw py::value_error(Label(R"(rule must be "fitness", "adaptive" or "confidence", not )") +
                            py::repr(rule).cast<std::string>());
    }
  }
  // The conversion errors on a non-number name "confidence". The value's range is left to
  // CheckRule below.
  if (!confidence.is_none()) {
    options.Confidence = ToDouble(confidence, "confidence");
  }
  // An empty string from CheckRule means the options are accepted. Any other text becomes the
  // ValueError.
  const std::string error = mapelites::CheckRule(options);
  if (!error.empty()) {
    throw py::value_error(Label(error));
  }
  return options;
}

// Builds the count and variance spans that the grid's evidence calls read for `n` candidates. Each
// span views storage held inside `out`: either a spread vector or a converted array. The spans
// stay valid only while that EvidenceArrays object keeps its members.
EvidenceArrays EvidenceArguments(py::handle count, py::handle variance, py::ssize_t n) {
  EvidenceArrays out;
  const char* const countName = "count";
  const char* const varianceName = "variance";
  // A Python int (bool included) is scalar, and so is an index-like object that is not a sequence,
  // such as a numpy integer scalar. Lists and arrays are sequences, so they take the array branch.
  const bool scalarCount = PyLong_Check(count.ptr()) ||
                           (!PySequence_Check(count.ptr()) && PyIndex_Check(count.ptr()) != 0);
  if (scalarCount) {
    const std::int64_t c = ToInt64(count, countName);
    // A scalar count of 1 leaves Counts empty, just as when count is left at its default of 1. Any
    // other scalar, 0 or negative included, is spread and left to the grid to accept or refuse.
    if (c != 1) {
      // SpreadCounts owns the n copies and Counts views its buffer. For example, count=3 with n=2
      // gives Counts {3, 3}.
      out.SpreadCounts.assign(static_cast<std::size_t>(n), c);
      out.Counts = out.SpreadCounts;
    }
  } else {
    // The converted array is kept in `out` so that the Counts span set from its data remains valid
    // after this function returns.
    out.CountArray = ToInt64Array(count, countName);
    const Int64Array& a = out.CountArray;
    RequireDims(a, 1, countName, "(N,)");
    out.Counts = {a.data(), static_cast<std::size_t>(a.size())};
    // For example, n=3 and count=[1, 2] raise "count has shape (2,), want (3,), one count a
    // candidate".
    if (a.size() != n) {
      throw py::value_error(Label(countName) + " has shape " + ShapeText(a) + ", want (" +
                            std::to_string(n) + ",), one count a candidate");
    }
  }
  if (!variance.is_none()) {
    // A Python float or int is spread to every candidate. A numpy float64 scalar passes
    // PyFloat_Check because it subclasses float.
    if (PyFloat_Check(variance.ptr()) || PyLong_Check(variance.ptr())) {
      out.SpreadVariances.assign(static_cast<std::size_t>(n), ToDouble(variance, varianceName));
      out.Variances = out.SpreadVariances;
    } else {
      // Anything else must convert to a 1-D float64 array of length n. As with counts, the array
      // lives in `out` so the Variances span can view it.
      out.VarianceArray = ToFloat64Array(variance, varianceName);
      const Float64Array& a = out.VarianceArray;
      RequireDims(a, 1, varianceName, "(N,)");
      if (a.size() != n) {
        throw py::value_error(Label(varianceName) + " has shape " + ShapeText(a) + ", want (" +
                              std::to_string(n) + ",), one variance a candidate");
      }
      out.Variances = {a.data(), static_cast<std::size_t>(a.size())};
    }
  }
  return out;
}

namespace {

constexpr const char* kReevaluateDoc =
    R"(New evaluations of elites already in the grid: row i is the mean `fitness[i]` of `count[i]`
evaluations (an int for every row, or an (N,) array; default 1) of program `program_ids[i]`,
with sample variance `variance[i]` (None: unknown, NaN for one evaluation). Each row is merged
into the evidence of every niche whose elite is that program, exactly and in the given order
(counts add; means and sums of squared deviations by the pairwise update), so any split of
the rows into calls gives the same doubles. The niche keeps its elite. Returns
ReevaluateResult(found (N,) bool, fitness (N,) float64, count (N,) int64): whether the
program is an elite, its mean and count after the row (NaN and 0 where not found). Raises
ValueError, changing nothing, for arrays of other shapes, a fitness that is not finite, a
count below 1, a negative or infinite variance, or a variance with a count of 1. Ctrl-C
raises KeyboardInterrupt with the grid as it was.)";
constexpr const char* kReevaluatedDoc =
    R"(The corrected archive: a new grid of the same box and rule in which every elite keeps its
niche and program, its fitness the `reduce` ("mean" or "median") of `samples` fresh
evaluations, its count `samples` and its variance theirs (NaN for one sample). `evaluate`
is called once a sample with every elite's id as an int64 array (in the order of elites())
and returns one number each. Its stats() are the corrected statistics (QDax's corrected
archive). Raises ValueError for samples below 1, an unknown reduce, or an answer of another
length or with a NaN; an exception of `evaluate` propagates, and this grid never changes.)";

}  // namespace

void DefEvidence(py::class_<Grid>& grid, py::module_& m) {
  // The result type is a namedtuple whose __module__ is this module's name. Registering it under
  // the same name makes that module path resolve to it.
  const py::object result =
      py::module_::import("collections")
          .attr("namedtuple")("ReevaluateResult", py::make_tuple("found", "fitness", "count"),
                              py::arg("module") = m.attr("__name__"));
  result.attr("__doc__") =
      "What Grid.reevaluate did to each row: found (N,) bool, fitness (N,) float64 and count "
      "(N,) int64; unpacks as a tuple.";
  m.add_object("ReevaluateResult", result);
  grid.def_property_readonly(
          "rule", [](const Grid& g) { return std::string(mapelites::RuleName(g.Rules().Rule)); },
          "how the grid weighs a challenger against an elite: \"fitness\" (the default), "
          "\"adaptive\" or \"confidence\"")
      .def_property_readonly(
          "confidence", [](const Grid& g) { return g.Rules().Confidence; },
          "the two-sided confidence of the \"confidence\" rule's bounds (0.95 unless given)")
      .def(
          "reevaluate",
          [result](Grid& g, py::handle idsObj, py::handle fitnessObj, py::handle count,
                   py::handle variance) {
            // Both inputs are converted and checked as 1-D before the evidence arguments. The
            // length of `program_ids` sets N for a spread count or variance.
            const Int64Array ids = ToInt64Array(idsObj, "program_ids");
            const Float64Array fitness = ToFloat64Array(fitnessObj, "fitness");
            RequireDims(ids, 1, "program_ids", "(N,)");
            RequireDims(fitness, 1, "fitness", "(N,)");
            const EvidenceArrays evidence = EvidenceArguments(count, variance, ids.shape(0));
            mapelites::ReevaluateResult r;
            // The poller's stop callback lets ReevaluateWith check for Ctrl-C while it runs.
            // Checking RaiseIfStopped before `end` means an interrupt is reported ahead of any
            // refusal.
            Poller poll;
            const mapelites::BatchEnd end =
                g.ReevaluateWith({ids.data(), static_cast<std::size_t>(ids.size())},
                                 {fitness.data(), static_cast<std::size_t>(fitness.size())},
                                 evidence.Counts, evidence.Variances, poll.StopWithGil(), r);
            poll.RaiseIfStopped();  // stopped: the grid is as it was
            // A refusal carries the library's message in r.Error. The grid was not changed.
            if (end == mapelites::BatchEnd::kRefused) {
              throw py::value_error(Label(r.Error));
            }
            // Each result vector is copied into a fresh numpy array that Python owns, so nothing
            // in `r` is referenced after it goes out of scope.
            py::array_t<bool> found(static_cast<py::ssize_t>(r.Found.size()));
            std::copy(r.Found.begin(), r.Found.end(), found.mutable_data());
            py::array_t<double> means(static_cast<py::ssize_t>(r.Fitness.size()));
            std::copy(r.Fitness.begin(), r.Fitness.end(), means.mutable_data());
            py::array_t<std::int64_t> counts(static_cast<py::ssize_t>(r.Count.size()));
            std::copy(r.Count.begin(), r.Count.end(), counts.mutable_data());
            return result(found, means, counts);
          },
          py::arg("program_ids"), py::arg("fitness"), py::arg("count") = 1,
          py::arg("variance") = py::none(), kReevaluateDoc)
      .def(
          "reevaluated",
          [](const Grid& g, const py::function& evaluate, py::handle samplesObj,
             py::handle reduceObj) {
            // Only the conversion to int is checked here. A count of samples below 1 is refused by
            // Reevaluated through made.error.
            const std::int64_t samples = ToInt64(samplesObj, "samples");
            if (!PyUnicode_Check(reduceObj.ptr())) {
              throw py::type_error(Label(R"(reduce must be "mean" or "median", not )") +
                                   Py_TYPE(reduceObj.ptr())->tp_name);
            }
            const auto name = reduceObj.cast<std::string>();
            // "mean" keeps the default, "median" selects the median, and any other string raises
            // ValueError with its repr.
            mapelites::Reduce reduce = mapelites::Reduce::kMean;
            if (name == "median") {
              reduce = mapelites::Reduce::kMedian;
            } else if (name != "mean") {
              throw py::value_error(Label(R"(reduce must be "mean" or "median", not )") +
                                    py::repr(reduceObj).cast<std::string>());
            }
            // The user's function, called with the GIL held (this call never releases it).
            const mapelites::EvaluateFn call = [&evaluate](std::span<const std::int64_t> ids,
                                                           std::span<double> out) {
              py::array_t<std::int64_t> arg(static_cast<py::ssize_t>(ids.size()));
              std::copy(ids.begin(), ids.end(), arg.mutable_data());
              const Float64Array got = ToFloat64Array(evaluate(arg), "evaluate's answer");
              // The answer must be 1-D with exactly one value per id. For example, with 5 elites
              // an answer of shape (5, 1) is refused on its ndim even though its size is 5.
              if (got.ndim() != 1 || static_cast<std::size_t>(got.size()) != out.size()) {
                throw py::value_error(Label("evaluate's answer has shape ") + ShapeText(got) +
                                      ", want (" + std::to_string(out.size()) +
                                      ",), one fitness an elite");
              }
              std::copy(got.data(), got.data() + got.size(), out.begin());
            };
            // An empty `made.grid` means the library refused, with its reason in made.error.
            // Otherwise the new Grid is moved out and returned to Python as a new object, and `g`
            // is left as it was.
            mapelites::BoxedResult made = g.Reevaluated(call, samples, reduce);
            if (!made.grid) {
              throw py::value_error(Label(made.error));
            }
            return std::move(*made.grid);
          },
          py::arg("evaluate"), py::arg("samples") = 8, py::arg("reduce") = "mean", kReevaluatedDoc);
}

}  // namespace qelt_python
