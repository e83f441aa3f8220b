#include "arena/gate.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <tuple>
#include <utility>

#include "format/format.hpp"

namespace arena {

Gate NewGate(GateConfig cfg, mapelites::Grid& grid) { return {cfg, grid}; }

std::string CheckGateConfig(const GateConfig& cfg) {
  if (std::isnan(cfg.NashThreshold)) {
    return "nash_threshold: NaN is not a threshold (no Nash value would reach it)";
  }
  if (std::isnan(cfg.WinRateLowerBound)) {
    return "win_rate_lower_bound: NaN is not a bound (use 0 or below to switch the check off)";
  }
  return {};
}

namespace {

// The Nash result of a corrupt list: no opponent's weight can be trusted.
NashResult CorruptNash(std::span<const double> winRates) {
  return NashResult{std::vector<double>(winRates.size(), 0.0),
                    std::numeric_limits<double>::quiet_NaN(), winRates};
}

// The first entry of a win-rate list that no series can give (NaN, or outside [0, 1]), or
// the list's length when every entry is a rate.
std::size_t FirstCorruptRate(std::span<const double> winRates) {
  const auto bad = std::find_if(winRates.begin(), winRates.end(),
                                [](double r) { return !(r >= 0.0 && r <= 1.0); });
  return static_cast<std::size_t>(bad - winRates.begin());
}

// The words that follow a failed Nash criterion on a corrupt list.
std::string CorruptListText(std::span<const double> winRates, std::size_t at) {
  const double r = winRates[at];
  if (std::isnan(r)) {
    return format::Format(" (corrupt win-rate list: entry %d is NaN)", at);
  }
  return format::Format(" (corrupt win-rate list: entry %d is %.3f, outside [0, 1])", at, r);
}

}  // namespace

GateResult Gate::Evaluate(const Result& result, std::int64_t programID, double fitness,
                          std::span<const double> behaviorVec) {
  return decide(ComputeFromResult(result), result.WinRateVec, programID, fitness, behaviorVec);
}

namespace {

// Why the niche criterion failed: the elite was fitter, or the candidate was not offered.
std::string NicheText(const mapelites::Placement& placement, const mapelites::Cell& existing,
                      double fitness, const mapelites::Location& where,
                      const mapelites::Grid& grid) {
  if (where.Refused >= 0) {
    const auto d = static_cast<std::size_t>(where.Refused);
    return format::Format("behaviour refused: %s %s", mapelites::kDescriptorNames[d],
                          mapelites::RefusalText(grid, where.Refused, where.Value));
  }
  if (std::isnan(fitness)) {
    return format::Format("niche [%d,%d,%d,%d] not offered: fitness is NaN", placement.X,
                          placement.Y, placement.Z, placement.W);
  }
  return format::Format("niche [%d,%d,%d,%d] occupied by fitter bot (fitness=%.3f)", placement.X,
                        placement.Y, placement.Z, placement.W, existing.Fitness);
}

}  // namespace

GateResult Gate::decide(const WinRateResult& wr, std::span<const double> winRates,
                        std::int64_t programID, double fitness,
                        std::span<const double> behaviorVec) {
  const std::size_t corruptAt = FirstCorruptRate(winRates);
  const bool corrupt = corruptAt < winRates.size();
  NashResult nash = corrupt ? CorruptNash(winRates) : ComputeNash(winRates);

  std::array<double, 4> dims{0.5, 0.5, 0.5, 0.5};
  std::copy_n(behaviorVec.begin(), std::min(behaviorVec.size(), dims.size()), dims.begin());
  const auto [agg, eco, expl, form] = dims;

  const mapelites::Location where = grid->Locate(agg, eco, expl, form);
  const auto [cellX, cellY, cellZ, cellW] = where.Key;
  // The elite before this candidate: taken before TryPlace may replace it.
  const mapelites::Cell existing = grid->Get(cellX, cellY, cellZ, cellW);
  // Corrupt evidence is never offered: a NaN fitness would hold its niche for ever, and a
  // behaviour the grid refuses has no niche.
  const bool offered = !std::isnan(fitness) && where.Refused < 0;
  mapelites::Placement placement{cellX, cellY, cellZ, cellW};
  bool placed = false;
  if (offered) {
    std::tie(placement, placed) = grid->TryPlace(programID, fitness, agg, eco, expl, form);
  }

  GateResult gr;
  gr.Nash = std::move(nash);
  gr.WinRate = wr;
  gr.MapElitesPlaced = placed;
  gr.MapElitesImproved = placed && existing.Occupied;
  gr.Placement = placement;

  const double nashValue = gr.Nash.NashValue;
  const bool nashOK = nashValue >= cfg.NashThreshold;
  const bool winOK = cfg.WinRateLowerBound <= 0 || wr.Lower >= cfg.WinRateLowerBound;
  const bool mapOK = placed;

  if (nashOK && winOK && mapOK) {
    gr.Promoted = true;
    if (existing.Occupied) {
      gr.Reason = format::Format(
          "promoted: Nash=%.3f ≥ %.3f, WR=%.3f (95%% CI %.3f–%.3f), beats niche [%d,%d,%d,%d] "
          "champion (%.3f→%.3f)",
          nashValue, cfg.NashThreshold, wr.Rate, wr.Lower, wr.Upper, placement.X, placement.Y,
          placement.Z, placement.W, existing.Fitness, fitness);
    } else {
      gr.Reason = format::Format(
          "promoted: Nash=%.3f ≥ %.3f, WR=%.3f (95%% CI %.3f–%.3f), fills new niche [%d,%d,%d,%d]",
          nashValue, cfg.NashThreshold, wr.Rate, wr.Lower, wr.Upper, placement.X, placement.Y,
          placement.Z, placement.W);
    }
    return gr;
  }

  gr.Reason = "rejected: ";
  const char* separator = "";
  const auto add = [&](const std::string& why) {
    gr.Reason.append(separator).append(why);
    separator = "; ";
  };
  if (!nashOK) {
    add(format::Format("Nash=%.3f < %.3f", nashValue, cfg.NashThreshold) +
        (corrupt ? CorruptListText(winRates, corruptAt) : std::string()));
  }
  if (!winOK) {
    add(format::Format("WR CI lower=%.3f < %.3f", wr.Lower, cfg.WinRateLowerBound));
  }
  if (!mapOK) {
    add(NicheText(placement, existing, fitness, where, *grid));
  }
  return gr;
}

}  // namespace arena

namespace arena {
namespace {

// Why `batch` cannot run, or nothing when every array matches Wins.
std::string BatchMismatch(const CandidateBatch& batch) {
  const std::size_t n = batch.Wins.size();
  const auto entries = [n](const char* name, std::size_t size) {
    return size == n
               ? std::string()
               : format::Format("%s: %d entries for the %d candidates of wins", name, size, n);
  };
  // rows x width values, without forming a product that could wrap.
  const auto rows = [n](const char* name, std::size_t size, std::size_t width) {
    const bool fits = width == 0 ? size == 0 : size % width == 0 && size / width == n;
    return fits ? std::string()
                : format::Format("%s: %d values, want %d rows of %d (one a candidate of wins)",
                                 name, size, n, width);
  };
  for (std::string why :
       {entries("losses", batch.Losses.size()), entries("draws", batch.Draws.size()),
        rows("win_rates", batch.WinRates.size(), batch.Opponents),
        entries("program_ids", batch.ProgramIDs.size()), entries("fitness", batch.Fitness.size()),
        rows("behaviours", batch.Behaviours.size(), batch.Dims)}) {
    if (!why.empty()) {
      return why;
    }
  }
  return {};
}

// Why the batch's evidence is refused: a NaN fitness, or a behaviour row (padded to four
// descriptors as Evaluate pads it) that the grid refuses; "" when there is none.
std::string CorruptEvidence(const CandidateBatch& batch, const mapelites::Grid& grid) {
  for (std::size_t i = 0; i < batch.Fitness.size(); ++i) {
    if (std::isnan(batch.Fitness[i])) {
      return format::Format(
          "fitness: row %d is NaN, which is refused (a NaN elite would hold its niche for ever)",
          i);
    }
  }
  if (!grid.GetBox()) {
    return {};  // an unboxed grid refuses no behaviour
  }
  for (std::size_t i = 0; i < batch.Fitness.size(); ++i) {
    std::array<double, 4> dims{0.5, 0.5, 0.5, 0.5};
    const std::span<const double> row = batch.Behaviours.subspan(i * batch.Dims, batch.Dims);
    std::copy_n(row.begin(), std::min(row.size(), dims.size()), dims.begin());
    const mapelites::Location where = grid.Locate(dims[0], dims[1], dims[2], dims[3]);
    if (where.Refused >= 0) {
      return format::Format("behaviours: row %d, dimension %d (%s): %s", i, where.Refused,
                            mapelites::kDescriptorNames[static_cast<std::size_t>(where.Refused)],
                            mapelites::RefusalText(grid, where.Refused, where.Value));
    }
  }
  return {};
}

}  // namespace

GateBatch Gate::EvaluateMany(const CandidateBatch& batch) {
  GateBatch out;
  out.Error = BatchMismatch(batch);
  if (out.Error.empty()) {
    out.Error = CorruptEvidence(batch, *grid);
  }
  if (!out.Error.empty()) {
    return out;
  }
  const std::size_t n = batch.Wins.size();
  out.Promoted.resize(n);
  out.Placed.resize(n);
  out.Improved.resize(n);
  out.Placement.resize(n);
  out.NashValue.resize(n);
  out.Rate.resize(n);
  out.Lower.resize(n);
  out.Upper.resize(n);
  out.Reasons.resize(n);
  // The summary through ComputeFromResult itself, so that every count edge is Evaluate's.
  Result series;
  for (std::size_t i = 0; i < n; ++i) {
    series.Wins = batch.Wins[i];
    series.Losses = batch.Losses[i];
    series.Draws = batch.Draws[i];
    GateResult r =
        decide(ComputeFromResult(series),
               batch.WinRates.subspan(i * batch.Opponents, batch.Opponents), batch.ProgramIDs[i],
               batch.Fitness[i], batch.Behaviours.subspan(i * batch.Dims, batch.Dims));
    out.Promoted[i] = static_cast<std::uint8_t>(r.Promoted);
    out.Placed[i] = static_cast<std::uint8_t>(r.MapElitesPlaced);
    out.Improved[i] = static_cast<std::uint8_t>(r.MapElitesImproved);
    out.Placement[i] = r.Placement;
    out.NashValue[i] = r.Nash.NashValue;
    out.Rate[i] = r.WinRate.Rate;
    out.Lower[i] = r.WinRate.Lower;
    out.Upper[i] = r.WinRate.Upper;
    out.Reasons[i] = std::move(r.Reason);
  }
  return out;
}

}  // namespace arena
