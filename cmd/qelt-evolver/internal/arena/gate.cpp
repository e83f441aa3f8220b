#include "arena/gate.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

#include "format/format.hpp"

namespace arena {

Gate NewGate(GateConfig cfg, mapelites::Grid& grid) { return {cfg, grid}; }

namespace {

// The Nash result of a list that holds a NaN: no opponent's weight can be trusted.
NashResult CorruptNash(std::span<const double> winRates) {
  return NashResult{std::vector<double>(winRates.size(), 0.0),
                    std::numeric_limits<double>::quiet_NaN(), winRates};
}

}  // namespace

GateResult Gate::Evaluate(const Result& result, std::int64_t programID, double fitness,
                          std::span<const double> behaviorVec) {
  return decide(ComputeFromResult(result), result.WinRateVec, programID, fitness, behaviorVec);
}

GateResult Gate::decide(const WinRateResult& wr, std::span<const double> winRates,
                        std::int64_t programID, double fitness,
                        std::span<const double> behaviorVec) {
  const bool corrupt =
      std::any_of(winRates.begin(), winRates.end(), [](double r) { return std::isnan(r); });
  NashResult nash = corrupt ? CorruptNash(winRates) : ComputeNash(winRates);

  std::array<double, 4> dims{0.5, 0.5, 0.5, 0.5};
  std::copy_n(behaviorVec.begin(), std::min(behaviorVec.size(), dims.size()), dims.begin());
  const auto [agg, eco, expl, form] = dims;

  const auto [cellX, cellY, cellZ, cellW] = grid->BehaviorToCell(agg, eco, expl, form);
  // The elite before this candidate: taken before TryPlace may replace it.
  const mapelites::Cell existing = grid->Get(cellX, cellY, cellZ, cellW);
  const auto [placement, placed] = grid->TryPlace(programID, fitness, agg, eco, expl, form);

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
    add(format::Format("Nash=%.3f < %.3f", nashValue, cfg.NashThreshold));
  }
  if (!winOK) {
    add(format::Format("WR CI lower=%.3f < %.3f", wr.Lower, cfg.WinRateLowerBound));
  }
  if (!mapOK) {
    add(format::Format("niche [%d,%d,%d,%d] occupied by fitter bot (fitness=%.3f)", placement.X,
                       placement.Y, placement.Z, placement.W, existing.Fitness));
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

}  // namespace

GateBatch Gate::EvaluateMany(const CandidateBatch& batch) {
  GateBatch out;
  out.Error = BatchMismatch(batch);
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
