#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <numeric>
#include <string>
#include <vector>

#include "arena/arena.hpp"
#include "league/payoff_table.hpp"
#include "league/ratings.hpp"
#include "prng/generator.hpp"

namespace league {
namespace {

using ::testing::HasSubstr;

constexpr double kElo = 400 / std::numbers::ln10;

double Uniform(prng::Generator& rng) { return static_cast<double>(rng.Next() >> 11U) * 0x1p-53; }

// A league of n players with normal-ish skills, `density` of the pairs playing up to `games`
// games each, a tenth of them drawn.
PayoffTable RandomLeague(std::int64_t n, std::uint64_t seed, int games = 12, double density = 1) {
  prng::Generator rng(seed);
  std::vector<double> skill(static_cast<std::size_t>(n));
  for (double& s : skill) {
    s = 3 * (Uniform(rng) + Uniform(rng) - 1);
  }
  PayoffTable t(n);
  for (std::int64_t i = 0; i < n; ++i) {
    for (std::int64_t j = i + 1; j < n; ++j) {
      if (Uniform(rng) >= density) {
        continue;
      }
      const double p =
          1 /
          (1 + std::exp(skill[static_cast<std::size_t>(j)] - skill[static_cast<std::size_t>(i)]));
      std::int64_t w = 0;
      std::int64_t l = 0;
      std::int64_t d = 0;
      const auto g = 1 + static_cast<int>(rng.Below(static_cast<std::uint64_t>(games)));
      for (int k = 0; k < g; ++k) {
        const double u = Uniform(rng);
        (u < 0.1 ? d : (u < 0.1 + 0.9 * p ? w : l)) += 1;
      }
      EXPECT_EQ(t.Record(i, j, w, l, d).Code, TableError::None);
    }
  }
  return t;
}

// The largest component of the log-likelihood's gradient at the result's ratings, in long
// double, from the table itself (the score equations the maximum solves), per game played.
long double ScoreResidual(const PayoffTable& t, const RatingsResult& r, DrawRule rule,
                          double prior) {
  const TableCounts c = t.Counts();
  const auto size = static_cast<std::size_t>(t.Size());
  const std::size_t n = r.Players.size();
  const long double dw = rule == DrawRule::Half ? 0.5L : 1.0L;
  const long double virtualDraws = n > 1 ? prior / static_cast<long double>(n - 1) : 0;
  long double worst = 0;
  for (std::size_t a = 0; a < n; ++a) {
    long double g = 0;
    long double games = 0;
    for (std::size_t b = 0; b < n; ++b) {
      if (a == b) {
        continue;
      }
      const auto i =
          static_cast<std::size_t>(r.Players[a]) * size + static_cast<std::size_t>(r.Players[b]);
      const auto j =
          static_cast<std::size_t>(r.Players[b]) * size + static_cast<std::size_t>(r.Players[a]);
      const long double s = c.Wins[i] + dw * c.Draws[i] + virtualDraws / 2;
      const long double f = c.Wins[j] + dw * c.Draws[i] + virtualDraws / 2;
      const long double x = (static_cast<long double>(r.Rating[a]) - r.Rating[b]) / kElo;
      const long double q = 1 / (1 + std::exp(-x));
      g += s - (s + f) * q;
      games += s + f;
    }
    worst = std::max(worst, std::abs(g) / std::max(games, 1.0L));
  }
  return worst;
}

// Two players, i's wins, losses and draws against j: the rating difference is the log-odds
// of the smoothed score, 400 log10((s + prior / 2) / (f + prior / 2)), and each rating's
// standard error is half the difference's, 1 / sqrt(information) with information (trials
// + prior) q (1 - q).
TEST(RatingsTest, TwoPlayersAreTheLogOddsOfTheSmoothedScore) {
  struct Case {
    std::int64_t wins, losses, draws;
    DrawRule rule;
    double prior;
  };
  const Case cases[] = {
      {3, 1, 0, DrawRule::Half, 0},
      {3, 1, 6, DrawRule::Half, 0},
      {3, 1, 6, DrawRule::Loss, 0},
      {10, 0, 0, DrawRule::Half, 1},  // unbeaten: finite only through the prior
      {0, 0, 0, DrawRule::Half, 1},   // unplayed: even, with the prior's information only
      {0, 0, 5, DrawRule::Loss, 2.5},
      {7, 7, 0, DrawRule::Half, 0},
      {1000000, 1, 0, DrawRule::Half, 0},
      {std::numeric_limits<std::int64_t>::max() - 1, 1, 0, DrawRule::Half, 0},
      {1, 1, 0, DrawRule::Half, 1e6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.wins << "-" << c.losses << "-" << c.draws << " rule "
                                    << static_cast<int>(c.rule) << " prior " << c.prior);
    PayoffTable t(2);
    ASSERT_EQ(t.Record(0, 1, c.wins, c.losses, c.draws).Code, TableError::None);
    const RatingsResult r = Ratings(t, c.rule, c.prior);
    ASSERT_EQ(r.Code, RatingsError::None) << r.Error;
    const long double dw = c.rule == DrawRule::Half ? 0.5L : 1.0L;
    const long double s = c.wins + dw * c.draws + c.prior / 2;
    const long double f = c.losses + dw * c.draws + c.prior / 2;
    const long double x = std::log(s / f);
    const long double q = s / (s + f);
    const long double se = 1 / (2 * std::sqrt((s + f) * q * (1 - q)));
    const double want = static_cast<double>(kElo * x / 2);
    EXPECT_NEAR(r.Rating[0], want, 1e-9 * std::max(1.0, std::abs(want)));
    EXPECT_EQ(r.Rating[1], -r.Rating[0]);
    const double wantSe = static_cast<double>(kElo * se);
    // From the curvature at the last Newton point, within 1e-8 of the maximum.
    EXPECT_NEAR(r.StdErr[0], wantSe, 1e-8 * wantSe);
    EXPECT_NEAR(r.StdErr[1], r.StdErr[0], 1e-12 * wantSe);
    EXPECT_EQ(r.Lower[0], r.Rating[0] - 1.959963984540054 * r.StdErr[0]);
    EXPECT_EQ(r.Upper[0], r.Rating[0] + 1.959963984540054 * r.StdErr[0]);
    EXPECT_EQ(r.Games, (std::vector<std::int64_t>(2, c.wins + c.losses + c.draws)));
    EXPECT_NEAR(PredictScore(r.Rating[0], r.Rating[1]), static_cast<double>(q), 1e-12);
  }
}

// The fit solves the score equations: every player's expected score against the others
// equals its actual one (prior included), on dense and sparse leagues and both draw rules.
TEST(RatingsTest, TheMaximumSolvesTheScoreEquations) {
  struct Case {
    std::int64_t n;
    double density;
    DrawRule rule;
    double prior;
    int games = 12;
    std::uint64_t seed = 17;
  };
  const Case cases[] = {
      {40, 1, DrawRule::Half, 0},
      {40, 1, DrawRule::Loss, 0},
      {60, 0.3, DrawRule::Half, 1},
      {60, 0.05, DrawRule::Half, 1},
      {25, 0.5, DrawRule::Loss, 3},
      {3, 1, DrawRule::Half, 0},
      // Large enough that the log-likelihood's rounding hides the rise of the last steps:
      // they must still be taken (comparing values there stalls the iteration).
      {300, 1, DrawRule::Half, 0, 1000, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "n " << c.n << " density " << c.density << " prior " << c.prior);
    const PayoffTable t = RandomLeague(c.n, c.seed, c.games, c.density);
    const RatingsResult r = Ratings(t, c.rule, c.prior);
    ASSERT_EQ(r.Code, RatingsError::None) << r.Error;
    EXPECT_LT(ScoreResidual(t, r, c.rule, c.prior), 1e-12L);
    const double mean = std::accumulate(r.Rating.begin(), r.Rating.end(), 0.0) /
                        static_cast<double>(r.Rating.size());
    EXPECT_LT(std::abs(mean), 1e-12);
    EXPECT_LE(r.Iterations, 8);
    for (const double se : r.StdErr) {
      EXPECT_TRUE(std::isfinite(se) && se > 0);
    }
  }
}

// The standard errors are the centred covariance's: on a league where every pair played the
// same games the information is the same for all, and for three players with one pair
// unplayed the middle one (who played both) is the best determined.
TEST(RatingsTest, StandardErrorsFollowTheInformation) {
  PayoffTable chain(3);
  ASSERT_EQ(chain.Record(0, 1, 5, 5).Code, TableError::None);
  ASSERT_EQ(chain.Record(1, 2, 5, 5).Code, TableError::None);
  const RatingsResult r = Ratings(chain, DrawRule::Half, 0);
  ASSERT_EQ(r.Code, RatingsError::None) << r.Error;
  // θ = 0; information 10 / 4 per pair; the centred covariance of the path 0 - 1 - 2 is the
  // pseudo-inverse of 2.5 [[1, -1, 0], [-1, 2, -1], [0, -1, 1]]: diagonal (5, 2, 5) / 22.5.
  const double unit = kElo / std::sqrt(22.5);
  EXPECT_NEAR(r.StdErr[0], unit * std::sqrt(5.0), 1e-12 * unit);
  EXPECT_NEAR(r.StdErr[1], unit * std::sqrt(2.0), 1e-12 * unit);
  EXPECT_NEAR(r.StdErr[2], unit * std::sqrt(5.0), 1e-12 * unit);
  for (const double v : r.Rating) {
    EXPECT_NEAR(v, 0, 1e-12);
  }
}

// What the prior keeps finite: an unbeaten player rates highest, an unplayed one sits within
// the others' range with the widest interval, and two pieces that never met are pulled to
// the same mean. With prior 0 each is refused, naming the player or the groups.
TEST(RatingsTest, ThePriorBoundsWhatTheMaximumLikelihoodCannot) {
  PayoffTable t(6);
  ASSERT_EQ(t.Record(0, 1, 6, 0).Code, TableError::None);  // 0 is unbeaten
  ASSERT_EQ(t.Record(1, 2, 3, 2, 1).Code, TableError::None);
  ASSERT_EQ(t.Record(2, 0, 0, 4).Code, TableError::None);
  ASSERT_EQ(t.Record(3, 4, 2, 1).Code, TableError::None);  // 3 and 4 never met 0..2
  // 5 never played.
  const RatingsResult r = Ratings(t, DrawRule::Half, 1);
  ASSERT_EQ(r.Code, RatingsError::None) << r.Error;
  EXPECT_EQ(std::max_element(r.Rating.begin(), r.Rating.end()) - r.Rating.begin(), 0);
  EXPECT_LT(r.Rating[0], 1000);
  EXPECT_GT(r.Rating[5], std::min({r.Rating[0], r.Rating[1], r.Rating[2], r.Rating[3]}));
  EXPECT_LT(r.Rating[5], std::max({r.Rating[1], r.Rating[2], r.Rating[3], r.Rating[4]}));
  EXPECT_EQ(std::max_element(r.StdErr.begin(), r.StdErr.end()) - r.StdErr.begin(), 5);
  EXPECT_EQ(r.Games, (std::vector<std::int64_t>{10, 12, 10, 3, 3, 0}));
  // A weaker prior lets the unbeaten player rise further.
  const RatingsResult weak = Ratings(t, DrawRule::Half, 0.01);
  ASSERT_EQ(weak.Code, RatingsError::None) << weak.Error;
  EXPECT_GT(weak.Rating[0] - weak.Rating[1], r.Rating[0] - r.Rating[1] + 100);

  // Two mirror-image pieces: each piece's mean is the league's.
  PayoffTable pieces(4);
  ASSERT_EQ(pieces.Record(0, 1, 3, 1).Code, TableError::None);
  ASSERT_EQ(pieces.Record(2, 3, 3, 1).Code, TableError::None);
  const RatingsResult p = Ratings(pieces, DrawRule::Half, 1);
  ASSERT_EQ(p.Code, RatingsError::None) << p.Error;
  EXPECT_NEAR(p.Rating[0], p.Rating[2], 1e-9);
  EXPECT_NEAR(p.Rating[0] + p.Rating[1], 0, 1e-9);
  EXPECT_GT(p.Rating[0], 0);

  struct Refusal {
    std::vector<std::int64_t> players;
    RatingsError code;
    const char* says;
  };
  const Refusal refusals[] = {
      {{0, 1, 2, 3, 4, 5}, RatingsError::Disconnected, "player 5 played no games"},
      {{0, 1, 2, 3, 4}, RatingsError::Disconnected, "groups that never played each other"},
      {{0, 1, 2}, RatingsError::Unbounded, "player 0 never lost or drew"},
      {{1, 2}, RatingsError::None, ""},
      {{3, 4}, RatingsError::None, ""},
      {{2, 0}, RatingsError::Unbounded, "player 2 never won or drew"},
  };
  for (const Refusal& c : refusals) {
    const RatingsResult e = Ratings(t, c.players, DrawRule::Half, 0);
    EXPECT_EQ(e.Code, c.code) << e.Error;
    EXPECT_THAT(e.Error, HasSubstr(c.says));
    if (c.code != RatingsError::None) {
      EXPECT_TRUE(e.Rating.empty() && e.Players.empty() && e.StdErr.empty());
    }
  }
  PayoffTable winless(2);
  ASSERT_EQ(winless.Record(0, 1, 0, 3).Code, TableError::None);
  EXPECT_THAT(Ratings(winless, DrawRule::Half, 0).Error, HasSubstr("player 0 never won or drew"));
}

// A group in which everyone has won and lost, but which won every game against the rest: no
// single player shows it, the groups do.
TEST(RatingsTest, AGroupThatBeatTheRestIsNamed) {
  PayoffTable t(4);
  ASSERT_EQ(t.Record(0, 1, 2, 1).Code, TableError::None);
  ASSERT_EQ(t.Record(2, 3, 1, 2).Code, TableError::None);
  ASSERT_EQ(t.Record(0, 2, 3, 0).Code, TableError::None);
  ASSERT_EQ(t.Record(1, 3, 1, 0).Code, TableError::None);
  for (const std::vector<std::int64_t>& order :
       {std::vector<std::int64_t>{0, 1, 2, 3}, std::vector<std::int64_t>{3, 2, 1, 0}}) {
    const RatingsResult r = Ratings(t, order, DrawRule::Half, 0);
    EXPECT_EQ(r.Code, RatingsError::Unbounded);
    EXPECT_THAT(r.Error, HasSubstr("won every game they played against the other 2"));
    EXPECT_TRUE(r.Error.find("players 0, 1 ") != std::string::npos ||
                r.Error.find("players 1, 0 ") != std::string::npos)
        << r.Error;
  }
  // A draw across the groups is a score for the losing side: the maximum then exists.
  ASSERT_EQ(t.Record(3, 1, 0, 0, 1).Code, TableError::None);
  EXPECT_EQ(Ratings(t, DrawRule::Half, 0).Code, RatingsError::None);
}

TEST(RatingsTest, InvalidArgumentsAreRefusedByName) {
  PayoffTable t(3);
  ASSERT_EQ(t.Record(0, 1, 2, 1).Code, TableError::None);
  struct Case {
    std::vector<std::int64_t> players;
    DrawRule rule;
    double prior;
    RatingsError code;
    const char* says;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {{0, 3}, DrawRule::Half, 1, RatingsError::UnknownPlayer, "players[1] = 3"},
      {{-1}, DrawRule::Half, 1, RatingsError::UnknownPlayer, "players[0] = -1"},
      {{0, 1, 0}, DrawRule::Half, 1, RatingsError::RepeatedPlayer, "player 0 is listed twice"},
      {{0, 1}, DrawRule::Half, -1, RatingsError::BadPrior, "prior"},
      {{0, 1}, DrawRule::Half, nan, RatingsError::BadPrior, "prior"},
      {{0, 1}, DrawRule::Half, inf, RatingsError::BadPrior, "prior"},
      {{0, 1}, DrawRule::Half, 1e-7, RatingsError::BadPrior, ">= 1e-06"},
      {{0, 1}, static_cast<DrawRule>(7), 1, RatingsError::BadDrawRule, "draw rule 7"},
  };
  for (const Case& c : cases) {
    const RatingsResult r = Ratings(t, c.players, c.rule, c.prior);
    EXPECT_EQ(r.Code, c.code) << r.Error;
    EXPECT_THAT(r.Error, HasSubstr(c.says));
    EXPECT_TRUE(r.Players.empty() && r.Rating.empty());
  }
  // Nobody and one player are valid: nothing to rate, and one rating of 0 fixed by the centring.
  EXPECT_EQ(Ratings(t, std::vector<std::int64_t>{}, DrawRule::Half, 0), RatingsResult{});
  const RatingsResult one = Ratings(t, std::vector<std::int64_t>{1}, DrawRule::Half, 0);
  EXPECT_EQ(one.Code, RatingsError::None);
  EXPECT_EQ(one.Rating, std::vector<double>{0.0});
  EXPECT_EQ(one.StdErr, std::vector<double>{0.0});
  EXPECT_EQ(one.Games, std::vector<std::int64_t>{0});
}

// A subset is rated from its games against each other only, whatever else the table holds;
// its order only permutes the result.
TEST(RatingsTest, ASubsetIgnoresGamesAgainstTheRest) {
  PayoffTable t = RandomLeague(6, 5);
  PayoffTable alone(3);
  const TableCounts c = t.Counts();
  const std::int64_t subset[] = {4, 1, 3};
  for (std::size_t a = 0; a < 3; ++a) {
    for (std::size_t b = a + 1; b < 3; ++b) {
      const auto k = static_cast<std::size_t>(subset[a] * 6 + subset[b]);
      ASSERT_EQ(alone
                    .Record(static_cast<std::int64_t>(a), static_cast<std::int64_t>(b), c.Wins[k],
                            c.Losses[k], c.Draws[k])
                    .Code,
                TableError::None);
    }
  }
  for (const DrawRule rule : {DrawRule::Half, DrawRule::Loss}) {
    const RatingsResult sub = Ratings(t, subset, rule, 1);
    const RatingsResult ref = Ratings(alone, rule, 1);
    ASSERT_EQ(sub.Code, RatingsError::None) << sub.Error;
    EXPECT_EQ(sub.Players, (std::vector<std::int64_t>{4, 1, 3}));
    EXPECT_EQ(sub.Rating, ref.Rating);
    EXPECT_EQ(sub.StdErr, ref.StdErr);
    EXPECT_EQ(sub.Games, ref.Games);
    const std::int64_t reversed[] = {3, 1, 4};
    const RatingsResult back = Ratings(t, reversed, rule, 1);
    for (std::size_t k = 0; k < 3; ++k) {
      EXPECT_NEAR(back.Rating[k], sub.Rating[2 - k], 1e-9);
      EXPECT_NEAR(back.StdErr[k], sub.StdErr[2 - k], 1e-9);
    }
    EXPECT_EQ(RatedPosition(sub, 3), 2);
    EXPECT_EQ(RatedPosition(sub, 0), -1);
  }
}

// Without a selection the ratings span the active players, as every table-wide call does:
// a retired player's games against them are left out, and naming it rates it again.
TEST(RatingsTest, TheDefaultRatesTheActivePlayers) {
  PayoffTable t = RandomLeague(6, 7);
  ASSERT_EQ(t.Retire(2).Code, TableError::None);
  ASSERT_EQ(t.Retire(5).Code, TableError::None);
  const std::int64_t active[] = {0, 1, 3, 4};
  const std::int64_t all[] = {0, 1, 2, 3, 4, 5};
  for (const DrawRule rule : {DrawRule::Half, DrawRule::Loss}) {
    const RatingsResult r = Ratings(t, rule, 1);
    ASSERT_EQ(r.Code, RatingsError::None) << r.Error;
    EXPECT_EQ(r.Players, (std::vector<std::int64_t>{0, 1, 3, 4}));
    EXPECT_EQ(r, Ratings(t, active, rule, 1));
    EXPECT_EQ(RatedPosition(r, 2), -1);
    EXPECT_EQ(Ratings(t, all, rule, 1).Players.size(), 6U);
  }
  ASSERT_EQ(t.Reinstate(2).Code, TableError::None);
  EXPECT_EQ(Ratings(t).Players, (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
  PayoffTable none(2);
  ASSERT_EQ(none.Record(0, 1, 3, 1).Code, TableError::None);
  ASSERT_EQ(none.Retire(0).Code, TableError::None);
  ASSERT_EQ(none.Retire(1).Code, TableError::None);
  EXPECT_TRUE(Ratings(none).Players.empty());
}

// The two draw rules on one table: under Loss a draw is a win and a loss for each side, so
// the ratings are those of a table with the draws replaced by that.
TEST(RatingsTest, DrawRulesCountADrawAsHalfOrAsAGameEachLost) {
  const PayoffTable t = RandomLeague(8, 9);
  const TableCounts c = t.Counts();
  PayoffTable asHalf(8);
  PayoffTable asLoss(8);
  for (std::int64_t i = 0; i < 8; ++i) {
    for (std::int64_t j = i + 1; j < 8; ++j) {
      const auto k = static_cast<std::size_t>(i * 8 + j);
      // Doubled counts with the draws split: the same maximum as half a win each.
      ASSERT_EQ(asHalf.Record(i, j, 2 * c.Wins[k] + c.Draws[k], 2 * c.Losses[k] + c.Draws[k]).Code,
                TableError::None);
      ASSERT_EQ(asLoss.Record(i, j, c.Wins[k] + c.Draws[k], c.Losses[k] + c.Draws[k]).Code,
                TableError::None);
    }
  }
  const RatingsResult half = Ratings(t, DrawRule::Half, 0);
  const RatingsResult loss = Ratings(t, DrawRule::Loss, 0);
  const RatingsResult halfRef = Ratings(asHalf, DrawRule::Half, 0);
  const RatingsResult lossRef = Ratings(asLoss, DrawRule::Half, 0);
  for (std::size_t k = 0; k < 8; ++k) {
    EXPECT_NEAR(half.Rating[k], halfRef.Rating[k], 1e-9);
    EXPECT_NEAR(half.StdErr[k], halfRef.StdErr[k] * std::sqrt(2.0), 1e-9);
    EXPECT_NEAR(loss.Rating[k], lossRef.Rating[k], 1e-9);
    EXPECT_NEAR(loss.StdErr[k], lossRef.StdErr[k], 1e-9);
  }
  EXPECT_NE(half.Rating, loss.Rating);
  EXPECT_EQ(half.Games, loss.Games);  // real games, a draw once
}

TEST(RatingsTest, RepeatedCallsGiveTheSameDoublesAndTheStopIsObeyed) {
  const PayoffTable t = RandomLeague(30, 3);
  const RatingsResult a = Ratings(t);
  const RatingsResult b = Ratings(t);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.Prior, 1.0);
  EXPECT_EQ(a.Draws, DrawRule::Half);
  RatingsResult c = b;
  c.Rating[3] = std::nextafter(c.Rating[3], 1e9);
  EXPECT_FALSE(a == c);

  std::vector<std::int64_t> all(30);
  std::iota(all.begin(), all.end(), 0);
  int calls = 0;
  const RatingsResult stopped =
      Ratings(t, all, DrawRule::Half, 1, [&calls] { return ++calls == 2; });
  EXPECT_EQ(stopped.Code, RatingsError::Interrupted);
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(stopped.Rating.empty());
  int polls = 0;
  EXPECT_EQ(Ratings(t, all, DrawRule::Half, 1, [&polls] { return ++polls < 0; }), a);
  EXPECT_GT(polls, 0);
}

// 420 fits pinned: every size of factorisation around its blocks of four and panels of 32,
// and past the size (256) from which it asks the stop, every prior and draw rule, dense and
// sparse leagues. FNV-1a over the bits of every rating and standard error, the steps and the
// refusals: the same doubles on every build (g++, clang, the sanitizers, -O3 -march=native);
// it changes only when the fit's arithmetic is changed on purpose.
TEST(RatingsTest, FourHundredTwentyFitsArePinned) {
  std::uint64_t hash = 0xcbf29ce484222325U;
  const auto mix = [&](std::uint64_t v) { hash = (hash ^ v) * 0x100000001b3U; };
  int fits = 0;
  std::int64_t polls = 0;
  for (const std::int64_t n : {2, 3, 5, 8, 13, 21, 34, 60, 100, 300}) {
    for (int seed = 0; seed < 3; ++seed) {
      const PayoffTable t = RandomLeague(n, static_cast<std::uint64_t>(1000 * n + seed),
                                         6 + 20 * seed, seed == 2 ? 0.4 : 1.0);
      std::vector<std::int64_t> all(static_cast<std::size_t>(n));
      std::iota(all.begin(), all.end(), 0);
      for (const double prior : {0.0, 1e-6, 0.5, 1.0, 4.0, 20.0, 100.0}) {
        for (const DrawRule rule : {DrawRule::Half, DrawRule::Loss}) {
          const RatingsResult r = Ratings(t, all, rule, prior, [&polls] {
            ++polls;
            return false;
          });
          for (const auto* v : {&r.Rating, &r.StdErr}) {
            for (const double e : *v) {
              mix(std::bit_cast<std::uint64_t>(e));
            }
          }
          mix(static_cast<std::uint64_t>(r.Iterations));
          mix(static_cast<std::uint64_t>(r.Code));
          ++fits;
        }
      }
    }
  }
  EXPECT_EQ(fits, 420);
  // Each Newton step's ask, every 64 rows of reading the counts and of setting up the fit, and
  // every 32 rows of a factorisation at 300 players.
  EXPECT_EQ(polls, 7333);
  EXPECT_EQ(hash, 0xb52c083015d6f307U);
}

TEST(RatingsTest, RatedBotsCarryTheRatingsToTheSelection) {
  PayoffTable t(4);
  ASSERT_EQ(t.Record(0, 1, 1, 3).Code, TableError::None);
  ASSERT_EQ(t.Record(1, 3, 2, 2).Code, TableError::None);
  ASSERT_EQ(t.Record(3, 0, 4, 0).Code, TableError::None);
  const std::int64_t rated[] = {3, 0, 1};
  const RatingsResult r = Ratings(t, rated, DrawRule::Half, 1);
  ASSERT_EQ(r.Code, RatingsError::None);
  std::vector<arena::BotRecord> pool;
  for (int i = 0; i < 4; ++i) {
    pool.push_back({"b" + std::to_string(i), "bot " + std::to_string(i), "url", "key", -5});
  }
  const BotsResult b = RatedBots(r, pool);
  ASSERT_EQ(b.Error, "");
  ASSERT_EQ(b.Bots.size(), 3U);
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(b.Bots[k].BotID, "b" + std::to_string(rated[k]));
    EXPECT_EQ(b.Bots[k].Secret, "key");
    EXPECT_EQ(b.Bots[k].RatingMu, r.Rating[k]);
  }
  EXPECT_EQ(pool[3].RatingMu, -5);  // the pool is not changed
  // The selection then spreads over the ratings: with all three asked for, the strongest
  // (player 3, who beat 0 four times) comes first of the sorted pool.
  std::vector<arena::BotRecord> chosenPool = b.Bots;
  prng::Generator rng(42);
  (void)arena::selectDiverse(chosenPool, 3, rng);
  EXPECT_EQ(chosenPool.front().BotID, "b3");
  EXPECT_THAT(RatedBots(r, std::span(pool).first(3)).Error, HasSubstr("rated player 3"));
  RatingsResult failed = Ratings(t, DrawRule::Half, -1);
  EXPECT_THAT(RatedBots(failed, pool).Error, HasSubstr("carry an error"));
}

TEST(RatingsTest, FromPartsRebuildsAResultAndRefusesWhatNoFitGives) {
  const RatingsResult r = Ratings(RandomLeague(5, 1), DrawRule::Loss, 2);
  ASSERT_EQ(r.Code, RatingsError::None);
  EXPECT_EQ(
      RatingsFromParts(r.Players, r.Rating, r.StdErr, r.Games, r.Draws, r.Prior, r.Iterations), r);
  // The edges of what a fit gives: one player rates 0 with standard error 0, no player at all,
  // a player who never played; each rebuilds as it was.
  const PayoffTable three(3);
  const std::int64_t one[] = {1};
  for (const RatingsResult& edge :
       {Ratings(three, one), Ratings(three, std::span<const std::int64_t>()),
        Ratings(RandomLeague(4, 2), DrawRule::Half, 0.5)}) {
    ASSERT_EQ(edge.Code, RatingsError::None) << edge.Error;
    EXPECT_EQ(RatingsFromParts(edge.Players, edge.Rating, edge.StdErr, edge.Games, edge.Draws,
                               edge.Prior, edge.Iterations),
              edge);
  }
  ASSERT_EQ(Ratings(three, one).StdErr, std::vector<double>{0.0});
  const RatingsResult zeros =
      RatingsFromParts({0, 5}, {0, -0.0}, {0, -0.0}, {0, 0}, DrawRule::Loss, 0, 0);
  EXPECT_EQ(zeros.Code, RatingsError::None) << zeros.Error;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::vector<std::int64_t> players;
    std::vector<double> rating, stdErr;
    std::vector<std::int64_t> games;
    double prior;
    std::int64_t iterations;
    const char* says;
  };
  const Case cases[] = {
      {{0, 1}, {1, -1}, {1}, {1, 1}, 1, 3, "differ in length"},
      {{0, 0}, {1, -1}, {1, 1}, {1, 1}, 1, 3, "listed twice"},
      {{-2, 0}, {1, -1}, {1, 1}, {1, 1}, 1, 3, "negative"},
      {{0, 1}, {nan, -1}, {1, 1}, {1, 1}, 1, 3, "entry 0"},
      {{0, 1}, {1, -1}, {1, -1}, {1, 1}, 1, 3, "entry 1"},
      {{0, 1}, {1, -1}, {1, 1}, {1, -1}, 1, 3, "entry 1"},
      {{0, 1}, {1, -1}, {1, 1}, {1, 1}, -1, 3, "prior"},
      {{0, 1}, {1, -1}, {1, 1}, {1, 1}, 1, -3, "iterations"},
  };
  for (const Case& c : cases) {
    const RatingsResult e = RatingsFromParts(c.players, c.rating, c.stdErr, c.games, DrawRule::Half,
                                             c.prior, c.iterations);
    EXPECT_NE(e.Code, RatingsError::None);
    EXPECT_THAT(e.Error, HasSubstr(c.says));
  }
}

}  // namespace
}  // namespace league
