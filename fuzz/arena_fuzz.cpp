// Drives the win-rate summary, both Nash computations, the niche grid and the gate with
// arbitrary doubles and integers, and checks the invariants each one promises.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

#include "arena/gate.hpp"
#include "arena/psro.hpp"
#include "arena/winrate.hpp"
#include "fuzz_input.hpp"
#include "mapelites/grid.hpp"

namespace {

using fuzz::Check;

// A small count, negative ones included: one byte read as -128..127.
std::int64_t SmallCount(fuzz::Input& in) {
  // The byte 0..255 minus 128 gives -128..127, so negative wins, losses and draws reach the gate
  // batch about as often as positive ones.
  return static_cast<std::int64_t>(in.Take<std::uint8_t>()) - 128;
}

// Any pair must give bounds within 0..1, even negative counts or wins above total. Kept counts are
// checked only when total > 0 and 0 <= wins <= total, and the neutral summary only when total <=
// 0. Other pairs, such as wins 7 of total 5, are held to the bounds alone.
void CheckWinRate(std::int64_t wins, std::int64_t total) {
  const arena::WinRateResult r = arena::WinRate(wins, total);
  Check(0 <= r.Rate && r.Rate <= 1, "WinRate: Rate within 0..1");
  Check(0 <= r.Lower && r.Lower <= r.Upper && r.Upper <= 1, "WinRate: 0 <= Lower <= Upper <= 1");
  if (total > 0 && 0 <= wins && wins <= total) {
    Check(r.Wins == wins && r.Total == total, "WinRate: valid counts kept");
  } else if (total <= 0) {
    Check(r.Wins == 0 && r.Total == 0 && r.Rate == 0.5 && r.Lower == 0 && r.Upper == 1,
          "WinRate: no games gives the neutral summary");
  }
}

// The weights sum to 1 (within rounding) or are all 0; each lies within 0..1.
void CheckMix(const arena::NashResult& nash, std::span<const double> rates, std::string_view who) {
  // One weight per rate. The equal data pointers require WinRatePerOpponent to view the caller's
  // rates rather than a copy of them.
  Check(nash.OpponentMix.size() == rates.size(), who);
  Check(nash.WinRatePerOpponent.data() == rates.data(), who);
  double sum = 0;
  bool allZero = true;
  for (const double w : nash.OpponentMix) {
    Check(0 <= w && w <= 1, who);
    sum += w;
    allZero = allZero && w == 0;
  }
  // The allowed rounding error grows with the list: 4 * (n + 1) units of 2^-52, so 64 rates allow
  // 260 * 2^-52, about 5.8e-14.
  const double slack = 4 * static_cast<double>(rates.size() + 1) * 0x1p-52;
  Check(rates.empty() || allZero || std::fabs(sum - 1) <= slack, who);
}

void CheckNash(std::span<const double> rates, std::int64_t iterations) {
  const arena::NashResult exact = arena::ComputeNash(rates);
  CheckMix(exact, rates, "ComputeNash: mix sums to 1 or is all 0");
  // An empty list is checked for its fixed value of 0.5 only, since it has no entries to compare
  // against.
  if (rates.empty()) {
    Check(exact.NashValue == 0.5, "ComputeNash: empty list gives 0.5");
  } else if (!std::isnan(rates[0])) {
    // r < NashValue is false when either side is NaN, so a NaN entry never counts as below. The
    // whole comparison is skipped when the first rate is NaN.
    bool below = false;
    for (const double r : rates) {
      below = below || r < exact.NashValue;
    }
    Check(!below, "ComputeNash: no entry below the Nash value");
  }
  // For fictitious play only the shape of the mix is checked; its value is not compared with
  // ComputeNash's.
  const arena::NashResult played = arena::FictitiousPlayNash(rates, iterations);
  CheckMix(played, rates, "FictitiousPlayNash: mix sums to 1 or is all 0");
}

// The grid against a plain model: a candidate takes a cell only when it is empty or the
// candidate is strictly fitter; Get returns what the model holds.
void CheckGrid(fuzz::Input& in, mapelites::Grid& grid, std::int64_t size) {
  using Key = std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t>;
  std::map<Key, mapelites::Cell> model;
  // The model's floor of one bin: size 0 or -5 gives bins 1, so every number must fall in bin 0 or
  // lower and a NaN in bin 1.
  const std::int64_t bins = std::max<std::int64_t>(size, 1);
  for (std::size_t op = in.Count(24); op > 0; --op) {
    const auto id = in.Take<std::int64_t>();
    const auto fitness = in.Take<double>();
    const auto a = in.Take<double>();
    const auto b = in.Take<double>();
    const auto c = in.Take<double>();
    const auto d = in.Take<double>();
    const auto cell = grid.BehaviorToCell(a, b, c, d);
    const double dims[] = {a, b, c, d};
    for (int k = 0; k < 4; ++k) {
      Check(std::isnan(dims[k]) ? cell[k] == bins : cell[k] <= bins - 1,
            "grid: a NaN descriptor has bin size, every number a bin below it");
    }
    const Key key{cell[0], cell[1], cell[2], cell[3]};
    // count is tested first because operator[] would insert an empty cell for a niche the grid may
    // still leave empty.
    const mapelites::Cell before = model.count(key) ? model[key] : mapelites::Cell{};
    const auto [placement, placed] = grid.TryPlace(id, fitness, a, b, c, d);
    Check(placement == mapelites::Placement{cell[0], cell[1], cell[2], cell[3]},
          "grid: TryPlace places in the descriptors' cell");
    // The comparison is strict, so an equal fitness, or a NaN whose comparison is false, never
    // evicts an elite. An empty niche takes any candidate, NaN fitness included.
    Check(placed == (!before.Occupied || fitness > before.Fitness),
          "grid: an elite is replaced only by a strictly fitter candidate");
    if (placed) {
      model[key] = mapelites::Cell{id, fitness, true};
    }
    const mapelites::Cell now = grid.Get(cell[0], cell[1], cell[2], cell[3]);
    // The key always exists here: either the candidate was just placed, or the niche was already
    // occupied and so already in the model.
    const mapelites::Cell want = model[key];
    // Fitness is compared by bits, so a NaN elite equals itself and -0 is told apart from +0.
    Check(
        now.Occupied && now.ProgramID == want.ProgramID &&
            std::bit_cast<std::uint64_t>(now.Fitness) == std::bit_cast<std::uint64_t>(want.Fitness),
        "grid: Get returns the elite");
  }
  // The archive read out: every niche of the model once, with its elite, and nothing else.
  Check(grid.Count() == static_cast<std::int64_t>(model.size()), "grid: Count is the model's");
  std::size_t seen = 0;
  for (const auto& [key, cell] : grid.Elites()) {
    const auto it = model.find(Key{key[0], key[1], key[2], key[3]});
    Check(it != model.end() && cell.Occupied && cell.ProgramID == it->second.ProgramID &&
              std::bit_cast<std::uint64_t>(cell.Fitness) ==
                  std::bit_cast<std::uint64_t>(it->second.Fitness),
          "grid: Elites yields the model's elites");
    ++seen;
  }
  // Every niche yielded was found in the model. Seeing exactly model.size() of them then matches
  // Count.
  Check(seen == model.size(), "grid: Elites yields every niche once");
}

void CheckGate(fuzz::Input& in, mapelites::Grid& grid, std::span<const double> rates) {
  // Both configuration values come from raw bits, so NaN, infinite and negative thresholds reach
  // the gate.
  const arena::GateConfig cfg{in.Take<double>(), in.Take<double>()};
  // The gate works on the grid that CheckGrid filled, so a candidate may meet an occupied niche
  // with a fitter or weaker elite.
  arena::Gate gate = arena::NewGate(cfg, grid);
  arena::Result series;
  series.Wins = in.Take<std::int64_t>();
  series.Losses = in.Take<std::int64_t>();
  series.Draws = in.Take<std::int64_t>();
  series.WinRateVec.assign(rates.begin(), rates.end());
  // Zero to six behaviour values, so descriptor lists shorter and longer than four are both tried.
  std::vector<double> behavior(in.Count(6));
  for (double& v : behavior) {
    v = in.Take<double>();
  }
  const auto id = in.Take<std::int64_t>();
  const auto fitness = in.Take<double>();
  const arena::GateResult r = gate.Evaluate(series, id, fitness, behavior);
  const std::string_view reason = r.Reason;
  // rfind from position 0 can only match at the start, so this tests that the reason begins with
  // the prefix matching the verdict.
  Check(reason.rfind(r.Promoted ? "promoted: " : "rejected: ", 0) == 0,
        "gate: the reason begins with the verdict");
  Check(!r.Promoted || r.MapElitesPlaced, "gate: a promoted candidate took its niche");
  Check(!r.MapElitesImproved || r.MapElitesPlaced, "gate: improved implies placed");
  Check(reason.find('\n') == std::string_view::npos, "gate: the reason is one line");
}

// EvaluateMany of a batch from the input against Evaluate of each candidate in turn on a copy
// of the grid: the same fields, bit for bit, the same reasons and the same grid after. A row
// with a NaN rate fails the Nash criterion, with the NaN Nash value; a NaN fitness refuses the
// whole batch.
void CheckGateBatch(fuzz::Input& in, const mapelites::Grid& start, std::span<const double> pool) {
  const arena::GateConfig cfg{in.Take<double>(), in.Take<double>()};
  // Batch shape: 0..5 candidates with 0..4 opponents and 0..6 descriptors each. The flat row i
  // starts at i * opponents in rates and at i * dims in behaviours.
  const std::size_t n = in.Count(5);
  const std::size_t opponents = in.Count(4);
  const std::size_t dims = in.Count(6);
  std::vector<std::int64_t> wins(n), losses(n), draws(n), ids(n);
  std::vector<double> rates(n * opponents), fitness(n), behaviours(n * dims);
  for (std::size_t i = 0; i < n; ++i) {
    wins[i] = SmallCount(in);
    losses[i] = SmallCount(in);
    draws[i] = SmallCount(in);
    ids[i] = in.Take<std::int64_t>();
    fitness[i] = in.Take<double>();
  }
  for (std::size_t k = 0; k < rates.size(); ++k) {
    // A non-empty pool is reused cyclically: a pool of 3 fills k = 0..5 with pool[0, 1, 2, 0, 1,
    // 2], so a NaN in it reaches several rows. With an empty pool, raw doubles are read instead.
    rates[k] = pool.empty() ? in.Take<double>() : pool[k % pool.size()];
  }
  for (double& v : behaviours) {
    v = in.Take<double>();
  }
  // Two copies of one start, each with its own gate, so the batch and the one-by-one loop change
  // separate grids. Those grids must end equal.
  mapelites::Grid batchGrid = start;
  mapelites::Grid loopGrid = start;
  arena::Gate batchGate = arena::NewGate(cfg, batchGrid);
  arena::Gate loopGate = arena::NewGate(cfg, loopGrid);
  const arena::GateBatch got = batchGate.EvaluateMany(
      {wins, losses, draws, rates, opponents, ids, fitness, behaviours, dims});
  // A NaN fitness is corrupt evidence: the batch is refused before it places anything.
  const bool nanFitness =
      std::any_of(fitness.begin(), fitness.end(), [](double f) { return std::isnan(f); });
  if (nanFitness) {
    Check(!got.Error.empty() && got.Size() == 0 && batchGrid == start,
          "gate batch: a NaN fitness refuses the batch and changes nothing");
    return;
  }
  Check(got.Error.empty() && got.Size() == n, "gate batch: runs");
  const auto bits = [](double x) { return std::bit_cast<std::uint64_t>(x); };
  arena::Result series;
  // series is reused across rows. Each count is overwritten and assign replaces the whole rate
  // list, so nothing carries over from the row before.
  for (std::size_t i = 0; i < n; ++i) {
    series.Wins = wins[i];
    series.Losses = losses[i];
    series.Draws = draws[i];
    const std::span<const double> row = std::span(rates).subspan(i * opponents, opponents);
    series.WinRateVec.assign(row.begin(), row.end());
    // loopGate sees the candidates in batch order, so an earlier row's placement can decide a
    // later row's verdict, just as it must inside EvaluateMany.
    const arena::GateResult want = loopGate.Evaluate(series, ids[i], fitness[i],
                                                     std::span(behaviours).subspan(i * dims, dims));
    Check(got.Reason(i) == want.Reason && (got.Promoted[i] != 0) == want.Promoted &&
              (got.Placed[i] != 0) == want.MapElitesPlaced &&
              (got.Improved[i] != 0) == want.MapElitesImproved &&
              got.Placement[i] == want.Placement &&
              bits(got.NashValue[i]) == bits(want.Nash.NashValue) &&
              bits(got.Rate[i]) == bits(want.WinRate.Rate) &&
              bits(got.Lower[i]) == bits(want.WinRate.Lower) &&
              bits(got.Upper[i]) == bits(want.WinRate.Upper),
          "gate batch: what Evaluate in turn gives");
    const bool corrupt =
        std::any_of(row.begin(), row.end(), [](double r) { return std::isnan(r); });
    // The reason's prefix is checked, not its whole text, so only the verdict and the NaN value
    // are pinned down.
    Check(!corrupt || (!want.Promoted && std::isnan(want.Nash.NashValue) &&
                       want.Reason.rfind("rejected: Nash=NaN < ", 0) == 0),
          "gate: a NaN anywhere in the list fails the Nash criterion");
  }
  // Equal per-row results could still hide a different final grid, so the grids are compared after
  // the loop.
  Check(batchGrid == loopGrid, "gate batch: the grid Evaluate in turn leaves");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Every check below reads from this one input in a fixed order. A short input leaves the later
  // reads at zero, so each run still reaches every check.
  fuzz::Input in(std::span<const std::uint8_t>(data, size));
  CheckWinRate(in.Take<std::int64_t>(), in.Take<std::int64_t>());
  // Small counts too, where the interval is most sensitive.
  CheckWinRate(in.Take<std::int8_t>(), in.Take<std::int8_t>());

  std::vector<double> rates(in.Count(64));
  for (double& r : rates) {
    r = in.Take<double>();
  }
  // C++ % keeps the sign of an int16, so iterations fall in -4095..4095 and negative counts reach
  // FictitiousPlayNash.
  CheckNash(rates, static_cast<std::int64_t>(in.Take<std::int16_t>()) % 4096);

  const auto gridSize = in.Take<std::int64_t>();
  // New receives any 64-bit size, zero and negatives included. CheckGrid applies its own floor of
  // one bin when checking bins.
  mapelites::Grid grid = mapelites::New(gridSize);
  CheckGrid(in, grid, gridSize);
  CheckGate(in, grid, rates);
  // start is const and copied, so CheckGateBatch begins from whatever grid CheckGate leaves and
  // changes nothing outside itself.
  CheckGateBatch(in, grid, rates);
  return 0;
}
