#include "arena/gate.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

#include "format/format.hpp"

namespace arena {

Gate NewGate(GateConfig cfg, mapelites::Grid& grid) { return {cfg, grid}; }

GateResult Gate::Evaluate(const Result& result, std::int64_t programID, double fitness,
                          std::span<const double> behaviorVec) {
  const WinRateResult wr = ComputeFromResult(result);
  NashResult nash = ComputeNash(result.WinRateVec);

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
