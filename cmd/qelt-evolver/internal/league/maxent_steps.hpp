// The steps of the maximum-entropy solve (SolveMaxEntNash), private to the component: the
// interior-point search for the largest support and the Newton polish on the equilibria of
// a support, with the types they share with the solve's driver in maxent.cpp.
#pragma once

#include <cmath>
#include <cstddef>
#include <optional>
#include <vector>

#include "league/zero_sum.hpp"

namespace league::maxent_steps {

using Vec = std::vector<double>;
using Index = std::vector<std::size_t>;

// Tolerances in the units of the scaled game (max |A| in [0.5, 1)).
constexpr double kUndecided = 1e-9;   // a slack below this may still be 0 in another equilibrium
constexpr double kDependent = 1e-9;   // a constraint row this close to the others' span is implied
constexpr double kFeasible = 1e-12;   // the largest (A x)_i a verified answer may have
constexpr double kStationary = 1e-9;  // the largest deviation from the optimality condition
constexpr double kNegativeMultiplier = 1e-12;

// The caller's stop callback, asked between steps (each column of a factorisation, each
// iteration); once it has said stop every later ask says so without calling it again, so
// that each phase unwinds as if it had failed and SolveMaxEntNash reports Stopped.
class Stopper {
 public:
  explicit Stopper(const ZeroSumStop& ask) : ask_(ask) {}
  [[nodiscard]] bool operator()() {
    if (!stopped_ && ask_) {
      stopped_ = ask_();
    }
    return stopped_;
  }
  [[nodiscard]] bool Stopped() const { return stopped_; }

 private:
  const ZeroSumStop& ask_;
  bool stopped_ = false;
};

// The game scaled by a power of two: a[i * n + j]; when the players are classes of copies,
// logCount[i] = log(size of class i) (empty when every class is one player), and the entropy
// maximised is that of the mixture over the copies: -sum x_i log(x_i / count_i).
struct Scaled {
  std::size_t n = 0;
  Vec a;
  Vec logCount;
  double factor = 1;  // the original is a * factor
  [[nodiscard]] const double* row(std::size_t i) const { return a.data() + i * n; }
  // The objective's gradient at weight w of player i: -log(w / count_i).
  [[nodiscard]] double gradient(std::size_t i, double w) const {
    return logCount.empty() ? -std::log(w) : logCount[i] - std::log(w);
  }
};

// (A x)_i for every row i, x over all players.
[[nodiscard]] Vec payoffOf(const Scaled& g, const Vec& x);

// A strictly complementary equilibrium of the subgame on `players`: Mehrotra's
// predictor-corrector on the homogeneous self-dual embedding of the monotone complementarity
// problem x >= 0, s = M x >= 0 with M = -A (skew-symmetric), whose central path from the
// all-ones point leads to the analytic centre of the solutions, where x_i + s_i > 0 for every
// player. Returns the normalised x (over `players`) and which players have x_i > s_i there;
// nothing when a factorisation fails or `stop` stops it.
struct Complementary {
  Vec x;
  std::vector<bool> inSupport;
};
[[nodiscard]] std::optional<Complementary> interiorPoint(const Scaled& g, const Index& players,
                                                         Stopper& stop);

// The maximum-entropy equilibrium with support `support`, from a start `x0` (over all
// players, positive on the support), with the constraints of every other player kept by an
// active set: `mix` (over all players), the stationarity residual and the smallest multiplier
// of a binding outsider; ok false when a step failed or `stop` stopped it.
struct Polished {
  Vec mix;
  double stationarity = 0;
  double minMultiplier = 0;
  bool ok = false;
};
[[nodiscard]] Polished polish(const Scaled& g, const Index& support, const Vec& x0, Stopper& stop);

}  // namespace league::maxent_steps
