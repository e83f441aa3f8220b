/*
 * Finds the maximum-entropy equilibrium of a skew-symmetric game. solveMaxEnt checks the input,
 * scales the matrix by a power of two and merges exact copies into classes. solveScaled then takes
 * a simplex equilibrium, picks the support (directly or through interior-point equilibria),
 * polishes it and checks the result into a certificate. Each class's weight is then split equally
 * among its copies, and payoff, gap and entropy are computed in the game's own units. One Stopper
 * is shared by every step, and a stop anywhere discards everything but the Stopped status.
 */
#include "league/maxent.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "league/copies.hpp"
#include "league/kernels.hpp"
#include "league/maxent_steps.hpp"
#include "league/zero_sum.hpp"

namespace league {
namespace {

using namespace maxent_steps;  // NOLINT(google-build-using-namespace)

// The certificate's exclusion margin and residual of the witness `w` for `support`.
void witnessChecks(const Scaled& g, const Index& support, const Vec& w, MaxEntCertificate& c) {
  // Both support and the witness's nonzeros are read as ascending player indices: s advances only
  // when support[s] equals i, so an unsorted support would send its later members to the exclusion
  // branch.
  const Vec aw = payoffOf(g, w);
  c.ExclusionMargin = 0;
  c.ExclusionResidual = 0;
  // Seeded with the first support weight so that the minimum below is taken only over the support;
  // an empty support leaves 0.
  c.InclusionMargin = support.empty() ? 0.0 : w[support[0]];
  bool first = true;
  std::size_t s = 0;
  for (std::size_t i = 0; i < g.n; ++i) {
    if (s < support.size() && support[s] == i) {
      c.ExclusionResidual = std::max(c.ExclusionResidual, std::abs(aw[i]));
      c.InclusionMargin = std::min(c.InclusionMargin, w[i]);
      ++s;
    } else {
      // The first outside player sets the margin outright; with no outside player it stays 0,
      // which verify handles through its full-support test.
      c.ExclusionMargin = first ? -aw[i] : std::min(c.ExclusionMargin, -aw[i]);
      first = false;
    }
  }
}

// One attempt: the support, a witness with that support, and the polished optimum.
struct Attempt {
  Polished polished;
  Index support;
  Vec witness;
};

Attempt attempt(const Scaled& g, Index support, Vec witness, Stopper& stop) {
  Attempt a;
  // Polish runs before the moves because it reads support and witness by reference; moving first
  // would hand it empty vectors.
  a.polished = polish(g, support, witness, stop);
  a.support = std::move(support);
  a.witness = std::move(witness);
  return a;
}

bool verify(const Scaled& g, const Attempt& a, MaxEntCertificate& c) {
  // Recorded even when polishing failed, so a failed certificate still reports its support size.
  c.Support = static_cast<std::int64_t>(a.support.size());
  if (!a.polished.ok) {
    c.Verified = false;
    return false;
  }
  const Vec ax = payoffOf(g, a.polished.mix);
  c.Feasibility = *std::max_element(ax.begin(), ax.end());
  c.Stationarity = a.polished.stationarity;
  c.MinMultiplier = a.polished.minMultiplier;
  witnessChecks(g, a.support, a.witness, c);
  // With every player in the support, margin and residual are both 0 and 0 > 0 is false, so the
  // size test is what lets a full support pass.
  const bool excluded = a.support.size() == g.n || c.ExclusionMargin > 1000 * c.ExclusionResidual;
  const bool included = c.InclusionMargin > 1000 * c.ExclusionResidual;
  c.Verified = c.Feasibility <= kFeasible && c.Stationarity <= kStationary &&
               c.MinMultiplier >= -kNegativeMultiplier && excluded && included;
  return c.Verified;
}

// Steps (1)-(4) of SolveMaxEntNash on the scaled game (of classes, where there are copies):
// the mixture over g's players and its certificate, or the simplex's error or status.
struct Outcome {
  Vec mix;
  MaxEntCertificate certificate;
  std::string error;
  ZeroSumStatus status = ZeroSumStatus::Solved;
};

Outcome solveScaled(const Scaled& g, const ZeroSumStop& stopAsked, Stopper& stop) {
  Outcome out;
  const auto stoppedOutcome = [&out] {
    // Resets the whole outcome so that no partial certificate or mix survives a stop.
    out = Outcome{};
    out.status = ZeroSumStatus::Stopped;
    return out;
  };
  // (1) One equilibrium, and the players it proves out.
  const ZeroSumResult simplex =
      SolveZeroSum(g.a, static_cast<std::int64_t>(g.n), static_cast<std::int64_t>(g.n), stopAsked);
  if (!simplex.Error.empty()) {
    out.error = simplex.Error;
    out.status = simplex.Status;
    return out;
  }
  const Vec& y = simplex.RowMix;
  const Vec ay = payoffOf(g, y);
  Index support;
  Index undecided;  // the players the simplex's answer leaves open, with its support
  for (std::size_t i = 0; i < g.n; ++i) {
    if (y[i] > 0) {
      support.push_back(i);
      undecided.push_back(i);
    } else if (ay[i] > -kUndecided) {
      undecided.push_back(i);
    }
  }
  std::optional<Attempt> best;
  // When no zero-weight player is left open, y's support is taken as final and only polished.
  if (undecided.size() == support.size()) {
    Attempt a = attempt(g, support, y, stop);
    if (stop.Stopped()) {
      return stoppedOutcome();
    }
    if (verify(g, a, out.certificate)) {
      out.mix = a.polished.mix;
      return out;
    }
    // Kept as the fallback when the interior-point stages do no better.
    best = std::move(a);
  }
  // (2) A strictly complementary equilibrium of the undecided players' subgame, then of the
  // whole game if that is not enough.
  for (int stage = 0; stage < 2; ++stage) {
    Index players;
    if (stage == 0) {
      players = undecided;
    } else {
      for (std::size_t i = 0; i < g.n; ++i) {
        players.push_back(i);
      }
      // Stage 0 already solved the whole game when every player was undecided.
      if (players == undecided) {
        break;
      }
    }
    const std::optional<Complementary> c = interiorPoint(g, players, stop);
    if (stop.Stopped()) {
      return stoppedOutcome();
    }
    if (!c) {
      // A failed interior-point run does not end the search; stage 1 may still succeed.
      continue;
    }
    Index found;
    Vec witness(g.n, 0.0);
    // c->x and inSupport are indexed by position in players, which is ascending, so found comes
    // out sorted, as the binary searches and polish need.
    for (std::size_t a = 0; a < players.size(); ++a) {
      if (c->inSupport[a]) {
        found.push_back(players[a]);
        witness[players[a]] = c->x[a];
      }
    }
    // The witness: halfway to y, which holds the players outside the subgame off strictly
    // (the subgame's equilibrium alone need not); closer to y while it does not.
    if (stage == 0) {
      Vec mixed(g.n);
      double t = 0.5;
      // t starts at 0.5 and halves up to 40 times; if no mixture holds the outsiders strictly
      // negative, the last one (t near 2^-40) is kept.
      for (int halving = 0; halving < 40; ++halving, t *= 0.5) {
        for (std::size_t i = 0; i < g.n; ++i) {
          mixed[i] = (1 - t) * y[i] + t * witness[i];
        }
        const Vec am = payoffOf(g, mixed);
        bool holds = true;
        for (std::size_t i = 0; i < g.n; ++i) {
          if (!std::binary_search(undecided.begin(), undecided.end(), i)) {
            holds = holds && am[i] < 0;
          }
        }
        if (holds) {
          break;
        }
      }
      for (std::size_t i = 0; i < g.n; ++i) {
        if (!std::binary_search(found.begin(), found.end(), i)) {
          // After this the witness's nonzeros are exactly found, the support witnessChecks
          // measures it against.
          mixed[i] = 0;  // y's support lies within the largest support
        }
      }
      witness = std::move(mixed);
    }
    Attempt a = attempt(g, found, witness, stop);
    if (stop.Stopped()) {
      return stoppedOutcome();
    }
    MaxEntCertificate cert;
    // A local certificate, so a failed attempt overwrites out.certificate only when it becomes the
    // best.
    cert.UsedInteriorPoint = true;
    if (verify(g, a, cert)) {
      out.certificate = cert;
      out.mix = a.polished.mix;
      return out;
    }
    // An earlier attempt keeps priority unless it failed to polish and this one succeeded.
    if (!best || (a.polished.ok && !best->polished.ok)) {
      out.certificate = cert;
      best = std::move(a);
    }
  }
  // Nothing verified: the best answer found, flagged as such; the simplex's when none.
  if (best && best->polished.ok) {
    MaxEntCertificate cert;
    cert.UsedInteriorPoint = true;
    (void)verify(g, *best, cert);
    out.certificate = cert;
    out.mix = best->polished.mix;
    return out;
  }
  // Neither polish succeeded: the raw simplex mixture, with an unverified certificate of its
  // support size.
  out.certificate = MaxEntCertificate{};
  out.certificate.Support = static_cast<std::int64_t>(support.size());
  out.mix = y;
  return out;
}

std::string cellText(std::size_t i, std::size_t j) {
  return "row " + std::to_string(i) + ", column " + std::to_string(j);
}

MaxEntResult solveMaxEnt(std::span<const double> game, std::int64_t n,
                         const ZeroSumStop& stopAsked) {
  MaxEntResult r;
  // Every early return below is an input error.
  r.Status = ZeroSumStatus::InvalidInput;  // until the input is checked
  if (n < 1) {
    r.Error = "empty dimension: the game has " + std::to_string(n) + " players";
    return r;
  }
  const auto size = static_cast<std::size_t>(n);
  // Capping n at 2^31 keeps size * size at most 2^62, so the product cannot wrap before the size
  // comparison.
  if (static_cast<std::uint64_t>(n) > (std::uint64_t{1} << 31) || game.size() != size * size) {
    r.Error = "the game has " + std::to_string(game.size()) + " entries, not " + std::to_string(n) +
              " x " + std::to_string(n);
    return r;
  }
  double largest = 0;
  for (std::size_t i = 0; i < size; ++i) {
    for (std::size_t j = 0; j < size; ++j) {
      const double v = game[i * size + j];
      if (!std::isfinite(v)) {
        r.Error = "the entry at " + cellText(i, j) + " is not a finite number";
        return r;
      }
      // Exact comparison; on the diagonal v == -v holds only for zero, so the diagonal must be
      // exactly 0.
      if (v != -game[j * size + i]) {
        r.Error = "the game is not skew-symmetric: the entry at " + cellText(i, j) +
                  " is not the negative of the one at " + cellText(j, i);
        return r;
      }
      largest = std::max(largest, std::abs(v));
    }
  }
  r.Status = ZeroSumStatus::Solved;
  Stopper stop(stopAsked);
  const auto stopped = [&r] {
    r = MaxEntResult{};
    r.Status = ZeroSumStatus::Stopped;
    r.Error = "stopped by the caller";
    return r;
  };
  Scaled g;
  g.n = size;
  g.a.assign(game.begin(), game.end());
  // Uses the unscaled game, so Payoff and Gap are in the caller's units. Subtracting -mix[i] times
  // row i adds it, so column ends as Mixᵀ A.
  const auto finish = [&](const Vec& mix) {
    r.Mix = mix;
    r.Payoff.assign(size, 0.0);
    Vec column(size, 0.0);
    for (std::size_t i = 0; i < size; ++i) {
      r.Payoff[i] = dot(&game[i * size], mix.data(), size);
      subtractMultiple(column.data(), &game[i * size], -mix[i], size);
    }
    r.Gap = *std::max_element(r.Payoff.begin(), r.Payoff.end()) -
            *std::min_element(column.begin(), column.end());
    // Clamped because rounding can make the gap slightly negative.
    r.Gap = std::max(0.0, r.Gap);
    r.Entropy = 0;
    for (const double w : mix) {
      if (w > 0) {
        // Zero weights are skipped, taking 0 log 0 as 0.
        r.Entropy -= w * std::log(w);
      }
    }
  };
  if (largest == 0) {
    // Every mixture is an equilibrium: the uniform one has the most entropy.
    r.Certificate.Support = n;
    r.Certificate.Verified = true;
    finish(Vec(size, 1.0 / static_cast<double>(size)));
    return r;
  }
  int exponent = 0;
  (void)std::frexp(largest, &exponent);
  g.factor = std::ldexp(1.0, exponent);
  for (double& v : g.a) {
    v = std::ldexp(v, -exponent);
  }

  // The game of the classes of exact copies (see the proof above SolveMaxEntNash's
  // contract), solved and split equally within each class.
  const PlayerClasses classes = ExactCopies(g.a.data(), size);
  Outcome o;
  // No two rows are equal, so each class is a single player and the game is solved as it stands.
  if (classes.First.size() == size) {
    o = solveScaled(g, stopAsked, stop);
  } else {
    const std::size_t m = classes.First.size();
    Scaled reduced;
    reduced.n = m;
    reduced.factor = g.factor;
    reduced.a.resize(m * m);
    reduced.logCount.resize(m);
    for (std::size_t c = 0; c < m; ++c) {
      for (std::size_t d = 0; d < m; ++d) {
        // The game of classes uses one representative row and column per class.
        reduced.a[c * m + d] = g.a[classes.First[c] * size + classes.First[d]];
      }
      // log k_c, the term by which F weighs a class by its number of copies.
      reduced.logCount[c] = std::log(static_cast<double>(classes.Count[c]));
    }
    o = solveScaled(reduced, stopAsked, stop);
    // An error leaves the mix empty, and then there is nothing to expand.
    if (o.mix.size() == m) {
      Vec mix(size);
      for (std::size_t i = 0; i < size; ++i) {
        const std::size_t c = classes.ClassOf[i];
        // A class weight of 0.6 over 3 copies gives each copy 0.2.
        mix[i] = o.mix[c] / static_cast<double>(classes.Count[c]);
      }
      o.mix = std::move(mix);
      std::int64_t support = 0;
      for (const double w : o.mix) {
        // The solve counted classes; the certificate counts players.
        support += w > 0 ? 1 : 0;
      }
      o.certificate.Support = support;
    }
  }
  // A stop is checked before an error so that a stopped solve always reports Stopped.
  if (o.status == ZeroSumStatus::Stopped) {
    return stopped();
  }
  if (!o.error.empty()) {
    r.Error = o.error;
    r.Status = o.status;
    return r;
  }
  r.Certificate = o.certificate;
  finish(o.mix);
  return r;
}

}  // namespace

MaxEntResult SolveMaxEntNash(std::span<const double> game, std::int64_t n,
                             const ZeroSumStop& stop) {
  try {
    return solveMaxEnt(game, n, stop);
  } catch (const std::bad_alloc&) {
    MaxEntResult r;
    r.Status = ZeroSumStatus::OutOfMemory;
    r.Error = "not enough memory for the working copies of the " + std::to_string(n) + " x " +
              std::to_string(n) + " game";
    return r;
  }
}

}  // namespace league
