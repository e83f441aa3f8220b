// The maximum-entropy Nash equilibrium of symmetric zero-sum games: known answers, copies,
// games with many equilibria, and the first-order optimality condition checked here against
// other equilibria found by the simplex solver.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "league/copies.hpp"
#include "league/maxent.hpp"
#include "league/payoff_table.hpp"
#include "league/zero_sum.hpp"
#include "prng/generator.hpp"

namespace league {
namespace {

using ::testing::HasSubstr;

struct Sym {
  std::int64_t n = 0;
  std::vector<double> a;
  double& at(std::int64_t i, std::int64_t j) { return a[static_cast<std::size_t>(i * n + j)]; }
  [[nodiscard]] double get(std::int64_t i, std::int64_t j) const {
    return a[static_cast<std::size_t>(i * n + j)];
  }
};

Sym Zeros(std::int64_t n) { return {n, std::vector<double>(static_cast<std::size_t>(n * n), 0.0)}; }

void Set(Sym& g, std::int64_t i, std::int64_t j, double v) {
  g.at(i, j) = v;
  g.at(j, i) = -v;
}

double Uniform(prng::Generator& rng) { return static_cast<double>(rng.Next() >> 11U) * 0x1p-53; }

// A population game: 2 r - 1 for rates r, in steps of 1 / levels when levels > 0, and a
// fraction `unplayed` of the pairs left at 0.
Sym Population(std::int64_t n, int levels, double unplayed, std::uint64_t seed) {
  prng::Generator rng(seed);
  Sym g = Zeros(n);
  for (std::int64_t i = 0; i < n; ++i) {
    for (std::int64_t j = i + 1; j < n; ++j) {
      if (Uniform(rng) < unplayed) {
        continue;
      }
      double r = Uniform(rng);
      if (levels > 0) {
        r = std::round(r * levels) / levels;
      }
      Set(g, i, j, 2 * r - 1);
    }
  }
  return g;
}

// Rock-paper-scissors, hand h of player i given by `hands`.
Sym Hands(const std::vector<int>& hands) {
  const auto n = static_cast<std::int64_t>(hands.size());
  Sym g = Zeros(n);
  for (std::int64_t i = 0; i < n; ++i) {
    for (std::int64_t j = 0; j < n; ++j) {
      const int d =
          ((hands[static_cast<std::size_t>(i)] - hands[static_cast<std::size_t>(j)]) % 3 + 3) % 3;
      g.at(i, j) = d == 0 ? 0.0 : (d == 1 ? 1.0 : -1.0);
    }
  }
  return g;
}

// The game with its players in the order `perm` (new player k is old perm[k]).
Sym Permuted(const Sym& g, const std::vector<std::int64_t>& perm) {
  Sym p = Zeros(g.n);
  for (std::int64_t i = 0; i < g.n; ++i) {
    for (std::int64_t j = 0; j < g.n; ++j) {
      p.at(i, j) = g.get(perm[static_cast<std::size_t>(i)], perm[static_cast<std::size_t>(j)]);
    }
  }
  return p;
}

// Other equilibria of the game: the simplex's vertex for the game in several orders of its
// players, mapped back.
std::vector<std::vector<double>> OtherEquilibria(const Sym& g, int orders) {
  std::vector<std::vector<double>> found;
  prng::Generator rng(static_cast<std::uint64_t>(g.n) * 7919U);
  for (int k = 0; k < orders; ++k) {
    std::vector<std::int64_t> perm(static_cast<std::size_t>(g.n));
    for (std::int64_t i = 0; i < g.n; ++i) {
      perm[static_cast<std::size_t>(i)] = i;
    }
    if (k > 0) {
      for (std::size_t i = perm.size(); i > 1; --i) {
        std::swap(perm[i - 1], perm[static_cast<std::size_t>(rng.Below(i))]);
      }
    }
    const Sym p = Permuted(g, perm);
    const ZeroSumResult z = SolveZeroSum(p.a, p.n, p.n);
    std::vector<double> y(static_cast<std::size_t>(g.n));
    for (std::size_t i = 0; i < perm.size(); ++i) {
      y[static_cast<std::size_t>(perm[i])] = z.RowMix[i];
    }
    found.push_back(std::move(y));
  }
  return found;
}

// An equilibrium of maximum entropy, checked from outside the solver: x is a distribution
// with A x <= 1e-12 (long double), and for every other equilibrium y the first-order
// condition of max H over the convex set holds: y's support lies within x's, and
// sum_i -log(x_i) (y_i - x_i) <= 1e-9 (the entropy cannot rise towards y).
void ExpectMaxEnt(const Sym& g, const MaxEntResult& r, const std::string& label, int orders = 6) {
  SCOPED_TRACE(label);
  ASSERT_EQ(r.Error, "");
  ASSERT_EQ(r.Mix.size(), static_cast<std::size_t>(g.n));
  EXPECT_TRUE(r.Certificate.Verified);
  long double sum = 0;
  for (const double w : r.Mix) {
    EXPECT_GE(w, 0.0);
    sum += w;
  }
  EXPECT_NEAR(static_cast<double>(sum), 1.0, 1e-14);
  double scale = 0;
  for (const double v : g.a) {
    scale = std::max(scale, std::abs(v));
  }
  for (std::int64_t i = 0; i < g.n; ++i) {
    long double s = 0;
    for (std::int64_t j = 0; j < g.n; ++j) {
      s += static_cast<long double>(g.get(i, j)) * r.Mix[static_cast<std::size_t>(j)];
    }
    EXPECT_LE(static_cast<double>(s), 1e-12 * scale) << "player " << i;
    EXPECT_NEAR(r.Payoff[static_cast<std::size_t>(i)], static_cast<double>(s), 1e-13 * scale);
  }
  for (const std::vector<double>& y : OtherEquilibria(g, orders)) {
    long double derivative = 0;
    for (std::size_t i = 0; i < y.size(); ++i) {
      if (y[i] > 1e-12) {
        ASSERT_GT(r.Mix[i], 0.0) << "player " << i << " is in an equilibrium but not the mix";
      }
      if (r.Mix[i] > 0) {
        derivative += -std::log(static_cast<long double>(r.Mix[i])) * (y[i] - r.Mix[i]);
      }
    }
    EXPECT_LE(static_cast<double>(derivative), 1e-9);
  }
}

TEST(MaxEnt, KnownAnswers) {
  const double third = 1.0 / 3.0;
  struct Case {
    const char* name;
    Sym game;
    std::vector<double> mix;
  };
  Sym loser = Hands({0, 1, 2, 0});
  for (std::int64_t k = 0; k < 3; ++k) {
    Set(loser, 3, k, -0.5);  // a fourth who loses to all
  }
  Sym champion = Zeros(4);
  for (std::int64_t k = 0; k < 3; ++k) {
    Set(champion, 3, k, 0.25);
  }
  // Four players who are even with each other and beat a fifth: every mix of the four is an
  // equilibrium; the uniform one has the most entropy.
  Sym even = Zeros(5);
  for (std::int64_t k = 0; k < 4; ++k) {
    Set(even, k, 4, 0.5);
  }
  // Two rock-paper-scissors cycles that do not meet: every mix of the two uniform ones.
  Sym twoCycles = Zeros(6);
  for (std::int64_t k = 0; k < 3; ++k) {
    Set(twoCycles, k, (k + 1) % 3, 1);
    Set(twoCycles, 3 + k, 3 + (k + 1) % 3, 1);
  }
  const std::vector<Case> cases{
      {"one player", Zeros(1), {1}},
      {"rock-paper-scissors", Hands({0, 1, 2}), {third, third, third}},
      {"a loser beside the cycle", loser, {third, third, third, 0}},
      {"a champion", champion, {0, 0, 0, 1}},
      {"no games at all", Zeros(4), {0.25, 0.25, 0.25, 0.25}},
      {"four even players", even, {0.25, 0.25, 0.25, 0.25, 0}},
      {"two cycles apart", twoCycles, std::vector<double>(6, 1.0 / 6)},
  };
  for (const Case& c : cases) {
    const MaxEntResult r = SolveMaxEntNash(c.game.a, c.game.n);
    ExpectMaxEnt(c.game, r, c.name);
    ASSERT_EQ(r.Mix.size(), c.mix.size()) << c.name;
    for (std::size_t i = 0; i < c.mix.size(); ++i) {
      EXPECT_NEAR(r.Mix[i], c.mix[i], 1e-14) << c.name << " " << i;
      if (c.mix[i] == 0) {
        EXPECT_EQ(r.Mix[i], 0.0) << c.name << " " << i;
      }
    }
  }
}

TEST(MaxEnt, CopiesShareTheOriginalsWeight) {
  // Rock copied k times: the rocks share rock's third, paper and scissors keep theirs, in
  // any order of the players.
  for (int k = 1; k <= 5; ++k) {
    std::vector<int> hands{0, 1, 2};
    for (int c = 0; c < k; ++c) {
      hands.push_back(0);
    }
    std::rotate(hands.begin(), hands.begin() + k % 3, hands.end());
    const Sym g = Hands(hands);
    const MaxEntResult r = SolveMaxEntNash(g.a, g.n);
    ExpectMaxEnt(g, r, "rock copied " + std::to_string(k) + " times");
    for (std::size_t i = 0; i < hands.size(); ++i) {
      const double want = hands[i] == 0 ? 1.0 / (3.0 * (k + 1)) : 1.0 / 3.0;
      EXPECT_NEAR(r.Mix[i], want, 1e-13) << "k " << k << " player " << i;
    }
  }
  // A random league, then one of its mixture's players copied three times.
  const Sym base = Population(24, 0, 0.0, 5);
  const MaxEntResult first = SolveMaxEntNash(base.a, base.n);
  ExpectMaxEnt(base, first, "base");
  const auto copied = static_cast<std::int64_t>(
      std::max_element(first.Mix.begin(), first.Mix.end()) - first.Mix.begin());
  Sym g = Zeros(base.n + 3);
  const auto origin = [&](std::int64_t i) { return i < base.n ? i : copied; };
  for (std::int64_t i = 0; i < g.n; ++i) {
    for (std::int64_t j = 0; j < g.n; ++j) {
      g.at(i, j) = base.get(origin(i), origin(j));
    }
  }
  const MaxEntResult r = SolveMaxEntNash(g.a, g.n);
  ExpectMaxEnt(g, r, "copies in a random league");
  for (std::int64_t i = 0; i < g.n; ++i) {
    const double want = origin(i) == copied ? first.Mix[static_cast<std::size_t>(copied)] / 4
                                            : first.Mix[static_cast<std::size_t>(i)];
    EXPECT_NEAR(r.Mix[static_cast<std::size_t>(i)], want, 1e-12) << i;
  }
}

// The game of `bots` with bot b played by the players whose entry of `botOf` is b: copies
// draw with each other (0) and meet everyone else as their bot does.
Sym WithCopies(const Sym& bots, const std::vector<std::int64_t>& botOf) {
  Sym g = Zeros(static_cast<std::int64_t>(botOf.size()));
  for (std::int64_t i = 0; i < g.n; ++i) {
    for (std::int64_t j = 0; j < g.n; ++j) {
      g.at(i, j) = bots.get(botOf[static_cast<std::size_t>(i)], botOf[static_cast<std::size_t>(j)]);
    }
  }
  return g;
}

TEST(MaxEnt, ExactCopiesAreClassesOfEqualRows) {
  // Bots 0..4 as players 3 1 0 3 4 0 2 0: classes in the order of their first player.
  Sym bots = Population(5, 0, 0.0, 11);
  const std::vector<std::int64_t> botOf{3, 1, 0, 3, 4, 0, 2, 0};
  Sym g = WithCopies(bots, botOf);
  g.at(0, 3) = -0.0;  // a draw written as -0 is still a draw
  PlayerClasses c = ExactCopies(g.a.data(), static_cast<std::size_t>(g.n));
  EXPECT_EQ(c.ClassOf, (std::vector<std::size_t>{0, 1, 2, 0, 3, 2, 4, 2}));
  EXPECT_EQ(c.First, (std::vector<std::size_t>{0, 1, 2, 4, 6}));
  EXPECT_EQ(c.Count, (std::vector<std::size_t>{2, 1, 3, 1, 1}));
  // One entry apart (a pair that differs by one ulp against one opponent) is not a copy.
  Set(g, 5, 1, std::nextafter(g.get(5, 1), 2.0));
  c = ExactCopies(g.a.data(), static_cast<std::size_t>(g.n));
  EXPECT_EQ(c.ClassOf, (std::vector<std::size_t>{0, 1, 2, 0, 3, 4, 5, 2}));
  EXPECT_EQ(c.Count, (std::vector<std::size_t>{2, 1, 2, 1, 1, 1}));
  // Every player alike: one class.
  c = ExactCopies(Zeros(4).a.data(), 4);
  EXPECT_EQ(c.ClassOf, (std::vector<std::size_t>{0, 0, 0, 0}));
}

// Where the equilibrium is not unique, copies change the other players' weights: the entropy
// counts every copy, so a class's weight grows with its number of copies.
TEST(MaxEnt, CopiesWhereTheEquilibriumIsNotUnique) {
  // Two bots who draw and both beat a third: [1/2, 1/2, 0]; the second copied once gives
  // the three copies 1/3 each, copied twice 1/4 each.
  Sym drawers = Zeros(3);
  Set(drawers, 0, 2, 0.5);
  Set(drawers, 1, 2, 0.5);
  struct Case {
    std::vector<std::int64_t> botOf;
    std::vector<double> mix;
  };
  const std::vector<Case> cases{
      {{0, 1, 2}, {0.5, 0.5, 0}},
      {{0, 1, 1, 2}, {1.0 / 3, 1.0 / 3, 1.0 / 3, 0}},
      {{1, 2, 0, 1, 1}, {0.25, 0, 0.25, 0.25, 0.25}},
  };
  for (const Case& c : cases) {
    const Sym g = WithCopies(drawers, c.botOf);
    const MaxEntResult r = SolveMaxEntNash(g.a, g.n);
    ExpectMaxEnt(g, r, "drawers " + std::to_string(g.n));
    for (std::size_t i = 0; i < c.mix.size(); ++i) {
      EXPECT_NEAR(r.Mix[i], c.mix[i], 1e-15) << g.n << " " << i;
    }
  }
  // Two cycles apart, the first of them with each player copied twice: every mix of the
  // cycles' uniform mixes is an equilibrium, and the one of most entropy gives each of the
  // 12 players 1/12 (the first cycle 9/12 in all), not 1/6 a class.
  Sym twoCycles = Zeros(6);
  for (std::int64_t k = 0; k < 3; ++k) {
    Set(twoCycles, k, (k + 1) % 3, 1);
    Set(twoCycles, 3 + k, 3 + (k + 1) % 3, 1);
  }
  const Sym g = WithCopies(twoCycles, {0, 3, 1, 4, 2, 5, 0, 1, 2, 0, 1, 2});
  const MaxEntResult r = SolveMaxEntNash(g.a, g.n);
  ExpectMaxEnt(g, r, "two cycles, one copied");
  for (const double w : r.Mix) {
    EXPECT_NEAR(w, 1.0 / 12, 1e-15);
  }
  EXPECT_EQ(r.Certificate.Support, 12);
}

// Leagues of bots each played by several players (interleaved), degenerate ones included:
// the answer is verified, checked from outside, and every copy of a bot has the same weight
// bit for bit, 1/k of what the class game's maximum gives the bot.
TEST(MaxEnt, LeaguesOfCopiedBots) {
  struct Case {
    std::int64_t bots;
    std::int64_t copies;
    int levels;
    double unplayed;
  };
  const std::vector<Case> cases{{10, 2, 0, 0.0}, {30, 2, 4, 0.0},  {25, 3, 0, 0.5},
                                {40, 2, 1, 0.8}, {60, 2, 10, 0.0}, {20, 5, 2, 0.3}};
  std::uint64_t seed = 300;
  for (const Case& c : cases) {
    const Sym bots = Population(c.bots, c.levels, c.unplayed, seed++);
    std::vector<std::int64_t> botOf;
    for (std::int64_t k = 0; k < c.copies; ++k) {
      for (std::int64_t b = 0; b < c.bots; ++b) {
        botOf.push_back((b * 7 + k) % c.bots);
      }
    }
    const Sym g = WithCopies(bots, botOf);
    const std::string label = std::to_string(c.bots) + " bots x " + std::to_string(c.copies);
    const MaxEntResult r = SolveMaxEntNash(g.a, g.n);
    ExpectMaxEnt(g, r, label, 3);
    std::vector<double> first(static_cast<std::size_t>(c.bots), -1);
    std::int64_t support = 0;
    for (std::size_t i = 0; i < botOf.size(); ++i) {
      double& w = first[static_cast<std::size_t>(botOf[i])];
      if (w < 0) {
        w = r.Mix[i];
      }
      EXPECT_EQ(std::bit_cast<std::uint64_t>(r.Mix[i]), std::bit_cast<std::uint64_t>(w))
          << label << " player " << i;
      support += r.Mix[i] > 0 ? 1 : 0;
    }
    EXPECT_EQ(r.Certificate.Support, support) << label;
  }
}

TEST(MaxEnt, RandomAndDegenerateLeagues) {
  struct Case {
    std::int64_t n;
    int levels;
    double unplayed;
  };
  // Dense leagues (a unique equilibrium), rates of few levels (ties everywhere), sparse
  // leagues (many pairs unplayed, so many equilibria), and both.
  const std::vector<Case> cases{{2, 0, 0.0},  {7, 0, 0.0},  {40, 0, 0.0}, {120, 0, 0.0},
                                {12, 2, 0.0}, {30, 4, 0.0}, {60, 1, 0.0}, {15, 0, 0.6},
                                {40, 0, 0.9}, {25, 2, 0.5}, {50, 1, 0.8}, {80, 4, 0.95}};
  std::uint64_t seed = 100;
  for (const Case& c : cases) {
    const Sym g = Population(c.n, c.levels, c.unplayed, seed++);
    ExpectMaxEnt(g, SolveMaxEntNash(g.a, g.n),
                 "n " + std::to_string(c.n) + " levels " + std::to_string(c.levels) + " unplayed " +
                     std::to_string(c.unplayed));
  }
}

// Leagues where the simplex's vertex gives a player a weight of about 1e-18 that rounding
// left (the player is in no equilibrium): taken for a member of the support, the polish
// converged to a point of lower entropy that passed every other check.
TEST(MaxEnt, AWeightLeftByRoundingIsNotASupportMember) {
  struct Case {
    std::int64_t n;
    int levels;
    double unplayed;
    std::uint64_t seed;
  };
  for (const Case& c : {Case{30, 10, 0.7, 58}, Case{30, 2, 0.5, 148}}) {
    const Sym g = Population(c.n, c.levels, c.unplayed, c.seed);
    const MaxEntResult r = SolveMaxEntNash(g.a, g.n);
    ExpectMaxEnt(g, r, "seed " + std::to_string(c.seed));
    EXPECT_GT(r.Certificate.InclusionMargin, 1000 * r.Certificate.ExclusionResidual);
    for (const double w : r.Mix) {
      EXPECT_TRUE(w == 0 || w > 1e-9) << "seed " << c.seed << ": a weight of " << w;
    }
  }
}

// Two rock-paper-scissors cycles that do not meet (every mix alpha u1 + (1 - alpha) u2 of
// their uniform mixes is an equilibrium), and outsiders who beat the first cycle by a and
// lose to the second by b: each caps alpha at b / (a + b) without ever being in an
// equilibrium, so the maximum-entropy mix sits on the tightest cap, not at alpha = 1/2.
Sym Capped(const std::vector<std::pair<double, double>>& outsiders) {
  Sym g = Zeros(6 + static_cast<std::int64_t>(outsiders.size()));
  for (std::int64_t k = 0; k < 3; ++k) {
    Set(g, k, (k + 1) % 3, 1);
    Set(g, 3 + k, 3 + (k + 1) % 3, 1);
  }
  for (std::size_t o = 0; o < outsiders.size(); ++o) {
    const auto j = static_cast<std::int64_t>(6 + o);
    for (std::int64_t k = 0; k < 3; ++k) {
      Set(g, j, k, outsiders[o].first);
      Set(g, j, 3 + k, -outsiders[o].second);
    }
  }
  return g;
}

TEST(MaxEnt, OutsidersWhoseConstraintsBind) {
  struct Case {
    std::vector<std::pair<double, double>> outsiders;
    double alpha;  // the first cycle's share
  };
  const std::vector<Case> cases{
      {{{1.0, 0.5}}, 1.0 / 3},                       // one cap, binding
      {{{0.5, 1.0}}, 0.5},                           // a cap above 1/2: slack
      {{{0.2, 0.1}, {1.0, 0.25}}, 0.2},              // the second cap is the tighter
      {{{1.0, 0.25}, {0.2, 0.1}, {0.9, 0.9}}, 0.2},  // the first, in another order
      {{{0.3, 0.2}, {0.6, 0.4}, {0.1, 0.9}}, 0.4},   // two equal caps
  };
  for (const Case& c : cases) {
    const Sym g = Capped(c.outsiders);
    const MaxEntResult r = SolveMaxEntNash(g.a, g.n);
    ExpectMaxEnt(g, r, "cap " + std::to_string(c.alpha));
    for (std::int64_t k = 0; k < 6; ++k) {
      EXPECT_NEAR(r.Mix[static_cast<std::size_t>(k)], (k < 3 ? c.alpha : 1 - c.alpha) / 3, 1e-13)
          << "cap " << c.alpha << " player " << k;
    }
    for (std::size_t o = 0; o < c.outsiders.size(); ++o) {
      EXPECT_EQ(r.Mix[6 + o], 0.0);
    }
  }
  // Random caps on a random pair of cycles: the first-order condition decides.
  prng::Generator rng(44);
  for (int k = 0; k < 30; ++k) {
    std::vector<std::pair<double, double>> outsiders(1 + rng.Below(5));
    for (auto& [a, b] : outsiders) {
      a = 0.05 + Uniform(rng);
      b = 0.05 + Uniform(rng);
    }
    const Sym g = Capped(outsiders);
    ExpectMaxEnt(g, SolveMaxEntNash(g.a, g.n), "random caps " + std::to_string(k));
  }
}

// Three cycles that do not meet, and outsiders with a random edge over each: their caps cut
// the two-dimensional set of the cycles' shares, so that the optimum's binding set is found
// by adding and dropping constraints.
TEST(MaxEnt, OutsidersCuttingThreeCycles) {
  prng::Generator rng(45);
  for (int k = 0; k < 60; ++k) {
    const std::int64_t outsiders = 1 + static_cast<std::int64_t>(rng.Below(6));
    Sym g = Zeros(9 + outsiders);
    for (std::int64_t c = 0; c < 3; ++c) {
      for (std::int64_t m = 0; m < 3; ++m) {
        Set(g, 3 * c + m, 3 * c + (m + 1) % 3, 1);
      }
    }
    for (std::int64_t o = 0; o < outsiders; ++o) {
      for (std::int64_t c = 0; c < 3; ++c) {
        const double edge = 2 * Uniform(rng) - 1;
        for (std::int64_t m = 0; m < 3; ++m) {
          Set(g, 9 + o, 3 * c + m, edge);
        }
      }
    }
    ExpectMaxEnt(g, SolveMaxEntNash(g.a, g.n), "three cycles " + std::to_string(k));
  }
}

// A sparse league of eight (a seeded population game, a fifth of the pairs unplayed) whose
// optimum the polish reaches only by letting go of a constraint that bound on the way: the
// answer is the maximum-entropy equilibrium on players 1, 2 and 5, not the lower-entropy one
// (about 0.69) left when the constraint is kept.
TEST(MaxEnt, AConstraintThatBindsOnTheWayIsLetGo) {
  const Sym g{8,
              {0x0p+0,
               -0x1.ff88d23e6795cp-1,
               0x1.fedbfeee0331ap-1,
               -0x1.c219c9a76af58p-3,
               0x0p+0,
               0x0p+0,
               0x1.3b93992f738fcp-2,
               0x1.72c21bf374d74p-1,
               0x1.ff88d23e6795cp-1,
               0x0p+0,
               0x0p+0,
               0x1.1c581e80d779cp-1,
               -0x1.f0e257d95bccp-6,
               0x0p+0,
               0x1.a94a6b3e23eecp-1,
               0x1.c5797cfd94ea8p-1,
               -0x1.fedbfeee0331ap-1,
               0x0p+0,
               0x0p+0,
               0x0p+0,
               0x1.1400489c031fap-1,
               0x0p+0,
               0x0p+0,
               -0x1.724897a0527p-5,
               0x1.c219c9a76af58p-3,
               -0x1.1c581e80d779cp-1,
               0x0p+0,
               0x0p+0,
               -0x1.d350a6298b228p-2,
               0x1.67c9256906922p-1,
               -0x1.80d55867b57d8p-2,
               -0x1.7ea8f9dba585p-1,
               0x0p+0,
               0x1.f0e257d95bccp-6,
               -0x1.1400489c031fap-1,
               0x1.d350a6298b228p-2,
               0x0p+0,
               0x0p+0,
               0x0p+0,
               0x1.20218d6293fe2p-1,
               0x0p+0,
               0x0p+0,
               0x0p+0,
               -0x1.67c9256906922p-1,
               0x0p+0,
               0x0p+0,
               0x1.ce68362932a5p-1,
               0x0p+0,
               -0x1.3b93992f738fcp-2,
               -0x1.a94a6b3e23eecp-1,
               0x0p+0,
               0x1.80d55867b57d8p-2,
               0x0p+0,
               -0x1.ce68362932a5p-1,
               0x0p+0,
               0x1.92ec4e52c26dp-4,
               -0x1.72c21bf374d74p-1,
               -0x1.c5797cfd94ea8p-1,
               0x1.724897a0527p-5,
               0x1.7ea8f9dba585p-1,
               -0x1.20218d6293fe2p-1,
               0x0p+0,
               -0x1.92ec4e52c26dp-4,
               0x0p+0}};
  const MaxEntResult r = SolveMaxEntNash(g.a, g.n);
  ExpectMaxEnt(g, r, "eight players");
  EXPECT_NEAR(r.Entropy, 1.0940345444691144, 1e-12);
  for (const std::size_t i : {0U, 3U, 4U, 6U, 7U}) {
    EXPECT_EQ(r.Mix[i], 0.0) << i;
  }
}

TEST(MaxEnt, DeterministicAndScaleFree) {
  const Sym g = Population(50, 3, 0.3, 9);
  const MaxEntResult a = SolveMaxEntNash(g.a, g.n);
  const MaxEntResult b = SolveMaxEntNash(g.a, g.n);
  EXPECT_EQ(a.Mix, b.Mix);
  Sym scaled = g;
  for (double& v : scaled.a) {
    v *= 0x1p-40;
  }
  const MaxEntResult c = SolveMaxEntNash(scaled.a, scaled.n);
  EXPECT_EQ(c.Mix, a.Mix);
  EXPECT_EQ(c.Gap, std::ldexp(a.Gap, -40));
  // Another order of the players: the same mixture, to rounding.
  std::vector<std::int64_t> reversed(static_cast<std::size_t>(g.n));
  for (std::int64_t i = 0; i < g.n; ++i) {
    reversed[static_cast<std::size_t>(i)] = g.n - 1 - i;
  }
  const MaxEntResult d = SolveMaxEntNash(Permuted(g, reversed).a, g.n);
  for (std::int64_t i = 0; i < g.n; ++i) {
    EXPECT_NEAR(d.Mix[static_cast<std::size_t>(g.n - 1 - i)], a.Mix[static_cast<std::size_t>(i)],
                1e-12);
  }
}

TEST(MaxEnt, Errors) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::vector<double> a;
    std::int64_t n;
    const char* text;
  };
  const std::vector<Case> cases{
      {{}, 0, "empty dimension"},
      {{0, 1, -1, 0}, 3, "4 entries, not 3 x 3"},
      {{0, 1, 1, 0}, 2, "not skew-symmetric: the entry at row 0, column 1"},
      {{1, 0, 0, 0}, 2, "row 0, column 0"},
      {{0, nan, nan, 0}, 2, "row 0, column 1 is not a finite number"},
  };
  for (const Case& c : cases) {
    const MaxEntResult r = SolveMaxEntNash(c.a, c.n);
    EXPECT_THAT(r.Error, HasSubstr(c.text));
    EXPECT_TRUE(r.Mix.empty());
    EXPECT_EQ(r.Status, ZeroSumStatus::InvalidInput);
  }
}

// The stop is asked after the simplex too, in each later phase, and a stop asked for at any
// of its calls ends the solve as Stopped with nothing else; a stop that never fires changes
// nothing. Games whose support the simplex settles and games that need the interior point.
TEST(MaxEnt, AStopAtAnyOfItsCallsEndsTheSolve) {
  const Sym games[] = {Population(40, 0, 0, 3), Population(40, 2, 0.5, 4),
                       Population(60, 1, 0.7, 5)};
  bool sawInteriorPoint = false;
  for (const Sym& g : games) {
    const MaxEntResult plain = SolveMaxEntNash(g.a, g.n);
    ASSERT_EQ(plain.Status, ZeroSumStatus::Solved) << plain.Error;
    sawInteriorPoint = sawInteriorPoint || plain.Certificate.UsedInteriorPoint;
    std::int64_t total = 0;
    const MaxEntResult counted = SolveMaxEntNash(g.a, g.n, [&total] {
      ++total;
      return false;
    });
    EXPECT_EQ(counted.Mix, plain.Mix);
    std::int64_t simplexCalls = 0;
    (void)SolveZeroSum(g.a, g.n, g.n, [&simplexCalls] {
      ++simplexCalls;
      return false;
    });
    // The phases after the simplex ask too (once per row or column of each factorisation).
    EXPECT_GT(total, simplexCalls);
    for (const std::int64_t at :
         {std::int64_t{1}, simplexCalls, simplexCalls + 1, (simplexCalls + total) / 2, total}) {
      std::int64_t calls = 0;
      const MaxEntResult r = SolveMaxEntNash(g.a, g.n, [&calls, at] { return ++calls >= at; });
      EXPECT_EQ(r.Status, ZeroSumStatus::Stopped) << "stop at call " << at << " of " << total;
      EXPECT_EQ(calls, at) << "asked again after it said stop";
      EXPECT_TRUE(r.Mix.empty());
      EXPECT_FALSE(r.Error.empty());
    }
  }
  EXPECT_TRUE(sawInteriorPoint);
}

TEST(MaxEnt, MetaNashIsStoppedByEitherMethod) {
  PayoffTable t(30);
  prng::Generator rng(9);
  for (std::int64_t i = 0; i < 30; ++i) {
    for (std::int64_t j = i + 1; j < 30; ++j) {
      ASSERT_EQ(t.Record(i, j, static_cast<std::int64_t>(rng.Next() % 5),
                         static_cast<std::int64_t>(rng.Next() % 5))
                    .Code,
                TableError::None);
    }
  }
  for (const NashMethod method : {NashMethod::MaxEntropy, NashMethod::Any}) {
    const MetaNashResult r = t.MetaNash(method, Draws::Half, [] { return true; });
    EXPECT_EQ(r.Status.Code, TableError::Stopped);
    EXPECT_TRUE(r.Mix.empty());
    EXPECT_TRUE(r.Players.empty());
    const MetaNashResult full = t.MetaNash(method, Draws::Half, [] { return false; });
    EXPECT_EQ(full.Status.Code, TableError::None) << full.Status.Message;
    EXPECT_EQ(full.Mix, t.MetaNash(method, Draws::Half).Mix);
  }
}

}  // namespace
}  // namespace league
