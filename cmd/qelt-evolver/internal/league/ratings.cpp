#include "league/ratings.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <numbers>
#include <string>
#include <utility>

#include "league/kernels.hpp"

namespace league {
namespace {

constexpr double kEloPerUnit = 400.0 / std::numbers::ln10;  // θ to Elo points
constexpr double kZ95 = 1.959963984540054;                  // the normal 97.5% quantile
constexpr double kStepTolerance = 1e-8;                     // largest step component, in θ
constexpr double kWholeStep = 1e-3;                         // steps taken without a search
constexpr double kSmallestPrior = 1e-6;
constexpr int kMaxSteps = 200;
constexpr int kMaxHalvings = 60;
// How many rows of a factorisation run between two calls of the caller's `stop`.
constexpr std::size_t kRowsBetweenPolls = 64;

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

PairCounts gather(const PayoffTable& table, std::span<const std::int64_t> players) {
  PairCounts p;
  p.n = players.size();
  table.SelectionCounts(players, p.wins, p.draws);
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

Fit makeFit(const PairCounts& p, DrawRule rule, double prior) {
  const std::size_t n = p.n;
  Fit fit{n, std::vector<double>(n * n, 0), std::vector<double>(n * n, 0), 0};
  const double virtualDraws = n > 1 ? prior / static_cast<double>(n - 1) : 0;
  const double drawWeight = rule == DrawRule::Half ? 0.5 : 1.0;
  double largest = 0;
  for (std::size_t i = 0; i < n; ++i) {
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

// The kernels of the factorisation and the inverse, for four rows at a time (so that each row
// they read is loaded once for four): the same operations, in the same order, as the league's
// dot and subtractMultiple on each row alone, so the doubles are those of the one-row loops
// whatever the vector width. Compiled for the baseline and the wider vector units (an ifunc).
// Named by feature, not by level ("arch=x86-64-v4"): clang 14's resolver for the level
// names tests no feature bits. (These kernels have no earlier declaration, which clang 14
// would compile as the first clone alone.)
#if defined(__x86_64__) && defined(__ELF__)
#define QELT_RATINGS_CLONES [[gnu::target_clones("avx512f", "avx2", "default")]]
#else
#define QELT_RATINGS_CLONES
#endif

constexpr std::size_t kBlock = 4;
constexpr std::size_t kPanel = 32;  // rows a panel (a multiple of kBlock)

// Four doubles as one value, so that the partial sums below stay in registers; its
// operations are element-wise, so any vector width gives the same doubles.
using Quad = double __attribute__((vector_size(32), aligned(8)));

// out[r] = dot(a[r], b, len) for r < 4, bit for bit as league::dot: eight interleaved partial
// sums (here two quads a row) added pairwise, then the tail in order. The quads are loaded
// by memcpy (rows need not be aligned to the type), and no helper returns one, whose ABI
// would depend on the vector unit.
QELT_RATINGS_CLONES void dot4(const double* __restrict a0, const double* __restrict a1,
                              const double* __restrict a2, const double* __restrict a3,
                              const double* __restrict b, std::size_t len, double* out) {
  // Named accumulators, not arrays: so that they stay in registers.
  Quad lo0 = {};
  Quad hi0 = {};
  Quad lo1 = {};
  Quad hi1 = {};
  Quad lo2 = {};
  Quad hi2 = {};
  Quad lo3 = {};
  Quad hi3 = {};
  const auto quad = [](Quad& q, const double* p) { std::memcpy(&q, p, sizeof q); };
  std::size_t j = 0;
  for (; j + 8 <= len; j += 8) {
    Quad vlo;
    Quad vhi;
    Quad x;
    quad(vlo, b + j);
    quad(vhi, b + j + 4);
    quad(x, a0 + j);
    lo0 += x * vlo;
    quad(x, a0 + j + 4);
    hi0 += x * vhi;
    quad(x, a1 + j);
    lo1 += x * vlo;
    quad(x, a1 + j + 4);
    hi1 += x * vhi;
    quad(x, a2 + j);
    lo2 += x * vlo;
    quad(x, a2 + j + 4);
    hi2 += x * vhi;
    quad(x, a3 + j);
    lo3 += x * vlo;
    quad(x, a3 + j + 4);
    hi3 += x * vhi;
  }
  const auto finish = [&](const Quad& lo, const Quad& hi, const double* a) {
    double tail = 0;
    for (std::size_t k = j; k < len; ++k) {
      tail += a[k] * b[k];
    }
    return (((lo[0] + lo[1]) + (lo[2] + lo[3])) + ((hi[0] + hi[1]) + (hi[2] + hi[3]))) + tail;
  };
  out[0] = finish(lo0, hi0, a0);
  out[1] = finish(lo1, hi1, a1);
  out[2] = finish(lo2, hi2, a2);
  out[3] = finish(lo3, hi3, a3);
}

// y[r][j] -= f[r] * x[j] for r < 4 and j < len, as league::subtractMultiple on each row.
QELT_RATINGS_CLONES void subtract4(double* __restrict y0, double* __restrict y1,
                                   double* __restrict y2, double* __restrict y3,
                                   const double* __restrict x, const double* f, std::size_t len) {
  const double f0 = f[0];
  const double f1 = f[1];
  const double f2 = f[2];
  const double f3 = f[3];
#pragma omp simd
  for (std::size_t j = 0; j < len; ++j) {
    const double v = x[j];
    y0[j] -= f0 * v;
    y1[j] -= f1 * v;
    y2[j] -= f2 * v;
    y3[j] -= f3 * v;
  }
}

// In-place Cholesky factorisation L L^T of the m x m lower triangle of `a` (row-major, row
// stride m), in the Cholesky–Banachiewicz order: every entry is (a_ij - dot(L_i, L_j, j)) /
// L_jj with the fixed-order dot, so the doubles do not depend on the vector width or on the
// blocking (four rows share each read of an earlier row). Singular when a pivot is not
// positive (not positive definite to working precision); Stopped when `stop` asked to stop.
enum class Factor { Done, Singular, Stopped };

Factor cholesky(std::vector<double>& a, std::size_t m, const std::function<bool()>& stop) {
  const auto row = [&a, m](std::size_t i) { return a.data() + i * m; };
  // Entry j of the four rows from g on, from the finished row j.
  const auto entries4 = [&](std::size_t g, std::size_t j) {
    const double* rj = row(j);
    double d[4];
    dot4(row(g), row(g + 1), row(g + 2), row(g + 3), rj, j, d);
    for (std::size_t r = 0; r < kBlock; ++r) {
      row(g + r)[j] = (row(g + r)[j] - d[r]) / rj[j];
    }
  };
  // Finishes row i from column `from` on: the entries that need the rows of its own block.
  const auto finish = [&](std::size_t i, std::size_t from) {
    double* ri = row(i);
    for (std::size_t j = from; j < i; ++j) {
      ri[j] = (ri[j] - dot(ri, row(j), j)) / row(j)[j];
    }
    const double pivot = ri[i] - dot(ri, ri, i);
    if (!(pivot > 0) || !std::isfinite(pivot)) {
      return false;
    }
    ri[i] = std::sqrt(pivot);
    return true;
  };
  // Panels of up to kPanel rows (whole blocks of four): each earlier row is read once for
  // the whole panel (from then on from the first-level cache), the panel's rows stay in the
  // second-level one.
  std::size_t p0 = 0;
  const std::size_t blocked = m / kBlock * kBlock;
  while (p0 < blocked) {
    if (stop && m >= 4 * kRowsBetweenPolls && stop()) {
      return Factor::Stopped;
    }
    const std::size_t p1 = std::min(p0 + kPanel, blocked);
    for (std::size_t j = 0; j < p0; ++j) {
      for (std::size_t g = p0; g < p1; g += kBlock) {
        entries4(g, j);
      }
    }
    for (std::size_t g = p0; g < p1; g += kBlock) {
      for (std::size_t j = p0; j < g; ++j) {
        entries4(g, j);
      }
      for (std::size_t r = g; r < g + kBlock; ++r) {
        if (!finish(r, g)) {
          return Factor::Singular;
        }
      }
    }
    p0 = p1;
  }
  for (std::size_t i = blocked; i < m; ++i) {
    if (!finish(i, 0)) {
      return Factor::Singular;
    }
  }
  return Factor::Done;
}

// Solves L L^T x = b in place (b becomes x), L the factor cholesky() left in `a`.
void solve(const std::vector<double>& a, std::size_t m, std::vector<double>& b) {
  for (std::size_t i = 0; i < m; ++i) {
    const double* row = a.data() + i * m;
    b[i] = (b[i] - dot(row, b.data(), i)) / row[i];
  }
  for (std::size_t i = m; i-- > 0;) {
    const double* row = a.data() + i * m;
    b[i] /= row[i];
    subtractMultiple(b.data(), row, b[i], i);
  }
}

// The diagonal of (L L^T)^-1 = L^-T L^-1: the column sums of squares of X = L^-1, whose row i
// is -(sum over k < i of L_ik X_k) / L_ii (and 1 / L_ii on the diagonal), built in `work`
// (m x m) in order of k; four rows at a time share each read of an earlier row.
std::vector<double> inverseDiagonal(const std::vector<double>& a, std::size_t m,
                                    std::vector<double>& work) {
  std::vector<double> diagonal(m, 0);
  const auto lrow = [&a, m](std::size_t i) { return a.data() + i * m; };
  const auto xrow = [&work, m](std::size_t i) { return work.data() + i * m; };
  // Subtracts L_rk X_k from the four rows from g on.
  const auto subtract = [&](std::size_t g, std::size_t k) {
    const double f[4] = {lrow(g)[k], lrow(g + 1)[k], lrow(g + 2)[k], lrow(g + 3)[k]};
    subtract4(xrow(g), xrow(g + 1), xrow(g + 2), xrow(g + 3), xrow(k), f, k + 1);
  };
  // Row i from the rows k in [from, i), then scaled.
  const auto finish = [&](std::size_t i, std::size_t from) {
    double* x = xrow(i);
    const double* l = lrow(i);
    for (std::size_t k = from; k < i; ++k) {
      subtractMultiple(x, xrow(k), l[k], k + 1);
    }
    const double pivot = l[i];
    for (std::size_t k = 0; k < i; ++k) {
      x[k] /= pivot;
    }
    x[i] = 1 / pivot;
    accumulateSquares(x, diagonal.data(), i + 1);
  };
  // Panels as in cholesky(): each earlier row of X is read once for the whole panel.
  std::size_t p0 = 0;
  const std::size_t blocked = m / kBlock * kBlock;
  while (p0 < blocked) {
    const std::size_t p1 = std::min(p0 + kPanel, blocked);
    for (std::size_t r = p0; r < p1; ++r) {
      std::fill(xrow(r), xrow(r) + r + 1, 0.0);
    }
    for (std::size_t k = 0; k < p0; ++k) {
      for (std::size_t g = p0; g < p1; g += kBlock) {
        subtract(g, k);
      }
    }
    for (std::size_t g = p0; g < p1; g += kBlock) {
      for (std::size_t k = p0; k < g; ++k) {
        subtract(g, k);
      }
      for (std::size_t r = g; r < g + kBlock; ++r) {
        finish(r, g);
      }
    }
    p0 = p1;
  }
  for (std::size_t i = blocked; i < m; ++i) {
    std::fill(xrow(i), xrow(i) + i + 1, 0.0);
    finish(i, 0);
  }
  return diagonal;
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
std::vector<double> start(const Fit& fit) {
  const std::size_t n = fit.n;
  std::vector<double> score(n, 0);
  std::vector<double> conceded(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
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
    return refusal(
        RatingsError::BadPrior,
        "prior must be 0 or a finite number >= 1e-06 (virtual games), not " + std::to_string(prior),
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

  const PairCounts counts = gather(table, players);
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

  const Fit fit = makeFit(counts, draws, prior);
  const std::size_t m = n - 1;
  std::vector<double> theta = start(fit);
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
  while (!converged) {
    if (r.Iterations == kMaxSteps) {
      return fail(RatingsError::NotConverged,
                  "no convergence in " + std::to_string(kMaxSteps) + " Newton steps");
    }
    if (stop && stop()) {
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
    const Factor done = cholesky(factor, m, stop);
    if (done == Factor::Stopped) {
      return fail(RatingsError::Interrupted, "interrupted");
    }
    if (done == Factor::Singular) {
      return fail(RatingsError::NotConverged,
                  "the likelihood's curvature is singular to working precision at Newton step " +
                      std::to_string(r.Iterations) + " (ratings beyond the doubles' reach)");
    }
    for (std::size_t i = 0, k = 0; i < n; ++i) {
      if (i != ref) {
        step[k++] = gradient[i];
      }
    }
    solve(factor, m, step);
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
  solve(factor, m, ones);  // V1, over the non-reference players (the reference's entry is 0)
  double total = 0;
  for (const double v : ones) {
    total += v;
  }
  std::vector<double>& work = hessian;  // m x m fits in the N x N buffer
  const std::vector<double> diagonal = inverseDiagonal(factor, m, work);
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
    return refuse(RatingsError::BadPrior, "prior " + std::to_string(prior) + " is not valid");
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
