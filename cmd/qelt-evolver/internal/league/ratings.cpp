#include "league/ratings.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <utility>

#include "format/format.hpp"
#include "league/dense_cholesky.hpp"
#include "league/kernels.hpp"
#include "league/stop.hpp"

namespace league {
namespace {

constexpr double kEloPerUnit = 400.0 / std::numbers::ln10;  // θ to Elo points
constexpr double kZ95 = 1.959963984540054;                  // the normal 97.5% quantile
constexpr double kStepTolerance = 1e-8;                     // largest step component, in θ
constexpr double kWholeStep = 1e-3;                         // steps taken without a search
constexpr double kSmallestPrior = 1e-6;
constexpr int kMaxSteps = 200;
constexpr int kMaxHalvings = 60;
// The factorisation asks the caller's `stop` (every 32 rows) only from this size on: below it
// one factorisation is less work than a Newton step's other parts.
constexpr std::size_t kPolledFactorisation = 256;

bool validPrior(double prior) {
  return prior == 0 || (prior >= kSmallestPrior && std::isfinite(prior));
}

// Lower and Upper from Rating and StdErr.
void setIntervals(RatingsResult& r) {
  const std::size_t n = r.Rating.size();
  r.Lower.resize(n);
  r.Upper.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    r.Lower[i] = r.Rating[i] - kZ95 * r.StdErr[i];
    r.Upper[i] = r.Rating[i] + kZ95 * r.StdErr[i];
  }
}

RatingsResult refusal(RatingsError code, std::string message, DrawRule draws, double prior) {
  RatingsResult r;
  r.Draws = draws;
  r.Prior = prior;
  r.Code = code;
  r.Error = std::move(message);
  return r;
}

// Up to eight players of `group`, as "3, 5, 8" (then ", ..." when there are more).
std::string nameSome(const std::vector<std::int64_t>& group) {
  std::string text;
  for (std::size_t k = 0; k < group.size() && k < 8; ++k) {
    text += (k == 0 ? "" : ", ") + std::to_string(group[k]);
  }
  if (group.size() > 8) {
    text += ", ...";
  }
  return text;
}

// The rated players' games against each other, from the table's counts: N x N row-major,
// entry i * N + j for i != j (positions in the rated set).
struct PairCounts {
  std::size_t n = 0;
  std::vector<std::int64_t> wins;   // i's wins against j
  std::vector<std::int64_t> draws;  // the pair's draws
};

// Rows of a pass over n-by-n pairs (reading the counts, setting up the fit) between two
// questions to the caller's `stop`.
constexpr std::size_t kRowsBetweenPolls = 64;

// Whether `stop` (which may be empty) asks the pass over n-by-n pairs to end at its row `row`:
// asked every kRowsBetweenPolls rows, so that a pass of any size answers from its start.
bool stopAtRow(const std::function<bool()>& stop, std::size_t row) {
  return stop && row % kRowsBetweenPolls == 0 && stop();
}

// The counts of `players` against each other; nothing when `stop` asked to end.
std::optional<PairCounts> gather(const PayoffTable& table, std::span<const std::int64_t> players,
                                 const std::function<bool()>& stop) {
  PairCounts p;
  p.n = players.size();
  if (!table.SelectionCounts(players, p.wins, p.draws, stop)) {
    return std::nullopt;
  }
  return p;
}

// The players `from` reaches along edges a -> b where edge(a, b), by a breadth-first search.
template <class Edge>
std::vector<char> reach(std::size_t n, std::size_t from, Edge edge) {
  std::vector<char> seen(n, 0);
  std::vector<std::size_t> queue{from};
  seen[from] = 1;
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const std::size_t a = queue[head];
    for (std::size_t b = 0; b < n; ++b) {
      if (seen[b] == 0 && edge(a, b)) {
        seen[b] = 1;
        queue.push_back(b);
      }
    }
  }
  return seen;
}

// Why the maximum likelihood (prior 0) does not exist, or None: it exists exactly when every
// split of the players into two groups has each group scoring against the other.
std::pair<RatingsError, std::string> whyUnbounded(const PairCounts& p,
                                                  std::span<const std::int64_t> players) {
  const std::size_t n = p.n;
  if (n < 2) {
    return {RatingsError::None, {}};
  }
  const auto at = [n](std::size_t i, std::size_t j) { return i * n + j; };
  const auto played = [&](std::size_t a, std::size_t b) {
    return a != b && (p.wins[at(a, b)] > 0 || p.wins[at(b, a)] > 0 || p.draws[at(a, b)] > 0);
  };
  // a scored against b: won or drew a game (under either draw rule a draw scores for both).
  const auto scored = [&](std::size_t a, std::size_t b) {
    return a != b && (p.wins[at(a, b)] > 0 || p.draws[at(a, b)] > 0);
  };
  for (std::size_t a = 0; a < n; ++a) {
    bool any = false;
    for (std::size_t b = 0; b < n && !any; ++b) {
      any = played(a, b);
    }
    if (!any) {
      return {RatingsError::Disconnected,
              "player " + std::to_string(players[a]) +
                  " played no games against the other rated players: its rating is undetermined "
                  "with prior 0 (give a prior > 0, or leave it out of players)"};
    }
  }
  const std::vector<char> piece = reach(n, 0, played);
  for (std::size_t b = 0; b < n; ++b) {
    if (piece[b] == 0) {
      return {RatingsError::Disconnected,
              "the rated players fall into groups that never played each other (players " +
                  std::to_string(players[0]) + " and " + std::to_string(players[b]) +
                  ", for one): their relative ratings are undetermined with prior 0 (give a "
                  "prior > 0)"};
    }
  }
  for (std::size_t a = 0; a < n; ++a) {
    bool won = false;
    bool lost = false;
    for (std::size_t b = 0; b < n; ++b) {
      won = won || scored(a, b);
      lost = lost || scored(b, a);
    }
    if (!won || !lost) {
      return {RatingsError::Unbounded,
              "player " + std::to_string(players[a]) +
                  (won ? " never lost or drew" : " never won or drew") +
                  " against the other rated players: its maximum-likelihood rating is " +
                  (won ? "+" : "-") + "infinite (give a prior > 0)"};
    }
  }
  // Every group of players that some player cannot reach along "scored against" edges won
  // every game against the rest; likewise, reversed, for the group that cannot reach it.
  const std::vector<char> forward = reach(n, 0, scored);
  const std::vector<char> backward =
      reach(n, 0, [&](std::size_t a, std::size_t b) { return scored(b, a); });
  for (const auto* seen : {&forward, &backward}) {
    std::vector<std::int64_t> winners;
    std::vector<std::int64_t> others;
    for (std::size_t a = 0; a < n; ++a) {
      // Forward: those 0 never reaches beat the reached. Backward: those who never reach 0
      // lost to the ones who do, so the winners are the ones who do.
      const bool winner = seen == &forward ? (*seen)[a] == 0 : (*seen)[a] != 0;
      (winner ? winners : others).push_back(players[a]);
    }
    if (!winners.empty() && !others.empty()) {
      return {RatingsError::Unbounded,
              "the " + std::to_string(winners.size()) + " players " + nameSome(winners) +
                  " won every game they played against the other " + std::to_string(others.size()) +
                  " rated players: their maximum-likelihood ratings are unbounded (give a "
                  "prior > 0)"};
    }
  }
  return {RatingsError::None, {}};
}

// The fit's data over the pairs i < j: i's score s and its complement f (j's score) out of
// s + f games, scaled by 2^-scaleExponent so that every s + f is below 1 (the maximum does
// not change; the information scales by the same power of two, undone exactly at the end).
struct Fit {
  std::size_t n = 0;
  std::vector<double> s;  // s[i * n + j], i < j
  std::vector<double> f;  // f[i * n + j], i < j
  int scaleExponent = 0;
};

std::optional<Fit> makeFit(const PairCounts& p, DrawRule rule, double prior,
                           const std::function<bool()>& stop) {
  const std::size_t n = p.n;
  Fit fit{n, std::vector<double>(n * n, 0), std::vector<double>(n * n, 0), 0};
  const double virtualDraws = n > 1 ? prior / static_cast<double>(n - 1) : 0;
  const double drawWeight = rule == DrawRule::Half ? 0.5 : 1.0;
  double largest = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (stopAtRow(stop, i)) {
      return std::nullopt;
    }
    for (std::size_t j = i + 1; j < n; ++j) {
      const auto w = static_cast<double>(p.wins[i * n + j]);
      const auto l = static_cast<double>(p.wins[j * n + i]);
      const double d = static_cast<double>(p.draws[i * n + j]) * drawWeight;
      const double s = (w + d) + virtualDraws * 0.5;
      const double f = (l + d) + virtualDraws * 0.5;
      fit.s[i * n + j] = s;
      fit.f[i * n + j] = f;
      largest = std::max({largest, s, f});
    }
  }
  if (largest > 0) {
    (void)std::frexp(largest, &fit.scaleExponent);  // largest = m * 2^e, m in [0.5, 1)
    fit.scaleExponent += 1;                         // so every s and f is below 1/2
    // The product by the power of two (exact even where that power is subnormal) is
    // ldexp's result, exact, while it stays a normal number, as every scaled entry does: a
    // nonzero one is at least half a game or, with a prior, prior / (2 (N - 1)) >= 2^-45 of
    // one, and the largest at most 2^63 games plus the same virtual ones, so a scaled entry
    // is at least 2^-110. The lower triangle is 0 and stays so.
    const double scale = std::ldexp(1.0, -fit.scaleExponent);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = i + 1; j < n; ++j) {
        fit.s[i * n + j] *= scale;
        fit.f[i * n + j] *= scale;
      }
    }
  }
  return fit;
}

// The logistic function at x and at -x, from one exponential.
std::pair<double, double> logistic(double x) {
  const double e = std::exp(-std::abs(x));
  const double big = 1 / (1 + e);
  const double small = e / (1 + e);
  return x >= 0 ? std::pair{big, small} : std::pair{small, big};
}

// The log-likelihood at θ and the sum of its terms' magnitudes (the scale of its rounding).
struct Objective {
  double value = 0;
  double magnitude = 0;
};

Objective logLikelihood(const Fit& fit, const std::vector<double>& theta) {
  const std::size_t n = fit.n;
  Objective o;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      const double s = fit.s[i * n + j];
      const double f = fit.f[i * n + j];
      if (s == 0 && f == 0) {
        continue;
      }
      // The terms are s softplus(-x) + f softplus(x), softplus(x) = log(1 + e^x) =
      // max(x, 0) + log1p(e^-|x|) without overflow: the log1p is the same for both.
      const double x = theta[i] - theta[j];
      const double shared = std::log1p(std::exp(-std::abs(x)));
      const double term = s * (std::max(-x, 0.0) + shared) + f * (std::max(x, 0.0) + shared);
      o.value -= term;
      o.magnitude += term;
    }
  }
  return o;
}

// The gradient g of the log-likelihood at θ and its negative Hessian K (lower triangle of
// the N x N row-major `hessian`, diagonal included).
void derivatives(const Fit& fit, const std::vector<double>& theta, std::vector<double>& gradient,
                 std::vector<double>& hessian) {
  const std::size_t n = fit.n;
  std::fill(gradient.begin(), gradient.end(), 0.0);
  std::fill(hessian.begin(), hessian.end(), 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      const double s = fit.s[i * n + j];
      const double f = fit.f[i * n + j];
      if (s == 0 && f == 0) {
        continue;
      }
      const auto [q, r] = logistic(theta[i] - theta[j]);  // P(i beats j), P(j beats i)
      const double e = s * r - f * q;                     // s - (s + f) q, without the cancellation
      const double h = (s + f) * (q * r);
      gradient[i] += e;
      gradient[j] -= e;
      hessian[i * n + i] += h;
      hessian[j * n + j] += h;
      hessian[j * n + i] = -h;
    }
  }
}

// The negative Hessian without the reference player's row and column: the system of the
// other players' θ with the reference's held fixed, positive definite when the pairs (prior
// included) connect every player.
void reduce(const std::vector<double>& hessian, std::size_t n, std::size_t ref,
            std::vector<double>& reduced) {
  const std::size_t m = n - 1;
  for (std::size_t i = 0, ri = 0; i < n; ++i) {
    if (i == ref) {
      continue;
    }
    for (std::size_t j = 0, rj = 0; j <= i; ++j) {
      if (j == ref) {
        continue;
      }
      reduced[ri * m + rj] = hessian[i * n + j];
      ++rj;
    }
    ++ri;
  }
}

void centre(std::vector<double>& theta) {
  double sum = 0;
  for (const double t : theta) {
    sum += t;
  }
  const double mean = sum / static_cast<double>(theta.size());
  for (double& t : theta) {
    t -= mean;
  }
}

// A start near the maximum: the log-odds of each player's whole score (prior included),
// centred; 0 for a player without games.
std::optional<std::vector<double>> start(const Fit& fit, const std::function<bool()>& stop) {
  const std::size_t n = fit.n;
  std::vector<double> score(n, 0);
  std::vector<double> conceded(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    if (stopAtRow(stop, i)) {
      return std::nullopt;
    }
    for (std::size_t j = i + 1; j < n; ++j) {
      score[i] += fit.s[i * n + j];
      conceded[i] += fit.f[i * n + j];
      score[j] += fit.f[i * n + j];
      conceded[j] += fit.s[i * n + j];
    }
  }
  std::vector<double> theta(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    if (score[i] > 0 && conceded[i] > 0) {
      theta[i] = std::log(score[i] / conceded[i]);
    }
  }
  centre(theta);
  return theta;
}

}  // namespace

bool operator==(const RatingsResult& a, const RatingsResult& b) {
  const auto same = [](const std::vector<double>& x, const std::vector<double>& y) {
    return x.size() == y.size() &&
           std::equal(x.begin(), x.end(), y.begin(), [](double u, double v) {
             return std::bit_cast<std::uint64_t>(u) == std::bit_cast<std::uint64_t>(v);
           });
  };
  return a.Players == b.Players && same(a.Rating, b.Rating) && same(a.StdErr, b.StdErr) &&
         same(a.Lower, b.Lower) && same(a.Upper, b.Upper) && a.Games == b.Games &&
         a.Draws == b.Draws &&
         std::bit_cast<std::uint64_t>(a.Prior) == std::bit_cast<std::uint64_t>(b.Prior) &&
         a.Iterations == b.Iterations && a.Code == b.Code && a.Error == b.Error;
}

RatingsResult Ratings(const PayoffTable& table, DrawRule draws, double prior) {
  const std::vector<std::int64_t> active = table.ActivePlayers();
  return Ratings(table, active, draws, prior);
}

RatingsResult Ratings(const PayoffTable& table, std::span<const std::int64_t> players,
                      DrawRule draws, double prior, const std::function<bool()>& stop) {
  if (draws != DrawRule::Half && draws != DrawRule::Loss) {
    return refusal(RatingsError::BadDrawRule,
                   "unknown draw rule " + std::to_string(static_cast<int>(draws)), DrawRule::Half,
                   prior);
  }
  if (!validPrior(prior)) {
    return refusal(RatingsError::BadPrior,
                   "prior must be 0 or a finite number >= 1e-06 (virtual games), not " +
                       format::Format("%v", prior),
                   draws, prior);
  }
  std::vector<char> listed(static_cast<std::size_t>(table.Size()), 0);
  for (std::size_t k = 0; k < players.size(); ++k) {
    const std::int64_t p = players[k];
    if (p < 0 || p >= table.Size()) {
      return refusal(RatingsError::UnknownPlayer,
                     "players[" + std::to_string(k) + "] = " + std::to_string(p) +
                         " is not in the table (size " + std::to_string(table.Size()) + ")",
                     draws, prior);
    }
    if (listed[static_cast<std::size_t>(p)] != 0) {
      return refusal(RatingsError::RepeatedPlayer,
                     "player " + std::to_string(p) + " is listed twice in players", draws, prior);
    }
    listed[static_cast<std::size_t>(p)] = 1;
  }

  const auto gathered = gather(table, players, stop);
  if (!gathered) {
    return refusal(RatingsError::Interrupted, "interrupted", draws, prior);
  }
  const PairCounts& counts = *gathered;
  const std::size_t n = counts.n;
  if (prior == 0) {
    auto [code, why] = whyUnbounded(counts, players);
    if (code != RatingsError::None) {
      return refusal(code, std::move(why), draws, prior);
    }
  }

  RatingsResult r;
  r.Players.assign(players.begin(), players.end());
  r.Draws = draws;
  r.Prior = prior;
  r.Games.assign(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    if (stopAtRow(stop, i)) {
      return refusal(RatingsError::Interrupted, "interrupted", draws, prior);
    }
    for (std::size_t j = 0; j < n; ++j) {
      if (i != j) {
        // Each pair's total fits in int64 (the table refuses more); a player's sum over the
        // rated set saturates rather than wraps.
        const std::int64_t games =
            counts.wins[i * n + j] + counts.wins[j * n + i] + counts.draws[i * n + j];
        if (__builtin_add_overflow(r.Games[i], games, &r.Games[i])) {
          r.Games[i] = std::numeric_limits<std::int64_t>::max();
        }
      }
    }
  }
  r.Rating.assign(n, 0);
  r.StdErr.assign(n, 0);
  if (n < 2) {
    setIntervals(r);
    return r;
  }

  const std::optional<Fit> made = makeFit(counts, draws, prior, stop);
  std::optional<std::vector<double>> first = made ? start(*made, stop) : std::nullopt;
  if (!first) {
    return refusal(RatingsError::Interrupted, "interrupted", draws, prior);
  }
  const Fit& fit = *made;
  const std::size_t m = n - 1;
  std::vector<double> theta = std::move(*first);
  std::vector<double> gradient(n);
  std::vector<double> hessian(n * n);
  std::vector<double> factor(m * m);
  std::vector<double> step(m);
  std::vector<double> trial(n);
  Objective current;  // the log-likelihood at theta, computed when a line search needs it
  bool currentKnown = false;
  std::size_t ref = 0;
  bool converged = false;
  const auto fail = [&](RatingsError code, const std::string& why) {
    return refusal(code, why, draws, prior);
  };
  const Poll poll(stop);
  static const std::function<bool()> kNever;
  const Poll quiet(kNever);  // for the factorisations too small to be asked about
  while (!converged) {
    if (r.Iterations == kMaxSteps) {
      return fail(RatingsError::NotConverged,
                  "no convergence in " + std::to_string(kMaxSteps) + " Newton steps");
    }
    if (poll.Stopped()) {
      return fail(RatingsError::Interrupted, "interrupted");
    }
    derivatives(fit, theta, gradient, hessian);
    // The reference (held fixed) is the best-determined player: the largest information.
    ref = 0;
    for (std::size_t i = 1; i < n; ++i) {
      if (hessian[i * n + i] > hessian[ref * n + ref]) {
        ref = i;
      }
    }
    reduce(hessian, n, ref, factor);
    ++r.Iterations;
    const dense::Cholesky done = dense::FactoriseCholesky(
        factor, m, m >= kPolledFactorisation ? poll : quiet, dense::InfinitePivot::Refused);
    if (done == dense::Cholesky::Stopped) {
      return fail(RatingsError::Interrupted, "interrupted");
    }
    if (done == dense::Cholesky::Singular) {
      return fail(RatingsError::NotConverged,
                  "the likelihood's curvature is singular to working precision at Newton step " +
                      std::to_string(r.Iterations) + " (ratings beyond the doubles' reach)");
    }
    for (std::size_t i = 0, k = 0; i < n; ++i) {
      if (i != ref) {
        step[k++] = gradient[i];
      }
    }
    dense::SolveCholesky(factor, m, step);
    double largest = 0;
    double slope = 0;
    for (std::size_t i = 0, k = 0; i < n; ++i) {
      if (i != ref) {
        largest = std::max(largest, std::abs(step[k]));
        slope += gradient[i] * step[k];
        ++k;
      }
    }
    if (!std::isfinite(largest)) {
      return fail(RatingsError::NotConverged,
                  "a Newton step was not finite at step " + std::to_string(r.Iterations));
    }
    converged = largest <= kStepTolerance;
    // A short step (at most kWholeStep in every θ) is taken whole: over it the quadratic
    // model is exact to a fraction of the rise it promises, which is then below the
    // log-likelihood's rounding, so comparing values would only compare rounding. A longer
    // one backtracks: its multiple t is accepted once the log-likelihood rises by a fraction
    // of what the slope promises (less the sums' rounding). The slope is positive: the system
    // is definite.
    double t = 1;
    bool accepted = false;
    for (int h = 0; h <= kMaxHalvings; ++h, t *= 0.5) {
      for (std::size_t i = 0, k = 0; i < n; ++i) {
        trial[i] = i == ref ? theta[i] : theta[i] + t * step[k++];
      }
      if (largest <= kWholeStep) {
        accepted = true;
        break;
      }
      if (!currentKnown) {
        current = logLikelihood(fit, theta);
        currentKnown = true;
      }
      const Objective next = logLikelihood(fit, trial);
      const double allowance =
          4 * std::numeric_limits<double>::epsilon() * (current.magnitude + next.magnitude);
      if (next.value >= current.value + 1e-4 * t * slope - allowance) {
        accepted = true;
        current = next;  // a shift (the centring below) changes it only by rounding
        break;
      }
    }
    if (!accepted) {
      return fail(RatingsError::NotConverged,
                  "the line search found no rise at Newton step " + std::to_string(r.Iterations));
    }
    currentKnown = currentKnown && largest > kWholeStep;
    theta.swap(trial);
    centre(theta);
  }

  // The covariance of the centred ratings: with the reference held at 0 the others' is
  // V = K_r^-1 (the factor of the last step, taken within the tolerance of the maximum), and
  // the centred one is P V P with P = I - 11^T / N: diagonal V_ii - 2 (V1)_i / N + 1^T V 1 / N^2.
  std::vector<double> ones(m, 1.0);
  dense::SolveCholesky(factor, m,
                       ones);  // V1, over the non-reference players (the reference's entry is 0)
  double total = 0;
  for (const double v : ones) {
    total += v;
  }
  std::vector<double>& work = hessian;  // m x m fits in the N x N buffer
  const std::vector<double> diagonal = dense::CholeskyInverseDiagonal(factor, m, work);
  const auto nd = static_cast<double>(n);
  const double tail = total / (nd * nd);
  for (std::size_t i = 0, k = 0; i < n; ++i) {
    double variance = tail;
    if (i != ref) {
      variance = (diagonal[k] - 2 * ones[k] / nd) + tail;
      ++k;
    }
    // The scaled counts' information is 2^-scaleExponent times the true one.
    variance = std::ldexp(std::max(variance, 0.0), -fit.scaleExponent);
    r.Rating[i] = kEloPerUnit * theta[i];
    r.StdErr[i] = kEloPerUnit * std::sqrt(variance);
  }
  // The rating of the mean is 0 by construction; remove what rounding left of it.
  centre(r.Rating);
  setIntervals(r);
  return r;
}

RatingsResult RatingsFromParts(std::vector<std::int64_t> players, std::vector<double> rating,
                               std::vector<double> stdErr, std::vector<std::int64_t> games,
                               DrawRule draws, double prior, std::int64_t iterations) {
  const auto refuse = [&](RatingsError code, const std::string& why) {
    return refusal(code, why, DrawRule::Half, 0);
  };
  if (draws != DrawRule::Half && draws != DrawRule::Loss) {
    return refuse(RatingsError::BadDrawRule,
                  "unknown draw rule " + std::to_string(static_cast<int>(draws)));
  }
  if (!validPrior(prior)) {
    return refuse(RatingsError::BadPrior, "prior " + format::Format("%v", prior) + " is not valid");
  }
  const std::size_t n = players.size();
  if (rating.size() != n || stdErr.size() != n || games.size() != n) {
    return refuse(RatingsError::NotConverged,
                  "the parts differ in length (players " + std::to_string(n) + ", rating " +
                      std::to_string(rating.size()) + ", stderr " + std::to_string(stdErr.size()) +
                      ", games " + std::to_string(games.size()) + ")");
  }
  std::vector<std::int64_t> sorted = players;
  std::sort(sorted.begin(), sorted.end());
  if (n > 0 && sorted.front() < 0) {
    return refuse(RatingsError::UnknownPlayer,
                  "player " + std::to_string(sorted.front()) + " is negative");
  }
  const auto twice = std::adjacent_find(sorted.begin(), sorted.end());
  if (twice != sorted.end()) {
    return refuse(RatingsError::RepeatedPlayer,
                  "player " + std::to_string(*twice) + " is listed twice");
  }
  for (std::size_t k = 0; k < n; ++k) {
    if (!std::isfinite(rating[k]) || !(stdErr[k] >= 0) || !std::isfinite(stdErr[k]) ||
        games[k] < 0) {
      return refuse(RatingsError::NotConverged,
                    "entry " + std::to_string(k) +
                        " is not a rating (a rating or standard error not finite, a negative "
                        "standard error or games count)");
    }
  }
  if (iterations < 0) {
    return refuse(RatingsError::NotConverged, "the iterations are negative");
  }
  RatingsResult r;
  r.Players = std::move(players);
  r.Rating = std::move(rating);
  r.StdErr = std::move(stdErr);
  r.Games = std::move(games);
  r.Draws = draws;
  r.Prior = prior;
  r.Iterations = iterations;
  setIntervals(r);
  return r;
}

double PredictScore(double ri, double rj) { return 1 / (1 + std::pow(10.0, (rj - ri) / 400)); }

std::int64_t RatedPosition(const RatingsResult& r, std::int64_t player) {
  const auto it = std::find(r.Players.begin(), r.Players.end(), player);
  return it == r.Players.end() ? -1 : static_cast<std::int64_t>(it - r.Players.begin());
}

BotsResult RatedBots(const RatingsResult& r, std::span<const arena::BotRecord> bots) {
  BotsResult out;
  if (r.Code != RatingsError::None) {
    out.Error = "the ratings carry an error: " + r.Error;
    return out;
  }
  for (const std::int64_t p : r.Players) {
    if (p < 0 || static_cast<std::size_t>(p) >= bots.size()) {
      out.Error = "rated player " + std::to_string(p) + " has no record in the pool (" +
                  std::to_string(bots.size()) + " records)";
      return out;
    }
  }
  out.Bots.reserve(r.Players.size());
  for (std::size_t k = 0; k < r.Players.size(); ++k) {
    out.Bots.push_back(bots[static_cast<std::size_t>(r.Players[k])]);
    out.Bots.back().RatingMu = r.Rating[k];
  }
  return out;
}

}  // namespace league
