#include "arena/gate.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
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
std::string CorruptListText(std::int64_t at, double r) {
  if (std::isnan(r)) {
    return format::Format(" (corrupt win-rate list: entry %d is NaN)", at);
  }
  return format::Format(" (corrupt win-rate list: entry %d is %.3f, outside [0, 1])", at, r);
}

// `behaviorVec` padded with 0.5 or cut to four descriptors.
std::array<double, 4> Descriptors(std::span<const double> behaviorVec) {
  std::array<double, 4> dims{0.5, 0.5, 0.5, 0.5};
  std::copy_n(behaviorVec.begin(), std::min(behaviorVec.size(), dims.size()), dims.begin());
  return dims;
}

// The evidence behind a series' win rate, as the grid counts it: its games (wins, losses
// and draws), at least one (a series without games is one evaluation of its neutral rate).
std::int64_t GamesOf(const WinRateResult& wr) { return std::max<std::int64_t>(wr.Total, 1); }

// Whether an offer took its niche (a candidate that needs evaluations did not).
bool Placed(mapelites::PlaceStatus s) {
  return s == mapelites::PlaceStatus::kImproved || s == mapelites::PlaceStatus::kNewNiche;
}

// The verdict's figures from what the criteria saw and what the grid's probe met (a
// candidate that was not offered has the status kNotPlaced and met nothing).
VerdictFacts FactsOf(const GateConfig& cfg, double nashValue, std::span<const double> winRates,
                     std::size_t corruptAt, const WinRateResult& wr,
                     const mapelites::OfferResult& offer, double fitness) {
  VerdictFacts f;
  f.Config = cfg;
  f.NashValue = nashValue;
  f.Rate = wr.Rate;
  f.Lower = wr.Lower;
  f.Upper = wr.Upper;
  f.Placement = offer.Placement;
  f.HadElite = offer.Status != mapelites::PlaceStatus::kNewNiche;
  f.EliteFitness = offer.Met.Fitness;
  f.Fitness = fitness;
  if (offer.Status == mapelites::PlaceStatus::kNeedsEvaluations) {
    f.Needed = mapelites::Grid::Needed(offer.Met, GamesOf(wr));
  }
  if (corruptAt < winRates.size()) {
    f.CorruptEntry = static_cast<std::int64_t>(corruptAt);
    f.CorruptRate = winRates[corruptAt];
  }
  // Each criterion is written as the comparison that passes, so that a NaN fails it.
  const bool nashOK = nashValue >= cfg.NashThreshold;
  const bool winOK = cfg.WinRateLowerBound <= 0 || wr.Lower >= cfg.WinRateLowerBound;
  const bool mapOK = Placed(offer.Status);
  f.Failed = static_cast<std::uint8_t>((nashOK ? 0 : kNashFailed) | (winOK ? 0 : kWinRateFailed) |
                                       (mapOK ? 0 : kNicheFailed));
  return f;
}

// Why a candidate is not offered to the grid, or "" when it is: a behaviour the grid refuses
// has no niche, and a NaN fitness would hold its niche for ever.
std::string NotOfferedText(const mapelites::Location& where, double fitness,
                           const mapelites::Grid& grid) {
  if (where.Refused >= 0) {
    const auto d = static_cast<std::size_t>(where.Refused);
    return format::Format("behaviour refused: %s %s", mapelites::kDescriptorNames[d],
                          mapelites::RefusalText(grid, where.Refused, where.Value));
  }
  if (std::isnan(fitness)) {
    const auto& [x, y, z, w] = where.Key;
    return format::Format("niche [%d,%d,%d,%d] not offered: fitness is NaN", x, y, z, w);
  }
  return {};
}

}  // namespace

std::string RenderReason(const VerdictFacts& f) {
  const mapelites::Placement& p = f.Placement;
  if (f.Failed == 0) {
    if (f.HadElite) {
      return format::Format(
          "promoted: Nash=%.3f ≥ %.3f, WR=%.3f (95%% CI %.3f–%.3f), beats niche [%d,%d,%d,%d] "
          "champion (%.3f→%.3f)",
          f.NashValue, f.Config.NashThreshold, f.Rate, f.Lower, f.Upper, p.X, p.Y, p.Z, p.W,
          f.EliteFitness, f.Fitness);
    }
    return format::Format(
        "promoted: Nash=%.3f ≥ %.3f, WR=%.3f (95%% CI %.3f–%.3f), fills new niche [%d,%d,%d,%d]",
        f.NashValue, f.Config.NashThreshold, f.Rate, f.Lower, f.Upper, p.X, p.Y, p.Z, p.W);
  }
  std::string reason = "rejected: ";
  const char* separator = "";
  const auto add = [&](const std::string& why) {
    reason.append(separator).append(why);
    separator = "; ";
  };
  if ((f.Failed & kNashFailed) != 0) {
    add(format::Format("Nash=%.3f < %.3f", f.NashValue, f.Config.NashThreshold) +
        (f.CorruptEntry >= 0 ? CorruptListText(f.CorruptEntry, f.CorruptRate) : std::string()));
  }
  if ((f.Failed & kWinRateFailed) != 0) {
    add(format::Format("WR CI lower=%.3f < %.3f", f.Lower, f.Config.WinRateLowerBound));
  }
  if ((f.Failed & kNicheFailed) != 0) {
    if (!f.NotOffered.empty()) {
      add(f.NotOffered);
    } else if (f.Needed > 0) {
      add(format::Format("niche [%d,%d,%d,%d] needs %d more evaluations of the candidate", p.X, p.Y,
                         p.Z, p.W, f.Needed));
    } else {
      add(format::Format("niche [%d,%d,%d,%d] occupied by fitter bot (fitness=%.3f)", p.X, p.Y, p.Z,
                         p.W, f.EliteFitness));
    }
  }
  return reason;
}

GateResult Gate::Evaluate(const Result& result, std::int64_t programID, double fitness,
                          std::span<const double> behaviorVec) {
  return decide(ComputeFromResult(result), result.WinRateVec, programID, fitness, behaviorVec);
}

GateResult Gate::decide(const WinRateResult& wr, std::span<const double> winRates,
                        std::int64_t programID, double fitness,
                        std::span<const double> behaviorVec) {
  const std::size_t corruptAt = FirstCorruptRate(winRates);
  NashResult nash = corruptAt < winRates.size() ? CorruptNash(winRates) : ComputeNash(winRates);

  const auto [agg, eco, expl, form] = Descriptors(behaviorVec);
  // Corrupt evidence is never offered. Otherwise one probe: the cell, the elite before this
  // candidate and whether the candidate took it.
  const mapelites::Location where = grid->Locate(agg, eco, expl, form);
  std::string notOffered = NotOfferedText(where, fitness, *grid);
  mapelites::OfferResult offer;
  offer.Placement = {where.Key[0], where.Key[1], where.Key[2], where.Key[3]};
  if (notOffered.empty()) {
    offer = grid->Offer(programID, fitness, mapelites::Evidence{.Count = GamesOf(wr)}, agg, eco,
                        expl, form, nullptr);
  }
  VerdictFacts facts = FactsOf(cfg, nash.NashValue, winRates, corruptAt, wr, offer, fitness);
  facts.NotOffered = std::move(notOffered);

  GateResult gr;
  gr.Nash = std::move(nash);
  gr.WinRate = wr;
  gr.MapElitesPlaced = Placed(offer.Status);
  gr.MapElitesImproved = offer.Status == mapelites::PlaceStatus::kImproved;
  gr.Placement = offer.Placement;
  gr.Promoted = facts.Failed == 0;
  gr.Reason = RenderReason(facts);
  return gr;
}

VerdictFacts GateBatch::Facts(std::size_t i) const {
  VerdictFacts f;
  f.Config = Config;
  f.Failed = Failed[i];
  f.NashValue = NashValue[i];
  f.Rate = Rate[i];
  f.Lower = Lower[i];
  f.Upper = Upper[i];
  f.Placement = Placement[i];
  f.HadElite = Improved[i] != 0 || Placed[i] == 0;
  f.Needed = Needed.empty() ? 0 : Needed[i];
  f.EliteFitness = EliteFitness[i];
  f.Fitness = Fitness[i];
  f.CorruptEntry = CorruptEntry[i];
  f.CorruptRate = CorruptRate[i];
  return f;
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
        rows("behaviors", batch.Behaviours.size(), batch.Dims)}) {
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
    const auto dims = Descriptors(batch.Behaviours.subspan(i * batch.Dims, batch.Dims));
    const mapelites::Location where = grid.Locate(dims[0], dims[1], dims[2], dims[3]);
    if (where.Refused >= 0) {
      return format::Format("behaviors: row %d, dimension %d (%s): %s", i, where.Refused,
                            mapelites::kDescriptorNames[static_cast<std::size_t>(where.Refused)],
                            mapelites::RefusalText(grid, where.Refused, where.Value));
    }
  }
  return {};
}

// ComputeNash's value of a list without a corrupt entry (the least entry, the first of equal
// ones; 0.5 for an empty list), as Evaluate judges it: without the mix, which a batch does
// not keep.
double LeastRate(std::span<const double> winRates) {
  if (winRates.empty()) {
    return 0.5;
  }
  double least = winRates[0];
  for (const double w : winRates.subspan(1)) {
    if (w < least) {
      least = w;
    }
  }
  return least;
}

}  // namespace

GateBatch Gate::EvaluateMany(const CandidateBatch& batch, const mapelites::StopFn& stop) {
  GateBatch out;
  out.Error = BatchMismatch(batch);
  if (out.Error.empty()) {
    out.Error = CorruptEvidence(batch, *grid);
  }
  if (!out.Error.empty()) {
    out.End = mapelites::BatchEnd::kRefused;
    return out;
  }
  const std::size_t n = batch.Wins.size();
  out.Config = cfg;
  for (auto* flags : {&out.Promoted, &out.Placed, &out.Improved, &out.Failed}) {
    flags->resize(n);
  }
  out.Placement.resize(n);
  for (auto* figures : {&out.NashValue, &out.Rate, &out.Lower, &out.Upper, &out.Fitness,
                        &out.EliteFitness, &out.CorruptRate}) {
    figures->resize(n);
  }
  out.CorruptEntry.resize(n);
  // Every offer is recorded, so that a stop or a failed allocation leaves the grid as it was.
  mapelites::Journal journal = grid->Mark();
  try {
    // The summary through ComputeFromResult itself, so that every count edge is Evaluate's.
    Result series;
    for (std::size_t i = 0; i < n; ++i) {
      if (i % mapelites::kStopChunk == 0 && stop && stop()) {
        grid->Undo(journal);
        GateBatch stopped;
        stopped.End = mapelites::BatchEnd::kStopped;
        return stopped;
      }
      series.Wins = batch.Wins[i];
      series.Losses = batch.Losses[i];
      series.Draws = batch.Draws[i];
      const WinRateResult wr = ComputeFromResult(series);
      const std::span<const double> rates =
          batch.WinRates.subspan(i * batch.Opponents, batch.Opponents);
      const std::size_t corruptAt = FirstCorruptRate(rates);
      const double nashValue =
          corruptAt < rates.size() ? std::numeric_limits<double>::quiet_NaN() : LeastRate(rates);
      const auto [agg, eco, expl, form] =
          Descriptors(batch.Behaviours.subspan(i * batch.Dims, batch.Dims));
      // Every candidate is offered: CorruptEvidence refused the batch otherwise.
      const mapelites::OfferResult offer =
          grid->Offer(batch.ProgramIDs[i], batch.Fitness[i],
                      mapelites::Evidence{.Count = GamesOf(wr)}, agg, eco, expl, form, &journal);
      const VerdictFacts f = FactsOf(cfg, nashValue, rates, corruptAt, wr, offer, batch.Fitness[i]);
      out.Promoted[i] = static_cast<std::uint8_t>(f.Failed == 0);
      out.Placed[i] = static_cast<std::uint8_t>(Placed(offer.Status));
      if (f.Needed != 0) {
        out.Needed.resize(n);  // zeros up to here
        out.Needed[i] = f.Needed;
      } else if (!out.Needed.empty()) {
        out.Needed[i] = 0;
      }
      out.Improved[i] =
          static_cast<std::uint8_t>(offer.Status == mapelites::PlaceStatus::kImproved);
      out.Failed[i] = f.Failed;
      out.Placement[i] = offer.Placement;
      out.NashValue[i] = nashValue;
      out.Rate[i] = wr.Rate;
      out.Lower[i] = wr.Lower;
      out.Upper[i] = wr.Upper;
      out.Fitness[i] = f.Fitness;
      out.EliteFitness[i] = f.EliteFitness;
      out.CorruptEntry[i] = f.CorruptEntry;
      out.CorruptRate[i] = f.CorruptRate;
    }
  } catch (...) {
    grid->Undo(journal);
    throw;
  }
  return out;
}

}  // namespace arena
