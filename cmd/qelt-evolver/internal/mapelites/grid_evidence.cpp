// The evidence behind each elite: the rules that weigh it, the checks of a candidate's
// evidence, re-evaluation of elites (Grid::Reevaluate) and the corrected archive
// (Reevaluated). See grid.hpp and docs/grid.md ("Evidence per elite").
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mapelites/grid.hpp"
#include "mapelites/text.hpp"

namespace mapelites {

using text::Cat;

// Returns an empty string when `options` can be used and the first reason otherwise. The rule is
// compared with each of the three enumerators because an enum variable can hold another value. The
// confidence test is written as a negation so that a NaN confidence, for which both comparisons
// are false, is refused along with 0, 1 and anything outside them.
std::string CheckRule(const RuleOptions& options) {
  if (options.Rule != Rule::kFitness && options.Rule != Rule::kAdaptive &&
      options.Rule != Rule::kConfidence) {
    return Cat("rule: ", static_cast<int>(options.Rule),
               ", want fitness (0), adaptive (1) or confidence (2)");
  }
  if (!(options.Confidence > 0 && options.Confidence < 1)) {
    return Cat("confidence: ", options.Confidence, ", want a number in (0, 1)");
  }
  return {};
}

// A value outside the three enumerators matches no case, falls out of the switch and gets the
// empty view.
std::string_view RuleName(Rule rule) noexcept {
  switch (rule) {
    case Rule::kFitness:
      return "fitness";
    case Rule::kAdaptive:
      return "adaptive";
    case Rule::kConfidence:
      return "confidence";
  }
  return {};
}

// Evidence is valid when the count is at least 1 and the variance is NaN (unknown) or a finite
// number from 0 up. A count of 1 must carry NaN, so count 1 with variance 0 is refused. `row` only
// labels the message.
std::string CheckEvidence(const Evidence& evidence, std::size_t row) {
  if (evidence.Count < 1) {
    return Cat("count: row ", row, " is ", evidence.Count, ", want 1 or more evaluations");
  }
  const double v = evidence.Variance;
  if (!std::isnan(v) && !(v >= 0 && std::isfinite(v))) {
    return Cat("variance: row ", row, " is ", v, ", want a finite number from 0 up, or NaN");
  }
  if (evidence.Count == 1 && !std::isnan(v)) {
    return Cat("variance: row ", row, " is ", v,
               " for a count of 1, want NaN (one evaluation has no sample variance)");
  }
  return {};
}

// Bisection on [0, 40] keeps erfc(lo/√2) above the tail and erfc(hi/√2) at or below it. It returns
// `hi`, the two-sided z whose tail reaches 1 − confidence; for example, confidence 0.95 gives a
// tail of 0.05 and z near 1.96.
double ZOfConfidence(double confidence) {
  // P(|N| > z) = erfc(z / sqrt 2) falls as z rises: bisect it to the double.
  const double tail = 1 - confidence;
  double lo = 0;
  double hi = 40;
  for (int i = 0; i < 200 && lo < hi; ++i) {
    const double mid = lo + (hi - lo) / 2;
    // The midpoint equals an end once lo and hi are adjacent doubles, so the bound cannot get any
    // tighter.
    if (mid == lo || mid == hi) {
      break;
    }
    if (std::erfc(mid / std::sqrt(2.0)) > tail) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return hi;
}

// A NaN mean comes back unchanged, so it beats nothing. With a known variance the bound is the
// normal one: mean 0.8, variance 0.04, count 4 and z 2 give 0.8 − 2·√0.01 = 0.6. With no variance,
// a mean outside [0, 1] gets −∞. Any other mean is treated as a rate.
double LowerBound(double mean, std::int64_t count, double variance, double z) {
  if (std::isnan(mean)) {
    return mean;
  }
  const auto n = static_cast<double>(count);
  if (!std::isnan(variance)) {
    return mean - z * std::sqrt(variance / n);
  }
  if (!(mean >= 0 && mean <= 1)) {
    return -std::numeric_limits<double>::infinity();
  }
  // The arena's Wilson score bound (arena/winrate.cpp), with the mean as the rate.
  const double z2 = z * z;
  // Wilson bound: center (mean + z²/2n)/(1 + z²/n), margin z·√(mean(1−mean)/n + z²/4n²)/(1 +
  // z²/n). For mean 1, n 1 and z 2 this gives 0.6 − 0.4 = 0.2, clamped below at 0.
  const double zn = z2 / n;
  const double d = zn + 1;
  const double center = (zn * 0.5 + mean) / d;
  const double margin = z * std::sqrt(z2 / (n * (4 * n)) + ((1 - mean) * mean) / n) / d;
  return std::max(0.0, center - margin);
}

// The adaptive rule compares raw fitness. A strictly fitter candidate with fewer evaluations than
// the elite gets kNeedsEvaluations instead of replacing it. Every other rule compares the lower
// bounds at the grid's z. Both paths need a strict win, so ties and NaN comparisons keep the
// elite.
PlaceStatus Grid::weigh(const Cell& candidate, const Cell& elite) const {
  if (rules.Rule == Rule::kAdaptive) {
    if (!(candidate.Fitness > elite.Fitness)) {
      return PlaceStatus::kNotPlaced;
    }
    return candidate.Count < elite.Count ? PlaceStatus::kNeedsEvaluations : PlaceStatus::kImproved;
  }
  const double challenger = LowerBound(candidate.Fitness, candidate.Count, candidate.Variance, z);
  const double incumbent = LowerBound(elite.Fitness, elite.Count, elite.Variance, z);
  return challenger > incumbent ? PlaceStatus::kImproved : PlaceStatus::kNotPlaced;
}

// The rule is checked before any grid is built, so bad options yield no grid. z is computed once
// here, so weigh never bisects.
BoxedResult New(std::int64_t size, const RuleOptions& options) {
  std::string error = CheckRule(options);
  if (!error.empty()) {
    return {std::nullopt, std::move(error)};
  }
  Grid grid = New(size);
  grid.rules = options;
  grid.z = ZOfConfidence(options.Confidence);
  return {std::move(grid), {}};
}

BoxedResult NewBoxed(const Box& box, const RuleOptions& options) {
  std::string error = CheckRule(options);
  // A rule error takes precedence over a box error. The box is checked only when the rule passes,
  // and NewBoxed's own error comes back unchanged.
  BoxedResult made = error.empty() ? NewBoxed(box) : BoxedResult{std::nullopt, std::move(error)};
  if (made.grid) {
    made.grid->rules = options;
    made.grid->z = ZOfConfidence(options.Confidence);
  }
  return made;
}

// Why a batch's evidence does not fit its `ids` candidates or CheckEvidence refuses a row
// ("" when it is fine); `needed` entries of output (0: none wanted).
std::string Grid::evidenceShape(std::size_t ids, std::span<const std::int64_t> counts,
                                std::span<const double> variances, std::size_t needed) {
  if (!counts.empty() && counts.size() != ids) {
    return Cat("count: ", counts.size(), " values for ", ids, " program_ids, want one each");
  }
  if (!variances.empty() && variances.size() != ids) {
    return Cat("variance: ", variances.size(), " values for ", ids, " program_ids, want one each");
  }
  if (needed != 0 && needed != ids) {
    return Cat("needed: ", needed, " entries for ", ids, " program_ids");
  }
  // An empty span stands for a count of 1 and an unknown variance in every row. This is the one
  // pair CheckEvidence accepts for a single evaluation, so a batch without evidence passes.
  for (std::size_t i = 0; i < ids; ++i) {
    const Evidence e{counts.empty() ? 1 : counts[i],
                     variances.empty() ? std::numeric_limits<double>::quiet_NaN() : variances[i]};
    std::string error = CheckEvidence(e, i);
    if (!error.empty()) {
      return error;
    }
  }
  return {};
}

namespace {

// The sum of squared deviations behind a cell's evidence: 0 for one evaluation, NaN when its
// variance is unknown.
double M2Of(const Cell& cell) {
  // With n evaluations and sample variance v, m2 = v(n − 1); for example, count 3 and variance 2
  // give 4.
  return cell.Count == 1 ? 0.0 : cell.Variance * static_cast<double>(cell.Count - 1);
}

// `cell`'s evidence merged with `count` evaluations of mean `mean` and sum of squared
// deviations `m2` (the pairwise update, in grid.hpp's order).
void MergeEvidence(Cell& cell, std::int64_t count, double mean, double m2) {
  // Pairwise merge, for example: a cell of mean 1 and count 1 merged with one evaluation of 3
  // gives d = 2, mean 1 + 2·1/2 = 2, m2 0 + 0 + 4·1·1/2 = 2, variance 2/1 = 2. That matches the
  // samples 1 and 3.
  const auto na = static_cast<double>(cell.Count);
  const auto nb = static_cast<double>(count);
  const std::int64_t total = cell.Count + count;
  const auto n = static_cast<double>(total);
  const double d = mean - cell.Fitness;
  const double merged = cell.Fitness + d * nb / n;
  const double sum = M2Of(cell) + m2 + d * d * na * nb / n;
  cell.Fitness = merged;
  cell.Count = total;
  // An unknown variance on either side makes the merged one unknown. It is stored as the quiet
  // NaN, the only NaN that Parse accepts.
  cell.Variance = std::isnan(sum) ? std::numeric_limits<double>::quiet_NaN()
                                  : sum / static_cast<double>(total - 1);
}

}  // namespace

// This is ReevaluateWith with no stop, so it never ends kStopped.
ReevaluateResult Grid::Reevaluate(std::span<const std::int64_t> programIDs,
                                  std::span<const double> fitness,
                                  std::span<const std::int64_t> counts,
                                  std::span<const double> variances) {
  ReevaluateResult result;
  // Without a stop the call ends kDone, or kRefused with the reason in result.Error.
  static_cast<void>(ReevaluateWith(programIDs, fitness, counts, variances, {}, result));
  return result;
}

BatchEnd Grid::ReevaluateWith(std::span<const std::int64_t> programIDs,
                              std::span<const double> fitness, std::span<const std::int64_t> counts,
                              std::span<const double> variances, const StopFn& stop,
                              ReevaluateResult& result) {
  // Clears the output so that a refused call returns nothing left over from an earlier one.
  result = ReevaluateResult{};
  const std::size_t n = programIDs.size();
  std::string error;
  // Checks run in this order: the fitness length, then the evidence shape and values, then
  // finiteness. The first error wins, and the grid is untouched until every row passes.
  if (fitness.size() != n) {
    error = Cat("fitness: ", fitness.size(), " values for ", n, " program_ids, want one each");
  }
  if (error.empty()) {
    error = evidenceShape(n, counts, variances, 0);
  }
  for (std::size_t i = 0; i < n && error.empty(); ++i) {
    if (!std::isfinite(fitness[i])) {
      error = Cat("fitness: row ", i, " is ", fitness[i], ", want a finite mean of evaluations");
    }
  }
  if (!error.empty()) {
    result.Error = std::move(error);
    return BatchEnd::kRefused;
  }
  // Defaults for rows whose program holds no niche: not found, NaN fitness, count 0.
  result.Found.assign(n, 0);
  result.Fitness.assign(n, std::numeric_limits<double>::quiet_NaN());
  result.Count.assign(n, 0);
  // Every change to a cell is recorded in the journal, so a stop, a refusal or an exception can
  // restore the grid through Undo.
  Journal journal = Mark();
  journal.Replaced.reserve(n);  // before any change: one entry a row when each finds one niche
  try {
    if (!mergeRows(programIDs, fitness, counts, variances, stop, journal, result)) {
      return result.Error.empty() ? BatchEnd::kStopped : BatchEnd::kRefused;
    }
  } catch (...) {
    Undo(journal);  // a failed allocation: the call leaves no trace
    throw;
  }
  return BatchEnd::kDone;
}

// Built lazily and cached until `Valid` is cleared. Sorting by program, then by niche, puts every
// niche of a program next to each other in ascending niche order. Entry positions are stored as
// uint32.
const detail::ProgramLookup& Grid::byProgram() {
  if (!programs.Valid) {
    // The niches of each program, in ascending niche order within it: (program, entry) pairs
    // side by side, so that the sort and the searches walk one array.
    std::vector<std::pair<std::int64_t, std::uint32_t>>& pairs = programs.ByProgram;
    pairs.resize(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      pairs[i] = {entries[i].second.ProgramID, static_cast<std::uint32_t>(i)};
    }
    std::sort(pairs.begin(), pairs.end(), [this](const auto& a, const auto& b) {
      return a.first != b.first ? a.first < b.first
                                : entries[a.second].first < entries[b.second].first;
    });
    programs.Hash();
    programs.Valid = true;
  }
  return programs;
}

// Reevaluate's loop over checked rows, recording in `journal`: false when it stopped (Error
// empty) or refused a row (Error set), the grid then undone.
bool Grid::mergeRows(std::span<const std::int64_t> programIDs, std::span<const double> fitness,
                     std::span<const std::int64_t> counts, std::span<const double> variances,
                     const StopFn& stop, Journal& journal, ReevaluateResult& result) {
  // Merging changes evidence only, never which program an entry holds: the lookup stays, and
  // an undo below drops it.
  const detail::ProgramLookup& lookup = byProgram();
  const auto& pairs = lookup.ByProgram;
  for (std::size_t i = 0; i < programIDs.size(); ++i) {
    // The stop is polled at row 0 and then every kStopChunk rows. A stop undoes every row merged
    // so far and clears the result.
    if (i % kStopChunk == 0 && stop && stop()) {
      Undo(journal);
      result = ReevaluateResult{};
      return false;
    }
    const std::int64_t id = programIDs[i];
    // When the pair at First(id) holds another program or is the end, the loop below runs no times
    // and the row keeps its defaults.
    auto at = pairs.begin() + static_cast<std::ptrdiff_t>(lookup.First(id));
    const std::int64_t count = counts.empty() ? 1 : counts[i];
    const double variance =
        variances.empty() ? std::numeric_limits<double>::quiet_NaN() : variances[i];
    // This matches M2Of: a count of 1 gives 0 even though its variance is NaN.
    const double m2 = count == 1 ? 0.0 : variance * static_cast<double>(count - 1);
    bool first = true;
    for (; at != pairs.end() && at->first == id; ++at) {
      Cell& cell = entries[at->second].second;
      // Checked before the addition. A cell at 2^63 − 2 evaluations merged with a count of 2 is
      // refused instead of wrapping.
      if (cell.Count > std::numeric_limits<std::int64_t>::max() - count) {
        Undo(journal);
        result = ReevaluateResult{};
        result.Error = Cat("count: row ", i, " would take program ", id, "'s ", cell.Count,
                           " evaluations past 2^63 - 1");
        return false;
      }
      Cell merged = cell;
      MergeEvidence(merged, count, fitness[i], m2);
      // Only fitness that was finite and became non-finite counts here, along with an infinite
      // variance. Either one refuses the whole batch and undoes the earlier rows.
      if ((std::isfinite(cell.Fitness) && !std::isfinite(merged.Fitness)) ||
          std::isinf(merged.Variance)) {
        Undo(journal);
        result = ReevaluateResult{};
        result.Error = Cat("fitness: row ", i, " merged into program ", id,
                           "'s evidence passes the double range");
        return false;
      }
      journal.Replaced.emplace_back(at->second, cell);  // may throw: nothing changed yet
      cell = merged;
      index.SetFitness(entries[at->second].first, cell.Fitness);
      // A program held in several niches has each one merged with the row. The outputs report the
      // lowest niche, the first in byProgram's order.
      if (first) {
        result.Found[i] = 1;
        result.Fitness[i] = cell.Fitness;
        result.Count[i] = cell.Count;
        first = false;
      }
    }
  }
  return true;
}

// Evaluates each elite `samples` times and returns a corrected copy. `*this` is never changed, and
// a failure returns no grid. `evaluate` is called once per round with every ProgramID, in
// ascending niche order.
BoxedResult Grid::Reevaluated(const EvaluateFn& evaluate, std::int64_t samples,
                              Reduce reduce) const {
  if (samples < 1) {
    return {std::nullopt, Cat("samples: ", samples, ", want 1 or more")};
  }
  if (reduce != Reduce::kMean && reduce != Reduce::kMedian) {
    return {std::nullopt,
            Cat("reduce: ", static_cast<int>(reduce), ", want mean (0) or median (1)")};
  }
  std::vector<std::uint32_t> order(entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    order[i] = static_cast<std::uint32_t>(i);
  }
  // Sorting indexes by niche makes the order of the ids passed to `evaluate` independent of the
  // order of `entries`.
  std::sort(order.begin(), order.end(), [this](std::uint32_t a, std::uint32_t b) {
    return entries[a].first < entries[b].first;
  });
  const std::size_t n = order.size();
  const auto rounds = static_cast<std::size_t>(samples);
  std::vector<std::int64_t> ids(n);
  for (std::size_t i = 0; i < n; ++i) {
    ids[i] = entries[order[i]].second.ProgramID;
  }
  std::vector<double> values(rounds * n);  // sample s of niche i at [i * rounds + s]
  std::vector<double> answer(n);
  for (std::size_t s = 0; s < rounds; ++s) {
    // Prefilling NaN makes any slot that `evaluate` leaves unset fail the finiteness check below.
    std::fill(answer.begin(), answer.end(), std::numeric_limits<double>::quiet_NaN());
    evaluate(ids, answer);
    for (std::size_t i = 0; i < n; ++i) {
      if (!std::isfinite(answer[i])) {
        return {std::nullopt, Cat("evaluate: sample ", s, " of program ", ids[i], " is ", answer[i],
                                  ", want a finite number")};
      }
      values[i * rounds + s] = answer[i];
    }
  }
  // The copy is made only after every sample has passed.
  Grid corrected = *this;
  for (std::size_t i = 0; i < n; ++i) {
    const std::span<double> xs(values.data() + i * rounds, rounds);
    double sum = 0;
    for (const double x : xs) {
      sum += x;
    }
    const double mean = sum / static_cast<double>(rounds);
    double m2 = 0;
    for (const double x : xs) {
      m2 += (x - mean) * (x - mean);
    }
    Cell& cell = corrected.entries[order[i]].second;
    cell.Count = samples;
    // With one sample the variance is NaN, as CheckEvidence requires for a count of 1. The count
    // is `samples` even when the median is kept.
    cell.Variance = rounds == 1 ? std::numeric_limits<double>::quiet_NaN()
                                : m2 / static_cast<double>(rounds - 1);
    // Finite samples can still overflow: two samples at the largest double have an infinite sum.
    if (!std::isfinite(mean) || std::isinf(cell.Variance)) {
      return {std::nullopt, Cat("evaluate: the samples of program ", ids[i],
                                " pass the double range in their mean or variance")};
    }
    if (reduce == Reduce::kMean) {
      cell.Fitness = mean;
    } else {
      // Sorts the samples in place. The mean and m2 are already computed, so this does not affect
      // them. For 1, 2, 4, 9: mid 2, fitness 2 + (4 − 2)/2 = 3.
      std::sort(xs.begin(), xs.end());
      const std::size_t mid = rounds / 2;
      cell.Fitness = rounds % 2 == 1 ? xs[mid] : xs[mid - 1] + (xs[mid] - xs[mid - 1]) / 2;
    }
    // Keeps the copy's index in step with the fitness just set.
    corrected.index.SetFitness(corrected.entries[order[i]].first, cell.Fitness);
  }
  return {std::move(corrected), {}};
}

}  // namespace mapelites
