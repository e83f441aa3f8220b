#include "league/pfsp.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <string>

#include "format/format.hpp"

namespace league {
namespace {

__extension__ using Wide = unsigned __int128;

template <class R>
R failure(const std::string& error) {
  R r;
  r.Error = error;
  return r;
}

SampleResult refusedDraws(const std::string& error) {
  auto r = failure<SampleResult>(error);
  r.End = SampleEnd::kRefused;
  return r;
}

double weightOf(double x, Weighting weighting) {
  switch (weighting) {
    case Weighting::Squared:
      return (1 - x) * (1 - x);
    case Weighting::Variance:
      return x * (1 - x);
    case Weighting::Linear:
      return 1 - x;
    case Weighting::LinearCapped:
      return std::min(0.5, 1 - x);
  }
  return 0;
}

// Vose's alias table over integer weights: column c keeps itself when a uniform 64-bit r
// satisfies r * total < keep[c] * 2^64, and gives alias[c] otherwise; keep[c] lies in
// 0..total. Built in exact integer arithmetic.
struct AliasTable {
  std::vector<std::uint64_t> keep;
  std::vector<std::size_t> alias;
  std::uint64_t total = 0;
};

AliasTable buildAlias(const std::vector<std::uint64_t>& w) {
  const std::size_t k = w.size();
  AliasTable t{std::vector<std::uint64_t>(k, 0), std::vector<std::size_t>(k, 0), 0};
  for (const std::uint64_t v : w) {
    t.total += v;  // below 2^64 by the choice of scale
  }
  // Each column's share in units where a full column is `total`: K * w[i].
  std::vector<Wide> share(k);
  std::vector<std::size_t> small;
  std::vector<std::size_t> large;
  for (std::size_t i = 0; i < k; ++i) {
    share[i] = static_cast<Wide>(w[i]) * k;
    (share[i] < t.total ? small : large).push_back(i);
    t.alias[i] = i;
  }
  while (!small.empty() && !large.empty()) {
    const std::size_t s = small.back();
    small.pop_back();
    const std::size_t l = large.back();
    large.pop_back();
    t.keep[s] = static_cast<std::uint64_t>(share[s]);
    t.alias[s] = l;
    share[l] -= t.total - share[s];
    (share[l] < t.total ? small : large).push_back(l);
  }
  // In exact arithmetic whatever is left holds exactly a full column.
  for (const std::size_t i : large) {
    t.keep[i] = t.total;
  }
  for (const std::size_t i : small) {
    t.keep[i] = t.total;
  }
  return t;
}

}  // namespace

WeightsResult PfspWeights(std::span<const double> winRates, Weighting weighting) {
  if (winRates.empty()) {
    return failure<WeightsResult>("the win-rate list is empty");
  }
  switch (weighting) {
    case Weighting::Squared:
    case Weighting::Variance:
    case Weighting::Linear:
    case Weighting::LinearCapped:
      break;
    default:
      return failure<WeightsResult>("unknown weighting " +
                                    std::to_string(static_cast<int>(weighting)));
  }
  for (std::size_t i = 0; i < winRates.size(); ++i) {
    const double x = winRates[i];
    if (!(x >= 0 && x <= 1)) {
      return failure<WeightsResult>("win rate " + std::to_string(i) + " (" +
                                    format::Format("%v", x) + ") is not within [0, 1]");
    }
  }
  WeightsResult r;
  r.Weights.resize(winRates.size());
  double sum = 0;
  for (std::size_t i = 0; i < winRates.size(); ++i) {
    r.Weights[i] = weightOf(winRates[i], weighting);
    sum += r.Weights[i];
  }
  for (double& w : r.Weights) {
    w = sum > 0 ? w / sum : 1.0 / static_cast<double>(winRates.size());
  }
  return r;
}

namespace {

LearnerWeights learnerWeights(const PayoffTable& table, std::int64_t learner,
                              std::span<const std::int64_t> players, Weighting weighting,
                              Draws draws) {
  LearnerWeights out;
  if (learner < 0 || learner >= table.Size()) {
    out.Status = {TableError::UnknownPlayer, "learner " + std::to_string(learner) +
                                                 " is not in the table (size " +
                                                 std::to_string(table.Size()) + ")"};
    return out;
  }
  std::vector<std::int64_t> opponents;
  opponents.reserve(players.size());
  for (const std::int64_t p : players) {
    if (p != learner) {
      opponents.push_back(p);
    }
  }
  if (opponents.empty()) {
    out.Status = {TableError::EmptySelection, "no opponent for learner " + std::to_string(learner)};
    return out;
  }
  WeightsResult w = PfspWeights(table.RatesOf(learner, opponents, draws), weighting);
  if (!w.Error.empty()) {
    // The rates are within [0, 1] and not empty: an unknown weighting is the only error left.
    out.Status = {TableError::UnknownWeighting, w.Error};
    return out;
  }
  out.Opponents = std::move(opponents);
  out.Weights = std::move(w.Weights);
  return out;
}

}  // namespace

LearnerWeights Pfsp(const PayoffTable& table, std::int64_t learner, Weighting weighting,
                    Draws draws) {
  const std::vector<std::int64_t> players = table.ActivePlayers();
  return learnerWeights(table, learner, players, weighting, draws);
}

LearnerWeights Pfsp(const PayoffTable& table, std::int64_t learner,
                    std::span<const std::int64_t> players, Weighting weighting, Draws draws) {
  LearnerWeights out;
  out.Status = table.CheckSelection(players);
  if (out.Status.Code != TableError::None) {
    return out;
  }
  return learnerWeights(table, learner, players, weighting, draws);
}

SampleResult SampleOpponents(std::span<const double> weights, std::int64_t n, prng::Generator& rng,
                             const std::function<bool()>& stop) {
  if (n < 0) {
    return refusedDraws("the number of draws is negative (" + std::to_string(n) + ")");
  }
  if (weights.empty()) {
    return refusedDraws("the weight list is empty");
  }
  double largest = 0;
  for (std::size_t i = 0; i < weights.size(); ++i) {
    const double w = weights[i];
    if (!(w >= 0) || std::isinf(w)) {
      return refusedDraws("weight " + std::to_string(i) + " (" + std::to_string(w) +
                          ") is not a finite number >= 0");
    }
    largest = std::max(largest, w);
  }
  if (largest == 0) {
    return refusedDraws("the weights are all 0");
  }
  // The scale: the largest weight lands in [2^(bits-1), 2^bits), so K weights sum below 2^64.
  const std::size_t k = weights.size();
  const int bits = 64 - static_cast<int>(std::bit_width(k - 1));
  int exponent = 0;
  (void)std::frexp(largest, &exponent);
  std::vector<std::uint64_t> w(k);
  for (std::size_t i = 0; i < k; ++i) {
    w[i] = static_cast<std::uint64_t>(std::floor(std::ldexp(weights[i], bits - exponent)));
  }
  const AliasTable table = buildAlias(w);
  SampleResult r;
  const auto count = static_cast<std::size_t>(n);
  // Reserved, not filled: the pages are touched chunk by chunk as the draws land, so that a
  // stop asked at the start is answered at once, not after zeroing the whole array.
  r.Indices.reserve(count);
  constexpr std::size_t kStopChunk = 4096;
  prng::Generator draws = rng;  // rng takes its state only once every index is drawn
  for (std::size_t at = 0; at < count; at += kStopChunk) {
    if (stop && stop()) {
      return SampleResult{{}, {}, SampleEnd::kStopped};
    }
    const std::size_t end = std::min(count, at + kStopChunk);
    r.Indices.resize(end);
    for (std::size_t i = at; i < end; ++i) {
      const auto c = static_cast<std::size_t>(draws.Below(k));
      const std::uint64_t bitsDrawn = draws.Next();
      const bool keep =
          static_cast<Wide>(bitsDrawn) * table.total < static_cast<Wide>(table.keep[c]) << 64U;
      r.Indices[i] = static_cast<std::int64_t>(keep ? c : table.alias[c]);
    }
  }
  rng = draws;
  return r;
}

}  // namespace league
