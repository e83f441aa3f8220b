// The league's decisions and its choice of games: the anytime bound, each goal at its
// boundaries (a pair at exactly one half, a player never played, retired players, one
// player), the refusals, and next_games' promises (no retired or unselected player, the same
// games for the same table, a loop that ends).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include "league/allocation.hpp"
#include "league/payoff_table.hpp"
#include "league/ratings.hpp"
#include "prng/generator.hpp"

namespace league {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

double Kl(double p, double q) {
  double d = 0;
  if (p > 0) {
    d += p * std::log(p / q);
  }
  if (p < 1) {
    d += (1 - p) * std::log((1 - p) / (1 - q));
  }
  return d;
}

TEST(AnytimeBound, MeetsItsThresholdAndShrinksWithGames) {
  const double alpha = 0.01;
  for (const auto& [score, games] : std::vector<std::pair<double, std::int64_t>>{
           {7, 10}, {50, 100}, {0, 40}, {40, 40}, {612.5, 1000}}) {
    const ScoreBound b = AnytimeScoreBound(score, games, alpha);
    const double n = static_cast<double>(games);
    const double p = score / n;
    const double beta = std::log(2 * n * (n + 1) / alpha);
    EXPECT_LE(b.Lower, p);
    EXPECT_GE(b.Upper, p);
    // Each edge is where n kl(p, q) reaches the threshold (or the end of [0, 1]).
    if (b.Lower > 0) {
      EXPECT_NEAR(n * Kl(p, b.Lower), beta, 1e-6 * beta) << score << "/" << games;
    }
    if (b.Upper < 1) {
      EXPECT_NEAR(n * Kl(p, b.Upper), beta, 1e-6 * beta) << score << "/" << games;
    }
    const ScoreBound more = AnytimeScoreBound(score * 10, games * 10, alpha);
    EXPECT_LT(more.Upper - more.Lower, b.Upper - b.Lower);
  }
  const ScoreBound none = AnytimeScoreBound(0, 0, alpha);
  EXPECT_EQ(none.Lower, 0);
  EXPECT_EQ(none.Upper, 1);
}

TEST(AnytimeBound, SignAtTheBoundaries) {
  EXPECT_EQ(AnytimeSign(500, 1000, 0.05), 0);  // exactly one half: never decided
  EXPECT_EQ(AnytimeSign(1e6, 2000000, 0.05), 0);
  EXPECT_EQ(AnytimeSign(0, 0, 0.05), 0);  // unplayed
  EXPECT_EQ(AnytimeSign(1000, 1000, 0.05), 1);
  EXPECT_EQ(AnytimeSign(0, 1000, 0.05), -1);
  // Four straight wins are not enough at 0.05: 4 kl(1, 1/2) = 2.77 < log(2 * 4 * 5 / 0.05).
  EXPECT_EQ(AnytimeSign(4, 4, 0.05), 0);
  // The sign flips exactly where n kl(p, 1/2) passes the threshold.
  const double n = 400;
  const double beta = std::log(2 * n * (n + 1) / 0.05);
  double first = 0;
  for (double s = 200; s <= 400; s += 0.5) {
    if (AnytimeSign(s, 400, 0.05) == 1) {
      first = s;
      break;
    }
  }
  ASSERT_GT(first, 200);
  EXPECT_GT(n * Kl(first / n, 0.5), beta);
  EXPECT_LE(n * Kl((first - 0.5) / n, 0.5), beta);
}

TEST(Decide, OrderAtTheBoundaries) {
  PayoffTable t(4);
  ASSERT_EQ(t.Record(0, 1, 300, 0).Code, TableError::None);
  ASSERT_EQ(t.Record(1, 2, 0, 300).Code, TableError::None);    // 2 beats 1
  ASSERT_EQ(t.Record(0, 2, 150, 150).Code, TableError::None);  // exactly one half
  // Player 3 never played.
  DecisionResult d = Decided(t, Goal::Order, 0.05);
  ASSERT_EQ(d.Status.Code, TableError::None);
  EXPECT_FALSE(d.Decided);
  ASSERT_EQ(d.Beats.size(), 16U);
  EXPECT_EQ(d.Beats[0 * 4 + 1], 1);
  EXPECT_EQ(d.Beats[1 * 4 + 0], 0);
  EXPECT_EQ(d.Beats[2 * 4 + 1], 1);
  EXPECT_EQ(d.Beats[0 * 4 + 2] + d.Beats[2 * 4 + 0], 0);
  std::set<std::pair<std::int64_t, std::int64_t>> open;
  for (std::size_t m = 0; m < d.OpenRows.size(); ++m) {
    open.insert({d.OpenRows[m], d.OpenCols[m]});
    EXPECT_GT(d.OpenWeight[m], 0);
  }
  EXPECT_EQ(open,
            (std::set<std::pair<std::int64_t, std::int64_t>>{{0, 2}, {0, 3}, {1, 3}, {2, 3}}));
  // Retiring the even pair's player 2 and the unplayed 3 leaves a decided table; naming
  // them brings them back.
  ASSERT_EQ(t.Retire(2).Code, TableError::None);
  ASSERT_EQ(t.Retire(3).Code, TableError::None);
  d = Decided(t, Goal::Order, 0.05);
  EXPECT_TRUE(d.Decided);
  EXPECT_THAT(d.Players, ElementsAre(0, 1));
  EXPECT_TRUE(d.OpenRows.empty());
  const std::vector<std::int64_t> named = {2, 0};
  d = Decided(t, Goal::Order, 0.05, named, 1);
  EXPECT_FALSE(d.Decided);
  EXPECT_THAT(d.OpenRows, ElementsAre(2));  // row first in the selection's order
  EXPECT_THAT(d.OpenCols, ElementsAre(0));
}

TEST(Decide, OnePlayerAtOnceAnUnplayedTableNever) {
  PayoffTable one(1);
  for (const Goal g : {Goal::Top, Goal::Order, Goal::Nash}) {
    const DecisionResult d = Decided(one, g, 0.05);
    EXPECT_TRUE(d.Decided);
    EXPECT_TRUE(d.OpenRows.empty());
  }
  EXPECT_THAT(Decided(one, Goal::Top, 0.05).Answer, ElementsAre(0));
  EXPECT_THAT(Decided(one, Goal::Nash, 0.05).Answer, ElementsAre(0));
  PayoffTable fresh(3);
  for (const Goal g : {Goal::Top, Goal::Order, Goal::Nash}) {
    const DecisionResult d = Decided(fresh, g, 0.05);
    EXPECT_FALSE(d.Decided);
    EXPECT_FALSE(d.OpenRows.empty());
  }
  // A table of several players whose selection is one of them is decided too.
  const std::vector<std::int64_t> solo = {2};
  EXPECT_TRUE(Decided(fresh, Goal::Order, 0.05, solo, 1).Decided);
}

TEST(Decide, TopNeedsEveryPairAcrossItsBoundary) {
  PayoffTable t(4);
  // 0 > 1 > 2 > 3 strongly, except 0 against 3, which is close.
  ASSERT_EQ(t.Record(0, 1, 200, 20).Code, TableError::None);
  ASSERT_EQ(t.Record(0, 2, 200, 10).Code, TableError::None);
  ASSERT_EQ(t.Record(1, 2, 200, 20).Code, TableError::None);
  ASSERT_EQ(t.Record(1, 3, 200, 10).Code, TableError::None);
  ASSERT_EQ(t.Record(2, 3, 200, 20).Code, TableError::None);
  ASSERT_EQ(t.Record(0, 3, 11, 9).Code, TableError::None);
  DecisionResult d = Decided(t, Goal::Top, 0.05);
  EXPECT_THAT(d.Answer, ElementsAre(0));
  EXPECT_FALSE(d.Decided);
  EXPECT_THAT(d.OpenRows, ElementsAre(0));
  EXPECT_THAT(d.OpenCols, ElementsAre(3));
  // The top two: 0 and 1 each beat 2 and 3; 0 against 3 still open.
  d = Decided(t, Goal::Top, 0.05, 2);
  EXPECT_THAT(d.Answer, ElementsAre(0, 1));
  EXPECT_FALSE(d.Decided);
  ASSERT_EQ(t.Record(0, 3, 200, 0).Code, TableError::None);
  EXPECT_TRUE(Decided(t, Goal::Top, 0.05).Decided);
  EXPECT_TRUE(Decided(t, Goal::Top, 0.05, 2).Decided);
  // Every player is the top set of four: nothing to compare.
  EXPECT_TRUE(Decided(PayoffTable(4), Goal::Top, 0.05, 4).Decided);
  // With player 0 retired the question is about 1, 2 and 3.
  ASSERT_EQ(t.Retire(0).Code, TableError::None);
  d = Decided(t, Goal::Top, 0.05);
  EXPECT_THAT(d.Answer, ElementsAre(1));
  EXPECT_TRUE(d.Decided);
}

TEST(Decide, TopRatingLeaderBeatenForCertainGivesWay) {
  // 1 crushes 2 and 3, so it rates above 0, who beats everyone narrowly, 1 included.
  PayoffTable t(4);
  ASSERT_EQ(t.Record(1, 2, 300, 3).Code, TableError::None);
  ASSERT_EQ(t.Record(1, 3, 300, 3).Code, TableError::None);
  ASSERT_EQ(t.Record(2, 3, 50, 50).Code, TableError::None);
  ASSERT_EQ(t.Record(0, 1, 1200, 800).Code, TableError::None);
  ASSERT_EQ(t.Record(0, 2, 1100, 900).Code, TableError::None);
  ASSERT_EQ(t.Record(0, 3, 1100, 900).Code, TableError::None);
  const RatingsResult r = Ratings(t, DrawRule::Half, 1.0);
  ASSERT_GT(r.Rating[1], r.Rating[0]);
  DecisionResult d = Decided(t, Goal::Top, 0.05);
  EXPECT_THAT(d.Answer, ElementsAre(0));
  EXPECT_FALSE(d.Decided);
  EXPECT_THAT(d.OpenRows, ElementsAre(0, 0));
  EXPECT_THAT(d.OpenCols, ElementsAre(2, 3));
  ASSERT_EQ(t.Record(0, 2, 4400, 3600).Code, TableError::None);
  ASSERT_EQ(t.Record(0, 3, 4400, 3600).Code, TableError::None);
  d = Decided(t, Goal::Top, 0.05);
  EXPECT_TRUE(d.Decided);
  EXPECT_THAT(d.Answer, ElementsAre(0));
}

// Rock, paper, scissors played `games` a pair (`edge` of them won by the winner beyond an
// even split), and a fourth player who loses to all three by `fourth` games of each 100.
PayoffTable Rps(std::int64_t games, std::int64_t edge, std::int64_t fourth) {
  PayoffTable t(fourth > 0 ? 4 : 3);
  const std::int64_t half = (games - edge) / 2;
  EXPECT_EQ(t.Record(0, 1, half + edge, half).Code, TableError::None);
  EXPECT_EQ(t.Record(1, 2, half + edge, half).Code, TableError::None);
  EXPECT_EQ(t.Record(2, 0, half + edge, half).Code, TableError::None);
  if (fourth > 0) {
    for (std::int64_t i = 0; i < 3; ++i) {
      EXPECT_EQ(t.Record(3, i, games * (50 - fourth) / 100, games * (50 + fourth) / 100).Code,
                TableError::None);
    }
  }
  return t;
}

TEST(Decide, NashSupportCertifiedOnlyWithEnoughGames) {
  // A clear cycle and a clearly beaten fourth: the support {0, 1, 2}, decided.
  DecisionResult d = Decided(Rps(20000, 10000, 30), Goal::Nash, 0.05);
  EXPECT_THAT(d.Answer, ElementsAre(0, 1, 2));
  EXPECT_TRUE(d.Decided);
  EXPECT_TRUE(d.OpenRows.empty());
  // The same shape with few games: the support is the same, but not certified, and the
  // pairs that matter are open.
  d = Decided(Rps(40, 20, 30), Goal::Nash, 0.05);
  EXPECT_THAT(d.Answer, ElementsAre(0, 1, 2));
  EXPECT_FALSE(d.Decided);
  EXPECT_FALSE(d.OpenRows.empty());
  // A fourth who is even with everyone is in some equilibrium however many games: its
  // pairs at one half keep the support {0, 1, 2, 3} (even size: never certified).
  d = Decided(Rps(20000, 10000, 0), Goal::Nash, 0.05);
  EXPECT_TRUE(d.Decided);
  PayoffTable even = Rps(20000, 10000, 0);
  even.AddPlayer();
  for (std::int64_t i = 0; i < 3; ++i) {
    ASSERT_EQ(even.Record(3, i, 10000, 10000).Code, TableError::None);
  }
  d = Decided(even, Goal::Nash, 0.05);
  EXPECT_THAT(d.Answer, ElementsAre(0, 1, 2, 3));
  EXPECT_FALSE(d.Decided);
  // A player who beats everyone is the whole support once every one of its pairs is decided.
  PayoffTable pure(3);
  ASSERT_EQ(pure.Record(0, 1, 60, 40).Code, TableError::None);
  ASSERT_EQ(pure.Record(0, 2, 400, 0).Code, TableError::None);
  ASSERT_EQ(pure.Record(1, 2, 2, 1).Code, TableError::None);
  d = Decided(pure, Goal::Nash, 0.05);
  EXPECT_THAT(d.Answer, ElementsAre(0));
  EXPECT_FALSE(d.Decided);
  EXPECT_THAT(d.OpenRows, ElementsAre(0));  // 0 against 1: 1 against 2 cannot change it
  EXPECT_THAT(d.OpenCols, ElementsAre(1));
  ASSERT_EQ(pure.Record(0, 1, 600, 400).Code, TableError::None);
  EXPECT_TRUE(Decided(pure, Goal::Nash, 0.05).Decided);
}

TEST(Decide, RefusalsNameTheArgument) {
  PayoffTable t(3);
  const std::vector<std::int64_t> dup = {0, 0};
  const std::vector<std::int64_t> outside = {0, 5};
  const std::vector<std::int64_t> none;
  struct Case {
    DecisionResult d;
    TableError code;
    const char* text;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {Decided(t, static_cast<Goal>(7), 0.05), TableError::InvalidArgument, "goal"},
      {Decided(t, Goal::Top, 0.0), TableError::InvalidArgument, "delta"},
      {Decided(t, Goal::Top, 1.0), TableError::InvalidArgument, "delta"},
      {Decided(t, Goal::Top, nan), TableError::InvalidArgument, "delta"},
      {Decided(t, Goal::Top, 0.05, 0), TableError::InvalidArgument, "top"},
      {Decided(t, Goal::Order, 0.05, 4), TableError::InvalidArgument, "top"},
      {Decided(t, Goal::Nash, 0.05, dup, 1), TableError::DuplicatePlayer, "twice"},
      {Decided(t, Goal::Nash, 0.05, outside, 1), TableError::UnknownPlayer, "not in the table"},
      {Decided(t, Goal::Nash, 0.05, none, 1), TableError::EmptySelection, "no players"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.d.Status.Code, c.code) << c.text;
    EXPECT_THAT(c.d.Status.Message, HasSubstr(c.text));
    EXPECT_FALSE(c.d.Decided);
    EXPECT_TRUE(c.d.Players.empty());
  }
  const NextGamesResult r = NextGames(t, -1, Goal::Top, 0.05);
  EXPECT_EQ(r.Status.Code, TableError::InvalidArgument);
  EXPECT_THAT(r.Status.Message, HasSubstr("k = -1"));
}

TEST(Decide, StopEndsTheSolves) {
  PayoffTable t = Rps(200, 40, 10);
  for (const Goal g : {Goal::Top, Goal::Nash}) {
    int asked = 0;
    const DecisionResult d = Decided(t, g, 0.05, 1, [&asked] {
      ++asked;
      return true;
    });
    EXPECT_EQ(d.Status.Code, TableError::Stopped);
    EXPECT_GE(asked, 1);
    EXPECT_TRUE(d.Answer.empty());
  }
}

// One game of i against j in a league of win probabilities win[i][j] and draws draw[i][j].
void Play(PayoffTable& t, std::int64_t i, std::int64_t j,
          const std::vector<std::vector<double>>& win, const std::vector<std::vector<double>>& draw,
          prng::Generator& rng) {
  const double u = static_cast<double>(rng.Next() >> 11) * 0x1p-53;
  const auto a = static_cast<std::size_t>(i);
  const auto b = static_cast<std::size_t>(j);
  const std::int64_t w = u < win[a][b] ? 1 : 0;
  const std::int64_t d = (w == 0 && u < win[a][b] + draw[a][b]) ? 1 : 0;
  ASSERT_EQ(t.Record(i, j, w, 1 - w - d, d).Code, TableError::None);
}

TEST(NextGames, OffersOnlyActiveSelectedPlayersTheSameWayEachTime) {
  PayoffTable t(6);
  ASSERT_EQ(t.Record(0, 1, 5, 3).Code, TableError::None);
  ASSERT_EQ(t.Record(2, 4, 1, 1).Code, TableError::None);
  ASSERT_EQ(t.Retire(4).Code, TableError::None);
  const std::vector<std::int64_t> chosen = {5, 4, 1, 2};
  for (const Goal g : {Goal::Top, Goal::Order, Goal::Nash}) {
    const NextGamesResult a = NextGames(t, 50, g, 0.05, chosen, 1);
    ASSERT_EQ(a.Status.Code, TableError::None);
    ASSERT_EQ(a.Rows.size(), 50U);
    for (std::size_t m = 0; m < a.Rows.size(); ++m) {
      for (const std::int64_t p : {a.Rows[m], a.Cols[m]}) {
        EXPECT_NE(p, 4);  // retired, though selected
        EXPECT_TRUE(p == 5 || p == 1 || p == 2) << p;
      }
      EXPECT_NE(a.Rows[m], a.Cols[m]);
    }
    const NextGamesResult b = NextGames(t, 50, g, 0.05, chosen, 1);
    EXPECT_EQ(a.Rows, b.Rows);
    EXPECT_EQ(a.Cols, b.Cols);
    // With a generator: the same seed gives the same games, and the unplayed pairs that
    // matter come first, each once before any repeats.
    prng::Generator r1(9);
    prng::Generator r2(9);
    const NextGamesResult c = NextGames(t, 3, g, 0.05, chosen, 1, &r1);
    const NextGamesResult e = NextGames(t, 3, g, 0.05, chosen, 1, &r2);
    EXPECT_EQ(c.Rows, e.Rows);
    EXPECT_EQ(c.Cols, e.Cols);
    EXPECT_EQ(r1, r2);
    const DecisionResult open = Decided(t, g, 0.05, chosen, 1);
    std::size_t playable = 0;
    for (std::size_t m = 0; m < open.OpenRows.size(); ++m) {
      playable += (open.OpenRows[m] != 4 && open.OpenCols[m] != 4) ? 1 : 0;
    }
    std::set<std::pair<std::int64_t, std::int64_t>> first;
    for (std::size_t m = 0; m < c.Rows.size(); ++m) {
      EXPECT_EQ(t.Pair(c.Rows[m], c.Cols[m]).Wins + t.Pair(c.Rows[m], c.Cols[m]).Losses, 0);
      first.insert({c.Rows[m], c.Cols[m]});
    }
    EXPECT_EQ(first.size(), std::min<std::size_t>(3, playable)) << static_cast<int>(g);
  }
  // Nothing once decided, and k = 0 gives nothing.
  PayoffTable done(2);
  ASSERT_EQ(done.Record(0, 1, 500, 0).Code, TableError::None);
  EXPECT_TRUE(NextGames(done, 10, Goal::Order, 0.05).Rows.empty());
  EXPECT_TRUE(NextGames(t, 0, Goal::Order, 0.05).Rows.empty());
}

TEST(NextGames, TheLoopEndsWithTheTrueAnswer) {
  // Seeded leagues of five: skills plus a cycle among the first three, draws; no pair even.
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    prng::Generator rng(seed);
    const std::size_t n = 5;
    std::vector<std::vector<double>> win(n, std::vector<double>(n, 0));
    std::vector<std::vector<double>> draw(n, std::vector<double>(n, 0));
    const double skill[n] = {2.0, 2.0, 2.0, 0.8, 0.0};
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = i + 1; j < n; ++j) {
        double x = skill[i] - skill[j];
        if (j < 3) x = (j == i + 1) ? 0.9 : -0.9;  // 0 > 1 > 2 > 0
        const double d = 0.1 + 0.1 * static_cast<double>(rng.Below(3));
        const double p = 1 / (1 + std::exp(-x));
        win[i][j] = (1 - d) * p;
        win[j][i] = (1 - d) * (1 - p);
        draw[i][j] = draw[j][i] = d;
      }
    }
    for (const Goal g : {Goal::Order, Goal::Nash}) {
      PayoffTable t(static_cast<std::int64_t>(n));
      int batches = 0;
      DecisionResult d = Decided(t, g, 0.05);
      while (!d.Decided && batches < 2000) {
        const NextGamesResult r = NextGames(t, 100, g, 0.05);
        ASSERT_FALSE(r.Rows.empty());
        for (std::size_t m = 0; m < r.Rows.size(); ++m) {
          Play(t, r.Rows[m], r.Cols[m], win, draw, rng);
        }
        d = Decided(t, g, 0.05);
        ++batches;
      }
      ASSERT_TRUE(d.Decided) << "seed " << seed << " goal " << static_cast<int>(g);
      if (g == Goal::Nash) {
        EXPECT_THAT(d.Answer, ElementsAre(0, 1, 2)) << "seed " << seed;
      } else {
        for (std::size_t i = 0; i < n; ++i) {
          for (std::size_t j = 0; j < n; ++j) {
            EXPECT_EQ(d.Beats[i * n + j] != 0, i != j && win[i][j] > win[j][i]) << seed;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace league
