#include "league/maxent_steps.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <utility>

#include "league/kernels.hpp"

namespace league::maxent_steps {
namespace {

// One row of A restricted to the columns `cols`.
Vec rowOn(const Scaled& g, std::size_t i, const Index& cols) {
  Vec r(cols.size());
  for (std::size_t c = 0; c < cols.size(); ++c) {
    r[c] = g.a[i * g.n + cols[c]];
  }
  return r;
}

double dotv(const Vec& a, const Vec& b) { return dot(a.data(), b.data(), a.size()); }

// v -= (u . v) u for each u of `basis`, twice (the second pass removes what rounding left);
// the coefficients taken off are added to `coeffs` (one per basis vector) when given.
void orthogonalise(Vec& v, const std::vector<Vec>& basis, Vec* coeffs) {
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t b = 0; b < basis.size(); ++b) {
      const double t = dotv(basis[b], v);
      subtractMultiple(v.data(), basis[b].data(), t, v.size());
      if (coeffs != nullptr) {
        (*coeffs)[b] += t;
      }
    }
  }
}

// LU factorisation with partial pivoting of the row-major m x m matrix `k`, in place.
struct Lu {
  std::size_t m = 0;
  Vec k;
  Index perm;
};

bool factor(Lu& lu, Stopper& stop) {
  const std::size_t m = lu.m;
  lu.perm.resize(m);
  for (std::size_t c = 0; c < m; ++c) {
    if (stop()) {
      return false;
    }
    std::size_t p = c;
    double best = std::abs(lu.k[c * m + c]);
    for (std::size_t r = c + 1; r < m; ++r) {
      const double v = std::abs(lu.k[r * m + c]);
      if (v > best) {
        best = v;
        p = r;
      }
    }
    if (!(best > 0)) {
      return false;
    }
    lu.perm[c] = p;
    if (p != c) {
      std::swap_ranges(lu.k.begin() + static_cast<std::ptrdiff_t>(c * m),
                       lu.k.begin() + static_cast<std::ptrdiff_t>((c + 1) * m),
                       lu.k.begin() + static_cast<std::ptrdiff_t>(p * m));
    }
    const double pivot = lu.k[c * m + c];
    for (std::size_t r = c + 1; r < m; ++r) {
      const double f = lu.k[r * m + c] / pivot;
      lu.k[r * m + c] = f;
      if (f != 0) {
        subtractMultiple(&lu.k[r * m + c + 1], &lu.k[c * m + c + 1], f, m - c - 1);
      }
    }
  }
  return true;
}

void solve(const Lu& lu, Vec& b) {
  const std::size_t m = lu.m;
  for (std::size_t c = 0; c < m; ++c) {
    std::swap(b[c], b[lu.perm[c]]);
  }
  for (std::size_t r = 0; r < m; ++r) {
    double s = b[r];
    for (std::size_t c = 0; c < r; ++c) {
      s -= lu.k[r * m + c] * b[c];
    }
    b[r] = s;
  }
  for (std::size_t r = m; r-- > 0;) {
    double s = b[r];
    for (std::size_t c = r + 1; c < m; ++c) {
      s -= lu.k[r * m + c] * b[c];
    }
    b[r] = s / lu.k[r * m + r];
  }
}

// The equilibria on one face: x over the support S with A_SS x = 0, A_JS x = 0 for the
// binding players J outside, and sum x = 1, as x = xp + Z z with Z an orthonormal basis
// of the directions that keep every constraint.
struct Face {
  std::vector<Vec> basis;          // orthonormal basis of the constraint rows' span
  std::vector<Vec> coefficients;   // each selected row on basis[0..l] (lower-triangular)
  std::vector<std::size_t> rowOf;  // which constraint (a player) each basis vector came from
  Vec one;                         // 1 minus its part in the span, the direction of sum x
  Vec xp;                          // the particular solution one / sum(one)
  std::vector<Vec> z;              // orthonormal basis of the free directions
};

std::optional<Face> makeFace(const Scaled& g, const Index& support, const Index& binding,
                             Stopper& stop) {
  const std::size_t k = support.size();
  Face f;
  Index rows = support;
  rows.insert(rows.end(), binding.begin(), binding.end());
  for (const std::size_t r : rows) {
    if (stop()) {
      return std::nullopt;
    }
    Vec v = rowOn(g, r, support);
    const double norm0 = std::sqrt(dotv(v, v));
    Vec coeffs(f.basis.size(), 0.0);
    orthogonalise(v, f.basis, &coeffs);
    const double norm = std::sqrt(dotv(v, v));
    if (norm0 > 0 && norm > kDependent * norm0) {
      for (double& e : v) {
        e /= norm;
      }
      coeffs.push_back(norm);
      f.basis.push_back(std::move(v));
      f.coefficients.push_back(std::move(coeffs));
      f.rowOf.push_back(r);
    }
  }
  f.one.assign(k, 1.0);
  orthogonalise(f.one, f.basis, nullptr);
  double total = 0;
  for (const double e : f.one) {
    total += e;
  }
  // Sum x = 1 contradicts the other rows when 1 lies in their span: no equilibrium here.
  if (!(total > 1e-6 * static_cast<double>(k))) {
    return std::nullopt;
  }
  f.xp = f.one;
  for (double& e : f.xp) {
    e /= total;
  }
  // The free directions: the rest of an orthonormal basis of R^k, from a Householder QR of
  // the p = basis + 1 known columns (the reflectors applied to the unit vectors beyond).
  const std::size_t p = f.basis.size() + 1;
  if (p >= k) {
    return f;
  }
  std::vector<Vec> cols = f.basis;
  {
    Vec u = f.one;
    const double norm = std::sqrt(dotv(u, u));
    for (double& e : u) {
      e /= norm;
    }
    cols.push_back(std::move(u));
  }
  std::vector<Vec> reflectors(p);
  for (std::size_t c = 0; c < p; ++c) {
    if (stop()) {
      return std::nullopt;
    }
    Vec& col = cols[c];
    double norm = 0;
    for (std::size_t i = c; i < k; ++i) {
      norm += col[i] * col[i];
    }
    norm = std::sqrt(norm);
    Vec h(k, 0.0);
    const double alpha = col[c] >= 0 ? -norm : norm;
    for (std::size_t i = c; i < k; ++i) {
      h[i] = col[i];
    }
    h[c] -= alpha;
    double hn = 0;
    for (std::size_t i = c; i < k; ++i) {
      hn += h[i] * h[i];
    }
    if (hn > 0) {
      hn = std::sqrt(hn);
      for (std::size_t i = c; i < k; ++i) {
        h[i] /= hn;
      }
    }
    for (std::size_t d = c; d < p; ++d) {
      double t = 0;
      for (std::size_t i = c; i < k; ++i) {
        t += h[i] * cols[d][i];
      }
      for (std::size_t i = c; i < k; ++i) {
        cols[d][i] -= 2 * t * h[i];
      }
    }
    reflectors[c] = std::move(h);
  }
  for (std::size_t t = p; t < k; ++t) {
    Vec e(k, 0.0);
    e[t] = 1;
    for (std::size_t c = p; c-- > 0;) {
      const Vec& h = reflectors[c];
      double d = 0;
      for (std::size_t i = c; i < k; ++i) {
        d += h[i] * e[i];
      }
      for (std::size_t i = c; i < k; ++i) {
        e[i] -= 2 * d * h[i];
      }
    }
    f.z.push_back(std::move(e));
  }
  return f;
}

// Cholesky factorisation of the symmetric positive definite d x d matrix `h` in place
// (lower triangle); false when it is not positive definite to rounding.
bool cholesky(Vec& h, std::size_t d, Stopper& stop) {
  for (std::size_t j = 0; j < d; ++j) {
    if (stop()) {
      return false;
    }
    double s = h[j * d + j];
    for (std::size_t k = 0; k < j; ++k) {
      s -= h[j * d + k] * h[j * d + k];
    }
    if (!(s > 0)) {
      return false;
    }
    const double l = std::sqrt(s);
    h[j * d + j] = l;
    for (std::size_t i = j + 1; i < d; ++i) {
      double t = h[i * d + j];
      for (std::size_t k = 0; k < j; ++k) {
        t -= h[i * d + k] * h[j * d + k];
      }
      h[i * d + j] = t / l;
    }
  }
  return true;
}

void choleskySolve(const Vec& l, std::size_t d, Vec& b) {
  for (std::size_t i = 0; i < d; ++i) {
    double s = b[i];
    for (std::size_t k = 0; k < i; ++k) {
      s -= l[i * d + k] * b[k];
    }
    b[i] = s / l[i * d + i];
  }
  for (std::size_t i = d; i-- > 0;) {
    double s = b[i];
    for (std::size_t k = i + 1; k < d; ++k) {
      s -= l[k * d + i] * b[k];
    }
    b[i] = s / l[i * d + i];
  }
}

enum class FaceOutcome { Optimal, Cut, Failed };

struct FaceStep {
  FaceOutcome outcome = FaceOutcome::Failed;
  std::size_t cutBy = 0;  // the player whose constraint the step reached (Cut)
};

// Newton's method for max -sum x log x over the face, from `x` (over the support, > 0,
// nearly on the face), keeping (A x)_j <= 0 for the players `outside` that are not binding:
// a step that would cross one stops on it (Cut). The line search is exact.
FaceStep newtonOnFace(const Scaled& g, const Index& support, const Index& outside, const Face& f,
                      Vec& x, Stopper& stop) {
  const std::size_t k = support.size();
  const std::size_t d = f.z.size();
  // Onto the face: x = xp + Z Zᵀ (x - xp).
  {
    Vec diff(k);
    for (std::size_t i = 0; i < k; ++i) {
      diff[i] = x[i] - f.xp[i];
    }
    Vec onto = f.xp;
    for (const Vec& zc : f.z) {
      const double t = dotv(zc, diff);
      subtractMultiple(onto.data(), zc.data(), -t, k);
    }
    bool positive = true;
    for (const double e : onto) {
      positive = positive && e > 0;
    }
    if (!positive) {
      // Back towards xp, whose weights are the face's own.
      for (const double e : f.xp) {
        if (!(e > 0)) {
          return {};
        }
      }
      for (int halving = 0; halving < 60 && !positive; ++halving) {
        positive = true;
        for (std::size_t i = 0; i < k; ++i) {
          onto[i] = 0.5 * (onto[i] + f.xp[i]);
          positive = positive && onto[i] > 0;
        }
      }
      if (!positive) {
        return {};
      }
    }
    x = std::move(onto);
  }
  if (d == 0) {
    return {FaceOutcome::Optimal, 0};
  }
  std::vector<Vec> outsideRows;
  outsideRows.reserve(outside.size());
  for (const std::size_t j : outside) {
    outsideRows.push_back(rowOn(g, j, support));
  }
  double lastDecrement = std::numeric_limits<double>::infinity();
  for (int iteration = 0; iteration < 100; ++iteration) {
    Vec h(k);
    for (std::size_t i = 0; i < k; ++i) {
      h[i] = g.gradient(support[i], x[i]);
    }
    Vec grad(d);
    for (std::size_t a = 0; a < d; ++a) {
      grad[a] = dotv(f.z[a], h);
    }
    // Zᵀ X⁻¹ Z.
    Vec hess(d * d, 0.0);
    {
      Vec scaled(k);
      for (std::size_t a = 0; a < d; ++a) {
        if (stop()) {
          return {};
        }
        for (std::size_t i = 0; i < k; ++i) {
          scaled[i] = f.z[a][i] / x[i];
        }
        for (std::size_t b = 0; b <= a; ++b) {
          hess[a * d + b] = dotv(scaled, f.z[b]);
        }
      }
    }
    if (!cholesky(hess, d, stop)) {
      return {};
    }
    Vec dz = grad;
    choleskySolve(hess, d, dz);
    const double decrement = dotv(grad, dz);
    Vec dx(k, 0.0);
    for (std::size_t a = 0; a < d; ++a) {
      subtractMultiple(dx.data(), f.z[a].data(), -dz[a], k);
    }
    if (!(decrement > 1e-30) || !(decrement < lastDecrement * 0.9 || iteration < 3)) {
      return {FaceOutcome::Optimal, 0};
    }
    lastDecrement = decrement;
    // The longest step: positivity, and the outside players' constraints.
    double tPositive = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < k; ++i) {
      if (dx[i] < 0) {
        tPositive = std::min(tPositive, -x[i] / dx[i]);
      }
    }
    double tCut = std::numeric_limits<double>::infinity();
    std::size_t cutBy = 0;
    for (std::size_t o = 0; o < outside.size(); ++o) {
      const double rate = dotv(outsideRows[o], dx);
      if (rate > 0) {
        const double slack = std::max(0.0, -dotv(outsideRows[o], x));
        const double t = slack / rate;
        if (t < tCut) {
          tCut = t;
          cutBy = outside[o];
        }
      }
    }
    // The derivative of the entropy along dx: sum -dx_i log((x_i + t dx_i) / count_i),
    // decreasing in t.
    const auto slope = [&](double t) {
      double s = 0;
      for (std::size_t i = 0; i < k; ++i) {
        s += dx[i] * g.gradient(support[i], x[i] + t * dx[i]);
      }
      return s;
    };
    const double tLimit = std::min(tPositive * (1 - 1e-9), tCut);
    double t = 1;
    if (std::isfinite(tLimit) && slope(tLimit) >= 0) {
      t = tLimit;
    } else {
      // The root of the slope in (0, tLimit): safeguarded Newton, from the full step.
      double lo = 0;
      double hi = tLimit;
      t = hi > 1 ? 1.0 : 0.5 * hi;
      for (int step = 0; step < 60; ++step) {
        const double sl = slope(t);
        if (sl == 0) {
          break;
        }
        (sl > 0 ? lo : hi) = t;
        double curvature = 0;
        for (std::size_t i = 0; i < k; ++i) {
          curvature += dx[i] * dx[i] / (x[i] + t * dx[i]);
        }
        double next = t + sl / curvature;
        if (!(next > lo && next < hi)) {
          next = std::isfinite(hi) ? 0.5 * (lo + hi) : 2 * t;
        }
        if (next == t || std::abs(sl) <= 1e-17 * decrement) {
          break;
        }
        t = next;
      }
    }
    for (std::size_t i = 0; i < k; ++i) {
      x[i] += t * dx[i];
      if (!(x[i] > 0)) {
        return {};
      }
    }
    if (t == tCut && tCut <= tLimit) {
      return {FaceOutcome::Cut, cutBy};
    }
  }
  return {FaceOutcome::Optimal, 0};
}

// The multipliers of the binding players and the stationarity residual at x on the face.
struct Multipliers {
  double stationarity = 0;
  double smallest = 0;  // the smallest multiplier of a binding player (0 when none)
  std::size_t smallestOf = 0;
  bool any = false;
};

Multipliers multipliers(const Scaled& g, const Face& f, const Index& support, const Vec& x) {
  const std::size_t k = support.size();
  Vec h(k);
  for (std::size_t i = 0; i < k; ++i) {
    h[i] = g.gradient(support[i], x[i]);
  }
  Vec one(k, 1.0);
  const double mu = dotv(f.one, h) / dotv(f.one, one);
  Vec rest = h;
  for (double& e : rest) {
    e -= mu;
  }
  const std::size_t r = f.basis.size();
  Vec a(r);
  for (std::size_t b = 0; b < r; ++b) {
    a[b] = dotv(f.basis[b], rest);
  }
  Vec residual = rest;
  for (std::size_t b = 0; b < r; ++b) {
    subtractMultiple(residual.data(), f.basis[b].data(), a[b], k);
  }
  Multipliers m;
  for (const double e : residual) {
    m.stationarity = std::max(m.stationarity, std::abs(e));
  }
  // Σ_l nu_l coefficients[l][b] = a[b]: back substitution, the last row first.
  Vec nu(r, 0.0);
  for (std::size_t b = r; b-- > 0;) {
    double s = a[b];
    for (std::size_t l = b + 1; l < r; ++l) {
      s -= nu[l] * f.coefficients[l][b];
    }
    nu[b] = s / f.coefficients[b][b];
  }
  for (std::size_t b = 0; b < r; ++b) {
    if (!std::binary_search(support.begin(), support.end(), f.rowOf[b])) {
      if (!m.any || nu[b] < m.smallest) {
        m.smallest = nu[b];
        m.smallestOf = f.rowOf[b];
        m.any = true;
      }
    }
  }
  return m;
}

}  // namespace

Vec payoffOf(const Scaled& g, const Vec& x) {
  Vec r(g.n);
  for (std::size_t i = 0; i < g.n; ++i) {
    r[i] = dot(g.row(i), x.data(), g.n);
  }
  return r;
}

std::optional<Complementary> interiorPoint(const Scaled& g, const Index& players, Stopper& stop) {
  const std::size_t m = players.size();
  const std::size_t n = m + 1;
  // M̄ = [M r; -rᵀ 0], r = e - M e, q̄ = (0, ..., 0, m + 1).
  Vec mbar(n * n, 0.0);
  for (std::size_t a = 0; a < m; ++a) {
    double rowSum = 0;
    for (std::size_t b = 0; b < m; ++b) {
      const double v = -g.a[players[a] * g.n + players[b]];
      mbar[a * n + b] = v;
      rowSum += v;
    }
    mbar[a * n + m] = 1 - rowSum;
    mbar[m * n + a] = -(1 - rowSum);
  }
  Vec x(n, 1.0);
  Vec s(n, 1.0);
  const auto times = [&](const Vec& v) {
    Vec r(n);
    for (std::size_t a = 0; a < n; ++a) {
      r[a] = dot(&mbar[a * n], v.data(), n);
    }
    return r;
  };
  const auto maxStep = [&](const Vec& dx, const Vec& ds) {
    double alpha = 1;
    for (std::size_t a = 0; a < n; ++a) {
      if (dx[a] < 0) {
        alpha = std::min(alpha, -x[a] / dx[a]);
      }
      if (ds[a] < 0) {
        alpha = std::min(alpha, -s[a] / ds[a]);
      }
    }
    return alpha;
  };
  Lu lu;
  lu.m = n;
  for (int iteration = 0; iteration < 200; ++iteration) {
    double mu = 0;
    for (std::size_t a = 0; a < n; ++a) {
      mu += x[a] * s[a];
    }
    mu /= static_cast<double>(n);
    if (mu < 1e-15) {
      break;
    }
    lu.k = mbar;
    for (std::size_t a = 0; a < n; ++a) {
      lu.k[a * n + a] += s[a] / x[a];
    }
    if (!factor(lu, stop)) {
      return std::nullopt;
    }
    // Predictor: the affine-scaling direction.
    Vec dxa(n);
    for (std::size_t a = 0; a < n; ++a) {
      dxa[a] = -s[a];
    }
    solve(lu, dxa);
    const Vec dsa = times(dxa);
    const double alphaAff = maxStep(dxa, dsa);
    double muAff = 0;
    for (std::size_t a = 0; a < n; ++a) {
      muAff += (x[a] + alphaAff * dxa[a]) * (s[a] + alphaAff * dsa[a]);
    }
    muAff /= static_cast<double>(n);
    const double sigma = std::pow(std::max(0.0, muAff) / mu, 3);
    // Corrector: centring and the second-order term.
    Vec dx(n);
    for (std::size_t a = 0; a < n; ++a) {
      dx[a] = (sigma * mu - x[a] * s[a] - dxa[a] * dsa[a]) / x[a];
    }
    solve(lu, dx);
    const Vec ds = times(dx);
    const double alpha = std::min(1.0, 0.995 * maxStep(dx, ds));
    if (!(alpha > 0)) {
      return std::nullopt;
    }
    for (std::size_t a = 0; a < n; ++a) {
      x[a] += alpha * dx[a];
      s[a] += alpha * ds[a];
      if (!(x[a] > 0) || !(s[a] > 0)) {
        return std::nullopt;
      }
    }
  }
  Complementary c{Vec(m), std::vector<bool>(m)};
  double sum = 0;
  for (std::size_t a = 0; a < m; ++a) {
    c.inSupport[a] = x[a] > s[a];
    if (c.inSupport[a]) {
      sum += x[a];
    }
  }
  if (!(sum > 0)) {
    return std::nullopt;
  }
  for (std::size_t a = 0; a < m; ++a) {
    c.x[a] = c.inSupport[a] ? x[a] / sum : 0.0;
  }
  return c;
}

Polished polish(const Scaled& g, const Index& support, const Vec& x0, Stopper& stop) {
  Polished out;
  const std::size_t k = support.size();
  Index outside;
  {
    std::size_t s = 0;
    for (std::size_t i = 0; i < g.n; ++i) {
      if (s < k && support[s] == i) {
        ++s;
      } else {
        outside.push_back(i);
      }
    }
  }
  Vec x(k);
  double sum = 0;
  for (std::size_t i = 0; i < k; ++i) {
    x[i] = x0[support[i]];
    sum += x[i];
  }
  if (!(sum > 0)) {
    return out;
  }
  for (double& e : x) {
    e /= sum;
  }
  Index binding;
  const std::size_t rounds = 4 * g.n + 20;
  for (std::size_t round = 0; round < rounds; ++round) {
    Index free;
    for (const std::size_t j : outside) {
      if (std::find(binding.begin(), binding.end(), j) == binding.end()) {
        free.push_back(j);
      }
    }
    const std::optional<Face> face = makeFace(g, support, binding, stop);
    if (!face) {
      return out;
    }
    const FaceStep step = newtonOnFace(g, support, free, *face, x, stop);
    if (step.outcome == FaceOutcome::Failed) {
      return out;
    }
    if (step.outcome == FaceOutcome::Cut) {
      binding.push_back(step.cutBy);
      continue;
    }
    const Multipliers m = multipliers(g, *face, support, x);
    if (m.any && m.smallest < -kNegativeMultiplier) {
      binding.erase(std::find(binding.begin(), binding.end(), m.smallestOf));
      continue;
    }
    out.stationarity = m.stationarity;
    out.minMultiplier = m.any ? m.smallest : 0.0;
    out.mix.assign(g.n, 0.0);
    double total = 0;
    for (std::size_t i = 0; i < k; ++i) {
      total += x[i];
    }
    for (std::size_t i = 0; i < k; ++i) {
      out.mix[support[i]] = x[i] / total;
    }
    out.ok = true;
    return out;
  }
  return out;
}

}  // namespace league::maxent_steps
