// The exact zero-sum solver: known games, random games of many shapes and scales, degenerate
// and tied games, exact scaling, stops at chosen points, and the errors it names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "arena/winrate.hpp"
#include "game.hpp"
#include "league/payoff_table.hpp"
#include "league/pfsp.hpp"
#include "league/zero_sum.hpp"
#include "prng/generator.hpp"

namespace league {
namespace {

using test_games::Game;
using ::testing::HasSubstr;

Game FromRows(const std::vector<std::vector<double>>& rows) {
  Game g{static_cast<std::int64_t>(rows.size()), static_cast<std::int64_t>(rows[0].size()), {}};
  for (const auto& r : rows) {
    g.a.insert(g.a.end(), r.begin(), r.end());
  }
  return g;
}

double Uniform(prng::Generator& rng) { return static_cast<double>(rng.Next() >> 11U) * 0x1p-53; }

Game RandomGame(std::int64_t rows, std::int64_t cols, double scale, std::uint64_t seed) {
  prng::Generator rng(seed);
  Game g{rows, cols, std::vector<double>(static_cast<std::size_t>(rows * cols))};
  for (double& v : g.a) {
    v = (2 * Uniform(rng) - 1) * scale;
  }
  return g;
}

// rate - rateᵀ of a random population of n, the rates in steps of 1 / `levels` (so that many
// pairs tie), as a league's meta-game.
Game PopulationGame(std::int64_t n, int levels, std::uint64_t seed) {
  prng::Generator rng(seed);
  std::vector<double> rate(static_cast<std::size_t>(n * n), 0.5);
  for (std::int64_t i = 0; i < n; ++i) {
    for (std::int64_t j = i + 1; j < n; ++j) {
      const double r = static_cast<double>(rng.Below(static_cast<std::uint64_t>(levels) + 1)) /
                       static_cast<double>(levels);
      rate[static_cast<std::size_t>(i * n + j)] = r;
      rate[static_cast<std::size_t>(j * n + i)] = 1 - r;
    }
  }
  Game g{n, n, std::vector<double>(rate.size())};
  for (std::int64_t i = 0; i < n; ++i) {
    for (std::int64_t j = 0; j < n; ++j) {
      g.a[static_cast<std::size_t>(i * n + j)] =
          rate[static_cast<std::size_t>(i * n + j)] - rate[static_cast<std::size_t>(j * n + i)];
    }
  }
  return g;
}

double MaxAbs(const Game& g) {
  double m = 0;
  for (const double v : g.a) {
    m = std::max(m, std::abs(v));
  }
  return m;
}

// The checks every solution must pass, with the gap computed here, independently of the
// solver, in long double: distributions, value between the two payoff bounds, gap within
// 1e-9 of the scale.
void ExpectEquilibrium(const Game& g, const ZeroSumResult& r, const std::string& label) {
  SCOPED_TRACE(label);
  ASSERT_EQ(r.Error, "");
  ASSERT_EQ(r.RowMix.size(), static_cast<std::size_t>(g.rows));
  ASSERT_EQ(r.ColMix.size(), static_cast<std::size_t>(g.cols));
  for (const auto* mix : {&r.RowMix, &r.ColMix}) {
    long double sum = 0;
    for (const double w : *mix) {
      EXPECT_GE(w, 0.0);
      sum += w;
    }
    EXPECT_NEAR(static_cast<double>(sum), 1.0, 1e-12);
  }
  long double best = -std::numeric_limits<long double>::infinity();
  for (std::int64_t i = 0; i < g.rows; ++i) {
    long double s = 0;
    for (std::int64_t j = 0; j < g.cols; ++j) {
      s += static_cast<long double>(g.a[static_cast<std::size_t>(i * g.cols + j)]) *
           r.ColMix[static_cast<std::size_t>(j)];
    }
    best = std::max(best, s);
  }
  long double worst = std::numeric_limits<long double>::infinity();
  for (std::int64_t j = 0; j < g.cols; ++j) {
    long double s = 0;
    for (std::int64_t i = 0; i < g.rows; ++i) {
      s += static_cast<long double>(g.a[static_cast<std::size_t>(i * g.cols + j)]) *
           r.RowMix[static_cast<std::size_t>(i)];
    }
    worst = std::min(worst, s);
  }
  const double scale = MaxAbs(g);
  const auto gap = static_cast<double>(best - worst);
  EXPECT_LE(gap, 1e-9 * scale);
  EXPECT_GE(r.Gap, 0.0);
  EXPECT_NEAR(r.Gap, gap, 1e-12 * scale + 1e-300);
  EXPECT_GE(r.Value, static_cast<double>(worst) - 1e-12 * scale);
  EXPECT_LE(r.Value, static_cast<double>(best) + 1e-12 * scale);
}

TEST(ZeroSum, KnownGames) {
  struct Case {
    const char* name;
    Game game;
    std::vector<double> rowMix, colMix;
    double value;
  };
  const double third = 1.0 / 3.0;
  const std::vector<Case> cases{
      {"matching pennies", FromRows({{1, -1}, {-1, 1}}), {0.5, 0.5}, {0.5, 0.5}, 0},
      {"rock-paper-scissors",
       FromRows({{0, -1, 1}, {1, 0, -1}, {-1, 1, 0}}),
       {third, third, third},
       {third, third, third},
       0},
      // Row 1's minimum (2) is column 1's maximum: a saddle point, pure for both.
      {"saddle point", FromRows({{3, 1}, {4, 2}}), {0, 1}, {0, 1}, 2},
      // Row 2 is strictly dominated by the even mix of rows 0 and 1 (1.5 > 1 everywhere).
      {"dominated row", FromRows({{3, 0}, {0, 3}, {1, 1}}), {0.5, 0.5, 0}, {0.5, 0.5}, 1.5},
      // Column 2 is strictly dominated for the paying player by column 0.
      {"dominated column", FromRows({{2, -1, 3}, {-1, 2, 0}}), {0.5, 0.5}, {0.5, 0.5, 0}, 0.5},
      {"one by one", FromRows({{-7.25}}), {1}, {1}, -7.25},
      {"one row", FromRows({{0.8, 0.3, 0.6}}), {1}, {0, 1, 0}, 0.3},
      {"one column", FromRows({{0.8}, {0.3}, {0.6}}), {1, 0, 0}, {1}, 0.8},
      {"all equal", FromRows({{2, 2}, {2, 2}, {2, 2}}), {third, third, third}, {0.5, 0.5}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ZeroSumResult r = SolveZeroSum(c.game.a, c.game.rows, c.game.cols);
    ExpectEquilibrium(c.game, r, c.name);
    ASSERT_EQ(r.RowMix.size(), c.rowMix.size());
    ASSERT_EQ(r.ColMix.size(), c.colMix.size());
    for (std::size_t i = 0; i < c.rowMix.size(); ++i) {
      EXPECT_NEAR(r.RowMix[i], c.rowMix[i], 1e-15) << "row " << i;
      if (c.rowMix[i] == 0) {
        EXPECT_EQ(r.RowMix[i], 0.0) << "a dominated row has weight exactly 0";
      }
    }
    for (std::size_t j = 0; j < c.colMix.size(); ++j) {
      EXPECT_NEAR(r.ColMix[j], c.colMix[j], 1e-15) << "column " << j;
      if (c.colMix[j] == 0) {
        EXPECT_EQ(r.ColMix[j], 0.0);
      }
    }
    EXPECT_NEAR(r.Value, c.value, 1e-15);
  }
}

TEST(ZeroSum, RandomGamesOfManyShapesAndScales) {
  const std::vector<std::pair<std::int64_t, std::int64_t>> shapes{
      {1, 1}, {1, 9},   {9, 1},   {2, 2},   {2, 7},    {7, 2},
      {5, 5}, {13, 40}, {40, 13}, {64, 64}, {150, 120}};
  std::uint64_t seed = 1;
  for (const auto& [m, n] : shapes) {
    for (const double scale : {1e-300, 1e-6, 1.0, 1e6, 1e300}) {
      const Game g = RandomGame(m, n, scale, seed++);
      ExpectEquilibrium(
          g, SolveZeroSum(g.a, m, n),
          std::to_string(m) + "x" + std::to_string(n) + " at " + std::to_string(scale));
    }
  }
}

TEST(ZeroSum, DegenerateGames) {
  std::vector<std::pair<std::string, Game>> games;
  // Population games: skew-symmetric, value 0, many tied rates.
  for (const std::int64_t n : {2, 3, 10, 40, 120}) {
    for (const int levels : {1, 2, 4, 10, 1000}) {
      games.emplace_back("population " + std::to_string(n) + "/" + std::to_string(levels),
                         PopulationGame(n, levels, static_cast<std::uint64_t>(n * 31 + levels)));
    }
  }
  // Rows and columns repeated: a random 6 x 5 game with its rows and columns doubled.
  const Game base = RandomGame(6, 5, 1.0, 99);
  Game doubled{12, 10, std::vector<double>(120)};
  for (std::int64_t i = 0; i < 12; ++i) {
    for (std::int64_t j = 0; j < 10; ++j) {
      doubled.a[static_cast<std::size_t>(i * 10 + j)] =
          base.a[static_cast<std::size_t>((i % 6) * 5 + j / 2)];
    }
  }
  games.emplace_back("duplicated rows and columns", doubled);
  // Rank one: a[i] * b[j].
  Game rankOne{20, 30, std::vector<double>(600)};
  prng::Generator rng(5);
  std::vector<double> u(20);
  std::vector<double> v(30);
  for (double& e : u) {
    e = 2 * Uniform(rng) - 1;
  }
  for (double& e : v) {
    e = 2 * Uniform(rng) - 1;
  }
  for (std::size_t i = 0; i < 20; ++i) {
    for (std::size_t j = 0; j < 30; ++j) {
      rankOne.a[i * 30 + j] = u[i] * v[j];
    }
  }
  games.emplace_back("rank one", rankOne);
  // Small integers: ties everywhere.
  Game integers = RandomGame(30, 30, 1.0, 17);
  for (double& e : integers.a) {
    e = std::round(e * 2);
  }
  games.emplace_back("entries in {-2..2}", integers);
  // A 0/1 game with one entry different.
  Game nearlyFlat{8, 8, std::vector<double>(64, 1.0)};
  nearlyFlat.a[27] = 1 + 0x1p-40;
  games.emplace_back("all equal but one", nearlyFlat);
  // Many small games of the integers 0..levels: degenerate vertices everywhere, long runs of
  // pivots that do not move (the runs that Bland's rule ends).
  prng::Generator shapes(77);
  for (int k = 0; k < 300; ++k) {
    const auto m = static_cast<std::int64_t>(2 + shapes.Below(30));
    const auto n = static_cast<std::int64_t>(2 + shapes.Below(30));
    const std::uint64_t levels = 1 + shapes.Below(3);
    Game g{m, n, std::vector<double>(static_cast<std::size_t>(m * n))};
    for (double& e : g.a) {
      e = static_cast<double>(shapes.Below(levels + 1));
    }
    games.emplace_back("integers " + std::to_string(k), g);
  }
  for (const auto& [name, g] : games) {
    const ZeroSumResult r = SolveZeroSum(g.a, g.rows, g.cols);
    ExpectEquilibrium(g, r, name);
    if (name.rfind("population", 0) == 0) {
      EXPECT_NEAR(r.Value, 0.0, 1e-12) << name;
    }
  }
}

TEST(ZeroSum, FinalSolveLeavesAFewRoundings) {
  // The simplex tableau's rounding grows with the pivots (about 1e-14 here); the solve on the
  // final support from the matrix itself brings the gap back to a few units of rounding.
  const Game g = PopulationGame(300, 1000000, 21);
  const ZeroSumResult r = SolveZeroSum(g.a, 300, 300);
  ExpectEquilibrium(g, r, "population of 300");
  EXPECT_LE(r.Gap, 4e-15 * MaxAbs(g));
}

TEST(ZeroSum, DeterministicAndExactUnderPowerOfTwoScaling) {
  const Game g = PopulationGame(60, 1000, 3);
  const ZeroSumResult first = SolveZeroSum(g.a, 60, 60);
  // The same matrix at another address (and alignment) gives the same bits.
  std::vector<double> shifted(g.a.size() + 1);
  std::copy(g.a.begin(), g.a.end(), shifted.begin() + 1);
  const ZeroSumResult second = SolveZeroSum(std::span<const double>(shifted).subspan(1), 60, 60);
  // Scaling by a power of two is exact, and the solver works on the matrix scaled to its
  // own size first: the mixes are the very same doubles.
  Game scaled = g;
  for (double& e : scaled.a) {
    e *= 0x1p-30;
  }
  const ZeroSumResult third = SolveZeroSum(scaled.a, 60, 60);
  for (const ZeroSumResult* r : {&second, &third}) {
    EXPECT_EQ(r->RowMix, first.RowMix);
    EXPECT_EQ(r->ColMix, first.ColMix);
  }
  EXPECT_EQ(std::bit_cast<std::uint64_t>(second.Value), std::bit_cast<std::uint64_t>(first.Value));
  EXPECT_EQ(second.Gap, first.Gap);
  EXPECT_EQ(third.Gap, std::ldexp(first.Gap, -30));
}

// A standard normal deviate (Box-Muller on two uniforms in (0, 1]).
double Normal(prng::Generator& rng) {
  const double u = 1.0 - Uniform(rng);
  const double v = Uniform(rng);
  return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v);
}

// The kinds of matrix a league and its users make, generated from a seed: each is a case of
// ClassesOfLeagueGames.
enum class Kind {
  SparseNormal,    // normal entries, a fraction `p` of them non-zero
  SparseIntegers,  // integers -5..5, a fraction `p` non-zero
  ZeroOne,         // 0/1 entries
  RoundRobin,      // +-1 above the diagonal, antisymmetric
  SmallIntegers,   // integers 0..2
  Diagonal,        // the identity times a positive random diagonal (p = 0: the identity)
  TiedPlusNoise,   // +-1 plus normal noise of 1e-10
  LogNormal,       // exp(N(0, 10)) with random signs: tens of orders of magnitude
  PowersOfTen,     // 10^U(-150, 150) with random signs: hundreds of orders
  Population,      // rate - rateᵀ, rates in steps of 1/4
};

Game MakeGame(Kind kind, std::int64_t m, std::int64_t n, double p, std::uint64_t seed) {
  prng::Generator rng(seed);
  Game g{m, n, std::vector<double>(static_cast<std::size_t>(m * n), 0.0)};
  const auto at = [&](std::int64_t i, std::int64_t j) -> double& {
    return g.a[static_cast<std::size_t>(i * n + j)];
  };
  const auto sign = [&] { return rng.Below(2) == 0 ? -1.0 : 1.0; };
  for (std::int64_t i = 0; i < m; ++i) {
    for (std::int64_t j = 0; j < n; ++j) {
      switch (kind) {
        case Kind::SparseNormal:
          at(i, j) = Uniform(rng) < p ? Normal(rng) : 0.0;
          break;
        case Kind::SparseIntegers:
          at(i, j) = Uniform(rng) < p ? static_cast<double>(rng.Below(11)) - 5.0 : 0.0;
          break;
        case Kind::ZeroOne:
          at(i, j) = static_cast<double>(rng.Below(2));
          break;
        case Kind::RoundRobin:
          if (j > i) {
            at(i, j) = sign();
            at(j, i) = -at(i, j);
          }
          break;
        case Kind::SmallIntegers:
          at(i, j) = static_cast<double>(rng.Below(3));
          break;
        case Kind::Diagonal:
          at(i, j) = i == j ? (p == 0 ? 1.0 : 0.5 + Uniform(rng)) : 0.0;
          break;
        case Kind::TiedPlusNoise:
          at(i, j) = sign() + 1e-10 * Normal(rng);
          break;
        case Kind::LogNormal:
          at(i, j) = sign() * std::exp(10.0 * Normal(rng));
          break;
        case Kind::PowersOfTen:
          at(i, j) = sign() * std::pow(10.0, 300.0 * Uniform(rng) - 150.0);
          break;
        case Kind::Population:
          if (j > i) {
            at(i, j) = static_cast<double>(rng.Below(5)) / 4.0 - 0.5;
            at(j, i) = -at(i, j);
          }
          break;
      }
    }
  }
  return g;
}

TEST(ZeroSum, SubnormalAndHugeEntriesScaleExactly) {
  // A game scaled exactly by a power of two gives the same mixes, also where max |A| is
  // subnormal (which takes another path to [0.5, 1) than a normal maximum) or near the top
  // of the range.
  const Game small = MakeGame(Kind::SmallIntegers, 9, 7, 0, 4);
  const ZeroSumResult plain = SolveZeroSum(small.a, 9, 7);
  ASSERT_TRUE(plain.Error.empty());
  for (const int e : {-1072, -1040, 1000}) {
    Game scaled = small;
    for (double& v : scaled.a) {
      v = std::ldexp(v, e);
    }
    const ZeroSumResult r = SolveZeroSum(scaled.a, 9, 7);
    EXPECT_EQ(r.RowMix, plain.RowMix) << e;
    EXPECT_EQ(r.ColMix, plain.ColMix) << e;
    EXPECT_EQ(r.Value, std::ldexp(plain.Value, e)) << e;
  }
}

TEST(ZeroSum, ClassesOfLeagueGames) {
  struct Case {
    const char* name;
    Kind kind;
    std::int64_t m, n;
    double p;
    int seeds;
    int firstSeed = 0;
  };
  // Each kind at the shapes where the plain tableau simplex went wrong (refused, stalled, or
  // returned a wrong equilibrium) and a few more; every game is checked by its gap alone.
  const std::vector<Case> cases{
      {"sparse normal 10%", Kind::SparseNormal, 52, 52, 0.1, 6},
      {"sparse normal 10%", Kind::SparseNormal, 30, 100, 0.1, 6},
      {"sparse normal 5%", Kind::SparseNormal, 60, 250, 0.05, 3},
      {"sparse normal 2%", Kind::SparseNormal, 120, 120, 0.02, 3},
      {"sparse integers", Kind::SparseIntegers, 60, 120, 0.1, 4},
      {"0/1", Kind::ZeroOne, 80, 80, 0, 4},
      {"0/1", Kind::ZeroOne, 150, 150, 0, 1},
      {"round robin", Kind::RoundRobin, 101, 101, 0, 3},
      {"small integers", Kind::SmallIntegers, 70, 40, 0, 4},
      {"identity", Kind::Diagonal, 1, 1, 0, 1},
      {"identity", Kind::Diagonal, 2, 2, 0, 1},
      {"identity", Kind::Diagonal, 200, 200, 0, 1},
      {"diagonal", Kind::Diagonal, 150, 150, 1, 2},
      {"tied plus 1e-10 noise", Kind::TiedPlusNoise, 120, 13, 0, 3},
      {"tied plus 1e-10 noise", Kind::TiedPlusNoise, 13, 120, 0, 3},
      {"log-normal magnitudes", Kind::LogNormal, 20, 20, 0, 10},
      {"log-normal magnitudes", Kind::LogNormal, 60, 60, 0, 4},
      // This seed defeats the first attempt: only the fallbacks reach the bound.
      {"log-normal magnitudes", Kind::LogNormal, 150, 150, 0, 1, 3},
      {"hundreds of orders", Kind::PowersOfTen, 40, 40, 0, 4},
      {"population", Kind::Population, 90, 90, 0, 3},
      {"one row", Kind::SparseNormal, 1, 100000, 0.5, 1},
      {"one column", Kind::SparseNormal, 100000, 1, 0.5, 1},
  };
  for (const Case& c : cases) {
    for (int s = c.firstSeed; s < c.firstSeed + c.seeds; ++s) {
      const Game g = MakeGame(c.kind, c.m, c.n, c.p, static_cast<std::uint64_t>(1000 + s));
      const ZeroSumResult r = SolveZeroSum(g.a, g.m(), g.n());
      ExpectEquilibrium(g, r,
                        std::string(c.name) + " " + std::to_string(c.m) + "x" +
                            std::to_string(c.n) + " seed " + std::to_string(s));
      if (c.kind == Kind::RoundRobin || c.kind == Kind::Population) {
        EXPECT_NEAR(r.Value, 0.0, 1e-12) << c.name;
      }
    }
  }
}

TEST(ZeroSum, StopCallbackEndsTheSolve) {
  const Game g = MakeGame(Kind::ZeroOne, 120, 120, 0, 7);
  const ZeroSumResult plain = SolveZeroSum(g.a, g.m(), g.n());
  ASSERT_EQ(plain.Status, ZeroSumStatus::Solved);
  // Asked often (at least once a pivot), and a callback that never stops changes no bit.
  std::int64_t calls = 0;
  const ZeroSumResult watched = SolveZeroSum(g.a, g.m(), g.n(), [&] {
    ++calls;
    return false;
  });
  EXPECT_GE(calls, 60);
  EXPECT_EQ(watched.RowMix, plain.RowMix);
  EXPECT_EQ(watched.ColMix, plain.ColMix);
  EXPECT_EQ(watched.Value, plain.Value);
  // Stopping at the first question, or midway, gives the stopped result and nothing else.
  for (const std::int64_t after : {std::int64_t{0}, calls / 2}) {
    std::int64_t asked = 0;
    const ZeroSumResult r = SolveZeroSum(g.a, g.m(), g.n(), [&] { return asked++ >= after; });
    EXPECT_EQ(r.Status, ZeroSumStatus::Stopped);
    EXPECT_THAT(r.Error, HasSubstr("stopped"));
    EXPECT_TRUE(r.RowMix.empty());
    EXPECT_TRUE(r.ColMix.empty());
    EXPECT_EQ(r.Value, 0.0);
    EXPECT_EQ(asked, after + 1) << "no question after the stop";
  }
}

TEST(ZeroSum, LargeGamesFoldTheirHeldBackPivots) {
  // From 200 strategies a side the solver holds pivots back and folds them into its tableau a
  // block at a time (split over threads from 512 x 512 entries): these shapes cross both
  // thresholds, square and not. A fold or a gather that got entries wrong shows as a gap
  // over the bound, or as drift repairs and a wandering simplex: the stop callback, asked
  // about once a pivot (and a few times a fold, more while the fold waits for a thread held
  // back by the machine's load), counts them. A sound run takes about 1-3 x min(m, n)
  // pivots; a wandering one runs into its limit of 10 x (m + n).
  struct Case {
    const char* name;
    Game game;
  };
  const std::vector<Case> cases{
      {"population 256", PopulationGame(256, 8, 21)},
      {"uniform 520", RandomGame(520, 520, 1.0, 22)},
      {"0/1 610 x 450", MakeGame(Kind::ZeroOne, 610, 450, 0, 23)},
  };
  // FNV-1a over the bits of every answer: the same doubles on every build (the g++, clang,
  // sanitizer and -O3 -march=native presets all run this), machine and number of threads.
  // The answer is solved again on the final basis from the matrix, so this pins the bases
  // the held-back pivots reach and the final solve's arithmetic (not the tableau's own
  // roundings); it changes only when those are changed on purpose.
  std::uint64_t hash = 0xcbf29ce484222325U;
  const auto mix = [&](double v) {
    hash = (hash ^ std::bit_cast<std::uint64_t>(v)) * 0x100000001b3U;
  };
  for (const Case& c : cases) {
    std::int64_t calls = 0;
    const ZeroSumResult r = SolveZeroSum(c.game.a, c.game.m(), c.game.n(), [&] {
      ++calls;
      return false;
    });
    ExpectEquilibrium(c.game, r, c.name);
    EXPECT_LE(calls, 8 * std::min(c.game.m(), c.game.n())) << c.name;
    for (const auto* mixes : {&r.RowMix, &r.ColMix}) {
      for (const double w : *mixes) {
        mix(w);
      }
    }
    mix(r.Value);
    mix(r.Gap);
  }
  EXPECT_EQ(hash, 0x9324b841b75e7bebU);
}

TEST(ZeroSum, GamesSpreadOverManyOrdersEndWithoutWandering) {
  // Entries exp(N(0, 10)): most of a row lies tens of orders of magnitude below its largest
  // entries, and the program's bases are ill-conditioned. The stop callback, asked about
  // once a pivot, counts the work. Each limit is about twice what a sound run takes here
  // (the counts are the same on every build); the solve that took the coarse perturbation
  // first on the larger of these games, kept polishing an answer already within the bound,
  // went on pivoting through a tableau that kept drifting after its last allowed rebuild,
  // allowed 50 rebuilds, or let the negligible entries into the program, took 1.2 to 40
  // times as many on one of them at least (12 s for the eight before, 0.5 s now).
  struct Case {
    std::int64_t n;
    std::uint64_t seed;
    std::int64_t calls;
  };
  const std::vector<Case> cases{{120, 1, 200}, {120, 2, 200},  {150, 3, 1500}, {150, 7, 6000},
                                {250, 1, 400}, {250, 4, 2000}, {300, 2, 1000}, {300, 5, 8000}};
  for (const Case& c : cases) {
    const Game g = MakeGame(Kind::LogNormal, c.n, c.n, 0, 2000 + c.seed);
    std::int64_t calls = 0;
    const ZeroSumResult r = SolveZeroSum(g.a, g.m(), g.n(), [&] {
      ++calls;
      return false;
    });
    const std::string name =
        "log-normal " + std::to_string(c.n) + " seed " + std::to_string(c.seed);
    ExpectEquilibrium(g, r, name);
    EXPECT_LE(calls, c.calls) << name;
  }
}

TEST(ZeroSum, StopInsideAFoldEndsTheSolve) {
  // A 512 x 512 game folds every 8 pivots over several threads, and asks its stop callback
  // within each fold too: of any run of consecutive questions some fall inside a fold. Each
  // stop there ends the solve with the stopped result, the other threads joined, and no
  // question after it.
  const Game g = RandomGame(512, 512, 1.0, 24);
  std::int64_t calls = 0;
  (void)SolveZeroSum(g.a, g.m(), g.n(), [&] {
    ++calls;
    return false;
  });
  ASSERT_GT(calls, 100);
  for (std::int64_t after = calls / 8; after < calls / 8 + 10; ++after) {
    std::int64_t asked = 0;
    const ZeroSumResult r = SolveZeroSum(g.a, g.m(), g.n(), [&] { return asked++ >= after; });
    EXPECT_EQ(r.Status, ZeroSumStatus::Stopped) << after;
    EXPECT_TRUE(r.RowMix.empty());
    EXPECT_EQ(asked, after + 1) << "no question after the stop";
  }
}

TEST(ZeroSum, StopAnywhereInASolveWithRebuildsEndsIt) {
  // This game's tableau drifts and is rebuilt from the matrix twice, each rebuild shared out
  // among threads by chunks of columns and asking the stop callback on the way. A stop at
  // every question in turn, inside a rebuild or between pivots, ends the solve with the
  // stopped result, every thread joined, and no question after it. (How many questions a
  // solve asks depends on how the threads share its chunks: a solve that asks fewer than
  // the stop waits for ends with the answer.)
  const Game g = MakeGame(Kind::LogNormal, 250, 250, 0, 2001);
  // The fewest questions of three solves: a solve whose helper threads the machine's load
  // holds back asks more, every 2 ms while it waits.
  std::int64_t calls = std::numeric_limits<std::int64_t>::max();
  ZeroSumResult plain;
  for (int run = 0; run < 3; ++run) {
    std::int64_t asked = 0;
    plain = SolveZeroSum(g.a, g.m(), g.n(), [&] {
      ++asked;
      return false;
    });
    calls = std::min(calls, asked);
  }
  ExpectEquilibrium(g, plain, "log-normal 250");
  ASSERT_GT(calls, 100);
  std::int64_t stopped = 0;
  for (std::int64_t after = 0; after < calls; ++after) {
    std::int64_t asked = 0;
    const ZeroSumResult r = SolveZeroSum(g.a, g.m(), g.n(), [&] { return asked++ >= after; });
    if (asked <= after) {
      EXPECT_EQ(r.Status, ZeroSumStatus::Solved) << after;
      EXPECT_EQ(r.RowMix, plain.RowMix) << after;
      continue;
    }
    ++stopped;
    EXPECT_EQ(r.Status, ZeroSumStatus::Stopped) << after;
    EXPECT_TRUE(r.RowMix.empty()) << after;
    EXPECT_EQ(asked, after + 1) << "no question after the stop";
  }
  EXPECT_GT(stopped, calls / 2);
}

TEST(ZeroSum, TiedGamesDoNotStall) {
  // The stop callback is asked about once a pivot, so its calls bound the pivots taken. On
  // tied games a simplex without protection against degenerate pivots runs thousands of
  // them (or into its pivot limit); a sound run takes about 1-3 x min(m, n).
  struct Case {
    const char* name;
    Kind kind;
    std::int64_t n;
  };
  for (const Case& c : {Case{"0/1", Kind::ZeroOne, 150}, Case{"round robin", Kind::RoundRobin, 151},
                        Case{"small integers", Kind::SmallIntegers, 120}}) {
    const Game g = MakeGame(c.kind, c.n, c.n, 0, 3);
    std::int64_t calls = 0;
    const ZeroSumResult r = SolveZeroSum(g.a, g.m(), g.n(), [&] {
      ++calls;
      return false;
    });
    ExpectEquilibrium(g, r, c.name);
    EXPECT_LE(calls, 4 * c.n) << c.name;
  }
}

TEST(ZeroSum, ErrorsNameTheProblem) {
  const std::vector<double> four{1, 2, 3, 4};
  std::vector<double> nan = four;
  nan[3] = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> inf = four;
  inf[2] = -std::numeric_limits<double>::infinity();
  struct Case {
    std::vector<double> a;
    std::int64_t rows, cols;
    const char* text;
  };
  const std::vector<Case> cases{
      {{}, 0, 3, "empty dimension"},
      {{}, 3, 0, "empty dimension"},
      {four, -2, -2, "empty dimension"},
      {four, 2, 3, "4 entries, not 2 x 3"},
      {four, 1, 3, "not 1 x 3"},
      {four, std::int64_t{1} << 40, std::int64_t{1} << 40, "entries, not"},
      // rows * cols wraps to the span's size in 64 bits: 2^64 to 0, (2^62 + 1) * 4 to 4.
      {{}, std::int64_t{1} << 32, std::int64_t{1} << 32, "0 entries, not 4294967296 x"},
      {four, (std::int64_t{1} << 62) + 1, 4, "4 entries, not 4611686018427387905 x 4"},
      {four, 4, (std::int64_t{1} << 62) + 1, "4 entries, not 4 x 4611686018427387905"},
      {nan, 2, 2, "row 1, column 1"},
      {inf, 2, 2, "row 1, column 0"},
  };
  for (const Case& c : cases) {
    const ZeroSumResult r = SolveZeroSum(c.a, c.rows, c.cols);
    EXPECT_EQ(r.Status, ZeroSumStatus::InvalidInput);
    EXPECT_THAT(r.Error, HasSubstr(c.text));
    EXPECT_TRUE(r.RowMix.empty());
    EXPECT_TRUE(r.ColMix.empty());
    EXPECT_EQ(r.Value, 0.0);
    EXPECT_EQ(r.Gap, 0.0);
  }
}

}  // namespace
}  // namespace league
