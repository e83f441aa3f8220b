#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "league/allocation.hpp"
#include "league/ratings.hpp"

namespace league {
namespace {

// The Bernoulli relative entropy kl(p, q) = p log(p / q) + (1 - p) log((1 - p) / (1 - q)),
// with 0 log 0 = 0; +inf where q excludes what p has seen.
double kl(double p, double q) {
  constexpr double kExcluded = std::numeric_limits<double>::infinity();
  double d = 0;
  if (p > 0) {
    if (q <= 0) {
      return kExcluded;
    }
    d += p * std::log(p / q);
  }
  if (p < 1) {
    if (q >= 1) {
      return kExcluded;
    }
    d += (1 - p) * std::log((1 - p) / (1 - q));
  }
  return d;
}

// The threshold of the anytime interval at n games: log(2 n (n + 1) / alpha).
double threshold(std::int64_t games, double alpha) {
  const auto n = static_cast<double>(games);
  return std::log(2.0) + std::log(n) + std::log(n + 1) - std::log(alpha);
}

TableStatus invalid(std::string message) {
  return TableStatus{TableError::InvalidArgument, std::move(message)};
}

// The row's score (a win 1, a draw 1/2) and the games of every selected pair, K x K.
struct PairScores {
  std::vector<double> score;
  std::vector<std::int64_t> games;
};
PairScores scoresOf(const PayoffTable& table, const std::vector<std::int64_t>& players) {
  const std::size_t k = players.size();
  PairScores s{std::vector<double>(k * k, 0.0), std::vector<std::int64_t>(k * k, 0)};
  for (std::size_t a = 0; a < k; ++a) {
    for (std::size_t b = 0; b < k; ++b) {
      if (a == b) {
        continue;
      }
      const PayoffTable::PairRecord r = table.Pair(players[a], players[b]);
      // Exact below 2^52 games; a pair's total fits in int64 by the table's own checks.
      s.score[a * k + b] = static_cast<double>(r.Wins) + 0.5 * static_cast<double>(r.Draws);
      s.games[a * k + b] = r.Wins + r.Losses + r.Draws;
    }
  }
  return s;
}

void addOpen(DecisionResult& d, const PairScores& s, std::size_t a, std::size_t b, double weight) {
  const std::size_t k = d.Players.size();
  const std::size_t lo = std::min(a, b);
  const std::size_t hi = std::max(a, b);
  d.OpenRows.push_back(d.Players[lo]);
  d.OpenCols.push_back(d.Players[hi]);
  d.OpenWeight.push_back(weight);
  d.OpenGames.push_back(s.games[lo * k + hi]);
}

// Every pair's order: decided where the pair's interval at delta / (K (K - 1) / 2) excludes
// one half (Bonferroni over the pairs).
void decideOrder(DecisionResult& d, const PairScores& s, double delta) {
  const std::size_t k = d.Players.size();
  d.Beats.assign(k * k, 0);
  const double pairs = static_cast<double>(k) * static_cast<double>(k - 1) / 2;
  const double alpha = delta / std::max(1.0, pairs);
  for (std::size_t a = 0; a < k; ++a) {
    for (std::size_t b = a + 1; b < k; ++b) {
      const int sign = AnytimeSign(s.score[a * k + b], s.games[a * k + b], alpha);
      if (sign > 0) {
        d.Beats[a * k + b] = 1;
      } else if (sign < 0) {
        d.Beats[b * k + a] = 1;
      } else {
        addOpen(d, s, a, b, 1.0);
      }
    }
  }
}

// The top set, decided when each of its players beats each player outside it at
// delta / (top (K - top)) (Bonferroni over the pairs that cross the set's boundary). The
// candidate set is the `top` best by rating among the players with fewer than `top` certain
// losses (a member of a set that beats everyone else can only lose to the other members),
// the rest by rating where fewer are left: where the ratings and the pairs disagree (a
// cyclic league), a rating leader beaten for certain gives way to the players it lost to.
TableStatus decideTop(DecisionResult& d, const PayoffTable& table, const PairScores& s,
                      double delta, std::int64_t top, const std::function<bool()>& stop) {
  const std::size_t k = d.Players.size();
  const RatingsResult r = Ratings(table, d.Players, DrawRule::Half, 1.0, stop);
  if (r.Code == RatingsError::Interrupted) {
    return TableStatus{TableError::Stopped, "the ratings' fit was stopped"};
  }
  if (r.Code != RatingsError::None) {
    return TableStatus{TableError::SolveFailed, "the ratings' fit failed: " + r.Error};
  }
  const auto t = static_cast<std::size_t>(top);
  const double alpha = delta / std::max(1.0, static_cast<double>(t) * static_cast<double>(k - t));
  std::vector<int> sign(k * k, 0);
  std::vector<std::size_t> losses(k, 0);
  for (std::size_t a = 0; a < k; ++a) {
    for (std::size_t b = a + 1; b < k; ++b) {
      const int v = AnytimeSign(s.score[a * k + b], s.games[a * k + b], alpha);
      sign[a * k + b] = v;
      sign[b * k + a] = -v;
      losses[v > 0 ? b : a] += v != 0 ? 1 : 0;
    }
  }
  std::vector<std::size_t> order(k);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    const bool xOut = losses[x] >= t;
    const bool yOut = losses[y] >= t;
    if (xOut != yOut) {
      return yOut;
    }
    return r.Rating[x] > r.Rating[y];
  });
  std::vector<bool> in(k, false);
  for (std::size_t m = 0; m < t; ++m) {
    in[order[m]] = true;
    d.Answer.push_back(d.Players[order[m]]);
  }
  for (std::size_t a = 0; a < k; ++a) {
    for (std::size_t b = a + 1; b < k; ++b) {
      if (in[a] != in[b] && sign[a * k + b] != (in[a] ? 1 : -1)) {
        addOpen(d, s, a, b, 1.0);
      }
    }
  }
  return {};
}

// Whether the symmetric matrix g (n x n) minus t I is positive definite: a Cholesky
// factorisation that meets no pivot at or below 0.
bool positiveDefinite(const std::vector<double>& g, std::size_t n, double t) {
  std::vector<double> l(n * n, 0.0);
  for (std::size_t j = 0; j < n; ++j) {
    double diag = g[j * n + j] - t;
    for (std::size_t m = 0; m < j; ++m) {
      diag -= l[j * n + m] * l[j * n + m];
    }
    if (!(diag > 0)) {
      return false;
    }
    const double root = std::sqrt(diag);
    l[j * n + j] = root;
    for (std::size_t i = j + 1; i < n; ++i) {
      double v = g[i * n + j];
      for (std::size_t m = 0; m < j; ++m) {
        v -= l[i * n + m] * l[j * n + m];
      }
      l[i * n + j] = v / root;
    }
  }
  return true;
}

// A lower bound on the smallest singular value of A = [B; 1ᵀ] (B the s x s support game),
// above `floor`, or 0 when it is not above `floor`: bisection on the positive definiteness
// of AᵀA - t I. The factorisation's rounding is far below the relative margin kept.
double singularFloor(const std::vector<double>& b, std::size_t s, double floor) {
  std::vector<double> g(s * s, 1.0);  // AᵀA = BᵀB + 1 1ᵀ
  double trace = 0;
  for (std::size_t i = 0; i < s; ++i) {
    for (std::size_t j = 0; j < s; ++j) {
      for (std::size_t m = 0; m < s; ++m) {
        g[i * s + j] += b[m * s + i] * b[m * s + j];
      }
    }
    trace += g[i * s + i];
  }
  const double margin = 1e-9 * trace;
  double lo = floor * floor + margin;
  if (!positiveDefinite(g, s, lo)) {
    return 0;
  }
  double hi = trace;
  for (int step = 0; step < 40 && hi - lo > 1e-6 * lo; ++step) {
    const double mid = 0.5 * (lo + hi);
    (positiveDefinite(g, s, mid) ? lo : hi) = mid;
  }
  return std::sqrt(lo - margin);
}

// The support of the maximum-entropy equilibrium, decided when the certificate of
// docs/league.md holds for every game within the pairs' intervals at delta / (K (K - 1) / 2).
TableStatus decideNash(DecisionResult& d, const PayoffTable& table, const PairScores& s,
                       double delta, const std::function<bool()>& stop) {
  const std::size_t k = d.Players.size();
  const MetaNashResult nash = table.MetaNash(d.Players, NashMethod::MaxEntropy, Draws::Half, stop);
  if (nash.Status.Code != TableError::None) {
    return nash.Status;
  }
  const PopulationGameResult game = table.PopulationGame(d.Players, Draws::Half);
  const std::vector<double>& m = game.Game;
  std::vector<std::size_t> support;
  std::vector<bool> in(k, false);
  for (std::size_t a = 0; a < k; ++a) {
    if (nash.Mix[a] > 0) {
      support.push_back(a);
      in[a] = true;
      d.Answer.push_back(d.Players[a]);
    }
  }
  const double pairs = static_cast<double>(k) * static_cast<double>(k - 1) / 2;
  const double alpha = delta / std::max(1.0, pairs);
  // The radius of every entry of the game within its interval (the game is 2 p - 1), with a
  // little room for the rounding of the estimate.
  const auto radius = [&](std::size_t a, std::size_t b) {
    const auto n = static_cast<double>(s.games[a * k + b]);
    if (n <= 0) {
      return 1.0;
    }
    const ScoreBound bound = AnytimeScoreBound(s.score[a * k + b], s.games[a * k + b], alpha);
    const double p = s.score[a * k + b] / n;
    return 2 * std::max(bound.Upper - p, p - bound.Lower) + 1e-12;
  };
  const std::size_t n = support.size();
  std::vector<double> x(n);
  std::vector<double> sub(n * n);
  double spread = 0;  // the Frobenius norm of the support's radii: bounds the spectral norm
  double xNorm = 0;
  double sum = 0;
  double xMin = 1;
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = nash.Mix[support[i]];
    xNorm += x[i] * x[i];
    sum += x[i];
    xMin = std::min(xMin, x[i]);
    for (std::size_t j = 0; j < n; ++j) {
      sub[i * n + j] = m[support[i] * k + support[j]];
      if (i != j) {
        const double r = radius(support[i], support[j]);
        spread += r * r;
      }
    }
  }
  spread = std::sqrt(spread);
  xNorm = std::sqrt(xNorm);
  double residual = std::abs(1 - sum);
  {
    double r2 = 0;
    for (std::size_t i = 0; i < n; ++i) {
      double v = 0;
      for (std::size_t j = 0; j < n; ++j) {
        v += sub[i * n + j] * x[j];
      }
      r2 += v * v;
    }
    residual += std::sqrt(r2);
  }
  // A skew-symmetric game of even size is generically not singular: such a support is not
  // stable under any perturbation, and the certificate does not apply.
  double error = std::numeric_limits<double>::infinity();
  if (n % 2 == 1) {
    const double sigma = singularFloor(sub, n, spread);
    if (sigma > spread) {
      error = (residual + spread * xNorm) / (sigma - spread);
    }
  }
  const bool inside = error < xMin;
  const double reach = std::min(error, 1.0);
  if (!inside) {
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = i + 1; j < n; ++j) {
        addOpen(d, s, support[i], support[j], radius(support[i], support[j]));
      }
    }
  }
  for (std::size_t c = 0; c < k; ++c) {
    if (in[c]) {
      continue;
    }
    double payoff = 0;
    double rowNorm = 0;
    double pull = 0;
    double radiusNorm = 0;
    for (std::size_t j = 0; j < n; ++j) {
      const double entry = m[c * k + support[j]];
      const double r = radius(c, support[j]);
      payoff += entry * x[j];
      rowNorm += entry * entry;
      pull += r * x[j];
      radiusNorm += r * r;
    }
    const double bound = payoff + (std::sqrt(rowNorm) + std::sqrt(radiusNorm)) * error + pull;
    if (inside && bound < 0) {
      continue;
    }
    for (std::size_t j = 0; j < n; ++j) {
      addOpen(d, s, c, support[j], radius(c, support[j]) * (x[j] + reach));
    }
  }
  return {};
}

}  // namespace

ScoreBound AnytimeScoreBound(double score, std::int64_t games, double alpha) {
  if (games <= 0 || !(alpha > 0)) {
    return {};
  }
  const auto n = static_cast<double>(games);
  const double p = std::clamp(score / n, 0.0, 1.0);
  const double limit = threshold(games, alpha) / n;
  // kl(p, q) rises as q moves away from p on either side: bisection for where it meets the
  // limit, keeping the side that is certainly outside.
  const auto edge = [p, limit](double inner, double outer) {
    if (kl(p, outer) <= limit) {
      return outer;
    }
    for (int step = 0; step < 60; ++step) {
      const double mid = 0.5 * (inner + outer);
      (kl(p, mid) <= limit ? inner : outer) = mid;
    }
    return outer;
  };
  return {edge(p, 0.0), edge(p, 1.0)};
}

int AnytimeSign(double score, std::int64_t games, double alpha) {
  if (games <= 0) {
    return 0;
  }
  const auto n = static_cast<double>(games);
  const double p = score / n;
  if (p == 0.5 || !(n * kl(p, 0.5) > threshold(games, alpha))) {
    return 0;
  }
  return p > 0.5 ? 1 : -1;
}

DecisionResult Decided(const PayoffTable& table, Goal goal, double delta, std::int64_t top,
                       const std::function<bool()>& stop) {
  const std::vector<std::int64_t> active = table.ActivePlayers();
  return Decided(table, goal, delta, active, top, stop);
}

DecisionResult Decided(const PayoffTable& table, Goal goal, double delta,
                       std::span<const std::int64_t> players, std::int64_t top,
                       const std::function<bool()>& stop) {
  DecisionResult d;
  if (goal != Goal::Top && goal != Goal::Order && goal != Goal::Nash) {
    d.Status = invalid("goal is not one of top, order, nash (" +
                       std::to_string(static_cast<int>(goal)) + ")");
    return d;
  }
  if (!(delta > 0 && delta < 1)) {
    d.Status = invalid("delta = " + std::to_string(delta) + " is not in (0, 1)");
    return d;
  }
  d.Status = table.CheckSelection(players);
  if (d.Status.Code != TableError::None) {
    return d;
  }
  if (players.empty()) {
    d.Status = TableStatus{TableError::EmptySelection, "no players to decide about"};
    return d;
  }
  const auto k = static_cast<std::int64_t>(players.size());
  if (top < 1 || top > k) {
    d.Status = invalid("top = " + std::to_string(top) + " is not in 1.." + std::to_string(k) +
                       " (the players selected)");
    return d;
  }
  d.Players.assign(players.begin(), players.end());
  if (k == 1) {
    d.Decided = true;
    if (goal == Goal::Order) {
      d.Beats.assign(1, 0);
    } else {
      d.Answer = d.Players;
    }
    return d;
  }
  const PairScores s = scoresOf(table, d.Players);
  TableStatus status;
  if (goal == Goal::Order) {
    decideOrder(d, s, delta);
  } else if (goal == Goal::Top) {
    status = decideTop(d, table, s, delta, top, stop);
  } else {
    status = decideNash(d, table, s, delta, stop);
  }
  if (status.Code != TableError::None) {
    DecisionResult refused;
    refused.Status = std::move(status);
    return refused;
  }
  d.Decided = d.OpenRows.empty();
  return d;
}

}  // namespace league
