// The payoff table: its records (mirrored, grown, refused without change, rebuilt from counts,
// all or nothing), its win rates against the arena's interval, the meta-game's Nash mixture,
// active and retired players, selections, draws counted as halves, the learner's PFSP weights,
// merging, equality and the byte form.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "arena/winrate.hpp"
#include "checksum/checksum.hpp"
#include "game.hpp"
#include "league/payoff_table.hpp"
#include "league/pfsp.hpp"
#include "prng/generator.hpp"

namespace league {
namespace {

using test_games::Game;
using ::testing::HasSubstr;

std::uint64_t Bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// A table of n players with random records (draws included) between random pairs.
PayoffTable RandomTable(std::int64_t n, int records, std::uint64_t seed) {
  PayoffTable t(n);
  prng::Generator rng(seed);
  for (int k = 0; k < records; ++k) {
    const auto i = static_cast<std::int64_t>(rng.Below(static_cast<std::uint64_t>(n)));
    const auto j = static_cast<std::int64_t>(rng.Below(static_cast<std::uint64_t>(n)));
    if (i != j) {
      EXPECT_EQ(
          t.Record(i, j, static_cast<std::int64_t>(rng.Below(6)),
                   static_cast<std::int64_t>(rng.Below(6)), static_cast<std::int64_t>(rng.Below(4)))
              .Code,
          TableError::None);
    }
  }
  return t;
}

// Every count of the table, as (wins, losses, draws) of i against j.
std::vector<std::int64_t> Flat(const TableCounts& c) {
  std::vector<std::int64_t> all = c.Wins;
  all.insert(all.end(), c.Losses.begin(), c.Losses.end());
  all.insert(all.end(), c.Draws.begin(), c.Draws.end());
  return all;
}

TEST(PayoffTable, RecordsMirrorAndGrow) {
  PayoffTable t(2);
  EXPECT_EQ(t.Size(), 2);
  ASSERT_EQ(t.Record(0, 1, 3, 2, 1).Code, TableError::None);
  ASSERT_EQ(t.Record(1, 0, 4, 0).Code, TableError::None);
  // Players 2..6 join: the storage grows past its first capacity and keeps the counts.
  for (std::int64_t k = 2; k < 7; ++k) {
    EXPECT_EQ(t.AddPlayer(), k);
  }
  ASSERT_EQ(t.Record(6, 0, 1, 5, 2).Code, TableError::None);
  const TableCounts c = t.Counts();
  const auto at = [](std::int64_t i, std::int64_t j) {
    return static_cast<std::size_t>(i * 7 + j);
  };
  EXPECT_EQ(c.Wins[at(0, 1)], 3);
  EXPECT_EQ(c.Losses[at(0, 1)], 2 + 4);
  EXPECT_EQ(c.Wins[at(1, 0)], 2 + 4);
  EXPECT_EQ(c.Losses[at(1, 0)], 3);
  EXPECT_EQ(c.Draws[at(0, 1)], 1);
  EXPECT_EQ(c.Draws[at(1, 0)], 1);
  EXPECT_EQ(c.Wins[at(6, 0)], 1);
  EXPECT_EQ(c.Losses[at(0, 6)], 1);
  EXPECT_EQ(c.Wins[at(0, 6)], 5);
  EXPECT_EQ(c.Draws[at(0, 6)], 2);
  std::int64_t all = 0;
  for (const std::int64_t v : Flat(c)) {
    all += v;
  }
  EXPECT_EQ(all, 2 * (6 + 4 + 8));  // every game counted once from each side
  EXPECT_EQ(PayoffTable(-3).Size(), 0);
}

TEST(PayoffTable, RefusalsChangeNothing) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  PayoffTable t(3);
  ASSERT_EQ(t.Record(0, 1, kMax - 10, 0).Code, TableError::None);
  ASSERT_EQ(t.Record(1, 2, 5, 5, 5).Code, TableError::None);
  const std::vector<std::int64_t> before = Flat(t.Counts());
  struct Case {
    std::int64_t i, j, w, l, d;
    TableError code;
    const char* text;
  };
  const std::vector<Case> cases{
      {3, 0, 1, 0, 0, TableError::UnknownPlayer, "player 3 is not in the table (size 3)"},
      {0, -1, 1, 0, 0, TableError::UnknownPlayer, "player -1"},
      {2, 2, 1, 0, 0, TableError::SamePlayer, "against itself"},
      {0, 2, -1, 0, 0, TableError::NegativeCount, "wins is negative (-1)"},
      {0, 2, 0, -4, 0, TableError::NegativeCount, "losses"},
      {0, 2, 0, 0, -1, TableError::NegativeCount, "draws"},
      {0, 1, 11, 0, 0, TableError::Overflow, "int64"},  // wins[0][1] would wrap
      {1, 0, 0, 11, 0, TableError::Overflow, "int64"},  // the same count, from the other side
      {0, 1, 0, 0, 11, TableError::Overflow, "int64"},  // the pair's total would wrap
      {2, 0, kMax, kMax, 0, TableError::Overflow, "int64"},
  };
  for (const Case& c : cases) {
    const TableStatus s = t.Record(c.i, c.j, c.w, c.l, c.d);
    EXPECT_EQ(s.Code, c.code) << c.text;
    EXPECT_THAT(s.Message, HasSubstr(c.text));
    EXPECT_EQ(Flat(t.Counts()), before) << c.text;
  }
  // The pair's total reaches int64's maximum exactly: accepted.
  EXPECT_EQ(t.Record(0, 1, 4, 3, 3).Code, TableError::None);
}

TEST(PayoffTable, FromCountsRebuildsOrRefuses) {
  PayoffTable t(4);
  ASSERT_EQ(t.Record(0, 1, 3, 2, 1).Code, TableError::None);
  ASSERT_EQ(t.Record(3, 2, 0, 7).Code, TableError::None);
  const auto [copy, status] = PayoffTable::FromCounts(4, t.Counts());
  ASSERT_EQ(status.Code, TableError::None);
  EXPECT_EQ(Flat(copy.Counts()), Flat(t.Counts()));
  TableCounts broken = t.Counts();
  broken.Losses[1] += 1;  // 0's losses against 1 no longer 1's wins against 0
  EXPECT_EQ(PayoffTable::FromCounts(4, broken).second.Code, TableError::NotMirrored);
  broken = t.Counts();
  broken.Draws[5] = 1;  // a draw of player 1 against itself
  EXPECT_EQ(PayoffTable::FromCounts(4, broken).second.Code, TableError::NotMirrored);
  broken = t.Counts();
  broken.Wins[2] = -1;  // 0's wins against 2, and 2's losses against 0
  broken.Losses[8] = -1;
  EXPECT_EQ(PayoffTable::FromCounts(4, broken).second.Code, TableError::NegativeCount);
  const auto [none, wrong] = PayoffTable::FromCounts(3, t.Counts());
  EXPECT_EQ(wrong.Code, TableError::LengthMismatch);
  EXPECT_EQ(none.Size(), 0);
}

TEST(PayoffTable, RecordManyIsAllOrNothing) {
  PayoffTable t(4);
  ASSERT_EQ(t.Record(0, 1, 1, 1).Code, TableError::None);
  const std::vector<std::int64_t> before = Flat(t.Counts());
  // Records 0 and 1 are fine, record 2 names an unknown player.
  const std::vector<std::int64_t> i{0, 2, 1};
  const std::vector<std::int64_t> j{1, 3, 9};
  const std::vector<std::int64_t> w{2, 0, 1};
  const std::vector<std::int64_t> l{0, 3, 0};
  const std::vector<std::int64_t> d{1, 0, 0};
  const TableStatus bad = t.RecordMany(i, j, w, l, d);
  EXPECT_EQ(bad.Code, TableError::UnknownPlayer);
  EXPECT_THAT(bad.Message, HasSubstr("record 2: player 9"));
  EXPECT_EQ(Flat(t.Counts()), before);
  // Overflow by accumulation within the batch: each record alone would fit.
  constexpr std::int64_t kHalf = std::numeric_limits<std::int64_t>::max() / 2 + 1;
  const std::vector<std::int64_t> pair{2, 2};
  const std::vector<std::int64_t> other{3, 3};
  const std::vector<std::int64_t> halves{kHalf, kHalf};
  const std::vector<std::int64_t> zeros{0, 0};
  EXPECT_EQ(t.RecordMany(pair, other, halves, zeros, zeros).Code, TableError::Overflow);
  EXPECT_EQ(Flat(t.Counts()), before);
  const std::vector<std::int64_t> shortList{0};
  EXPECT_EQ(t.RecordMany(i, j, w, l, shortList).Code, TableError::LengthMismatch);
  // The good records, in order: the same counts as one Record each.
  const std::vector<std::int64_t> i2{0, 2, 1, 0};
  const std::vector<std::int64_t> j2{1, 3, 0, 3};
  const std::vector<std::int64_t> w2{2, 0, 1, 7};
  const std::vector<std::int64_t> l2{0, 3, 0, 1};
  const std::vector<std::int64_t> d2{1, 0, 0, 2};
  ASSERT_EQ(t.RecordMany(i2, j2, w2, l2, d2).Code, TableError::None);
  PayoffTable one(4);
  ASSERT_EQ(one.Record(0, 1, 1, 1).Code, TableError::None);
  for (std::size_t k = 0; k < i2.size(); ++k) {
    ASSERT_EQ(one.Record(i2[k], j2[k], w2[k], l2[k], d2[k]).Code, TableError::None);
  }
  EXPECT_EQ(Flat(t.Counts()), Flat(one.Counts()));
}

TEST(PayoffTable, WinRatesAreTheArenasIntervalBitForBit) {
  PayoffTable t(5);
  prng::Generator rng(8);
  for (int k = 0; k < 40; ++k) {
    const auto i = static_cast<std::int64_t>(rng.Below(5));
    const auto j = static_cast<std::int64_t>(rng.Below(5));
    if (i != j) {
      ASSERT_EQ(
          t.Record(i, j, static_cast<std::int64_t>(rng.Below(9)),
                   static_cast<std::int64_t>(rng.Below(9)), static_cast<std::int64_t>(rng.Below(3)))
              .Code,
          TableError::None);
    }
  }
  t.AddPlayer();  // a newcomer who has played nobody
  const TableCounts c = t.Counts();
  const TableRates r = t.WinRates(Draws::Loss);
  ASSERT_EQ(r.Rate.size(), 36U);
  const auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
  for (std::size_t k = 0; k < 36; ++k) {
    const arena::WinRateResult want =
        arena::WinRate(c.Wins[k], c.Wins[k] + c.Losses[k] + c.Draws[k]);
    EXPECT_EQ(bits(r.Rate[k]), bits(want.Rate)) << k;
    EXPECT_EQ(bits(r.Lower[k]), bits(want.Lower)) << k;
    EXPECT_EQ(bits(r.Upper[k]), bits(want.Upper)) << k;
    const bool neutral = k % 7 == 0 || k >= 30 || k % 6 == 5;  // diagonal and the newcomer
    if (neutral) {
      EXPECT_EQ(r.Rate[k], 0.5);
      EXPECT_EQ(r.Lower[k], 0.0);
      EXPECT_EQ(r.Upper[k], 1.0);
    }
  }
}

TEST(PayoffTable, MetaNash) {
  // Rock-paper-scissors among three, and a fourth who loses to everyone: the mixture is
  // uniform over the three and gives the fourth nothing, by either method.
  PayoffTable t(4);
  for (std::int64_t k = 0; k < 3; ++k) {
    ASSERT_EQ(t.Record(k, (k + 1) % 3, 6, 2, 2).Code, TableError::None);
    ASSERT_EQ(t.Record(3, k, 1, 9).Code, TableError::None);
  }
  for (const NashMethod method : {NashMethod::Any, NashMethod::MaxEntropy}) {
    for (const Draws draws : {Draws::Half, Draws::Loss}) {
      const MetaNashResult r = t.MetaNash(method, draws);
      ASSERT_EQ(r.Status.Code, TableError::None);
      EXPECT_EQ(r.Players, (std::vector<std::int64_t>{0, 1, 2, 3}));
      for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_NEAR(r.Mix[k], 1.0 / 3.0, 1e-15);
        EXPECT_NEAR(r.NashAverage[k], 0.0, 1e-15);
      }
      EXPECT_EQ(r.Mix[3], 0.0);
      EXPECT_LT(r.NashAverage[3], -0.5);
      EXPECT_LE(r.Gap, 1e-15);
    }
  }
  // The game solved is rate - rateᵀ, and the simplex's answer is SolveZeroSum's row mix.
  const TableRates rates = t.WinRates(Draws::Loss);
  Game g{4, 4, std::vector<double>(16)};
  for (std::size_t i = 0; i < 4; ++i) {
    for (std::size_t j = 0; j < 4; ++j) {
      g.a[i * 4 + j] = rates.Rate[i * 4 + j] - rates.Rate[j * 4 + i];
    }
  }
  EXPECT_EQ(t.PopulationGame(Draws::Loss).Game, g.a);
  const ZeroSumResult direct = SolveZeroSum(g.a, 4, 4);
  EXPECT_EQ(t.MetaNash(NashMethod::Any, Draws::Loss).Mix, direct.RowMix);
  EXPECT_EQ(PayoffTable().MetaNash().Status.Code, TableError::EmptySelection);
}

TEST(TableMembers, RetiredPlayersKeepTheirPlaceButLeaveTheDefaults) {
  PayoffTable t = RandomTable(5, 40, 1);
  const PayoffTable before = t;
  ASSERT_EQ(t.Retire(1).Code, TableError::None);
  ASSERT_EQ(t.Retire(3).Code, TableError::None);
  EXPECT_FALSE(t.IsActive(1));
  EXPECT_TRUE(t.IsActive(0));
  EXPECT_FALSE(t.IsActive(5));
  EXPECT_EQ(t.ActivePlayers(), (std::vector<std::int64_t>{0, 2, 4}));
  EXPECT_EQ(t.Counts().Wins, before.Counts().Wins);  // counts untouched
  EXPECT_FALSE(t == before);                         // but the marks differ
  // The defaults span the active players, and equal the explicit selection.
  const std::vector<std::int64_t> active{0, 2, 4};
  const TableRates d = t.WinRates();
  const TableRates e = t.WinRates(active, Draws::Half);
  EXPECT_EQ(d.Players, active);
  EXPECT_EQ(d.Rate, e.Rate);
  EXPECT_EQ(t.MetaNash().Mix, t.MetaNash(active, NashMethod::MaxEntropy, Draws::Half).Mix);
  // A newcomer is active; indices stay; a retired player can be recorded and reinstated.
  EXPECT_EQ(t.AddPlayer(), 5);
  EXPECT_EQ(t.ActivePlayers(), (std::vector<std::int64_t>{0, 2, 4, 5}));
  EXPECT_EQ(t.Record(1, 5, 2, 1).Code, TableError::None);
  ASSERT_EQ(t.Reinstate(1).Code, TableError::None);
  EXPECT_EQ(t.ActivePlayers(), (std::vector<std::int64_t>{0, 1, 2, 4, 5}));
  for (const std::int64_t bad : {-1, 6}) {
    const PayoffTable same = t;
    EXPECT_EQ(t.Retire(bad).Code, TableError::UnknownPlayer);
    EXPECT_EQ(t.Reinstate(bad).Code, TableError::UnknownPlayer);
    EXPECT_TRUE(t == same);
  }
  // Growing the storage keeps the marks.
  ASSERT_EQ(t.Retire(2).Code, TableError::None);
  for (int k = 0; k < 20; ++k) {
    (void)t.AddPlayer();
  }
  EXPECT_FALSE(t.IsActive(2));
  EXPECT_TRUE(t.IsActive(25));
}

TEST(TableMembers, SelectionsPickAndOrderThePlayers) {
  const PayoffTable t = RandomTable(6, 60, 2);
  const TableRates all = t.WinRates(Draws::Half);
  const std::vector<std::int64_t> pick{4, 0, 5};
  const TableRates some = t.WinRates(pick, Draws::Half);
  ASSERT_EQ(some.Status.Code, TableError::None);
  EXPECT_EQ(some.Players, pick);
  for (std::size_t a = 0; a < 3; ++a) {
    for (std::size_t b = 0; b < 3; ++b) {
      const auto i = static_cast<std::size_t>(pick[a]);
      const auto j = static_cast<std::size_t>(pick[b]);
      EXPECT_EQ(Bits(some.Rate[a * 3 + b]), Bits(all.Rate[i * 6 + j]));
      EXPECT_EQ(Bits(some.Upper[a * 3 + b]), Bits(all.Upper[i * 6 + j]));
      EXPECT_EQ(some.Games[a * 3 + b], all.Games[i * 6 + j]);
    }
  }
  struct Case {
    std::vector<std::int64_t> players;
    TableError code;
    const char* text;
  };
  const std::vector<Case> cases{
      {{0, 6}, TableError::UnknownPlayer, "players[1]: player 6 is not in the table"},
      {{-2}, TableError::UnknownPlayer, "players[0]: player -2"},
      {{3, 1, 3}, TableError::DuplicatePlayer, "players[2]: player 3 is selected twice"},
  };
  for (const Case& c : cases) {
    const TableRates r = t.WinRates(c.players, Draws::Loss);
    EXPECT_EQ(r.Status.Code, c.code);
    EXPECT_THAT(r.Status.Message, HasSubstr(c.text));
    EXPECT_TRUE(r.Rate.empty());
    EXPECT_EQ(t.MetaNash(c.players, NashMethod::Any, Draws::Half).Status.Code, c.code);
    EXPECT_EQ(t.PopulationGame(c.players, Draws::Half).Status.Code, c.code);
  }
  // An empty selection: empty rates, and no meta-game to solve.
  EXPECT_TRUE(t.WinRates(std::vector<std::int64_t>{}, Draws::Half).Rate.empty());
  EXPECT_EQ(
      t.MetaNash(std::vector<std::int64_t>{}, NashMethod::MaxEntropy, Draws::Half).Status.Code,
      TableError::EmptySelection);
}

TEST(TableDraws, HalfAWinForEachSide) {
  // 3 wins, 1 loss, 6 draws: as halves 0.6 and 0.4 (they add up to 1); as losses 0.3 and 0.1.
  PayoffTable t(3);
  ASSERT_EQ(t.Record(0, 1, 3, 1, 6).Code, TableError::None);
  ASSERT_EQ(t.Record(0, 2, 3, 0, 1).Code, TableError::None);
  const TableRates half = t.WinRates(Draws::Half);
  const TableRates loss = t.WinRates(Draws::Loss);
  EXPECT_EQ(half.Rate[1], 0.6);
  EXPECT_EQ(half.Rate[3], 0.4);
  EXPECT_EQ(loss.Rate[1], 0.3);
  EXPECT_EQ(loss.Rate[3], 0.1);
  // A whole score of 6 of 10 is the arena's interval of 6 wins of 10, bit for bit.
  const arena::WinRateResult six = arena::WinRate(6, 10);
  EXPECT_EQ(Bits(half.Lower[1]), Bits(six.Lower));
  EXPECT_EQ(Bits(half.Upper[1]), Bits(six.Upper));
  // A half score, 3.5 of 4: the Wilson interval of p = 0.875, n = 4, computed here.
  const double n = 4;
  const double p = 3.5 / 4;
  const double z = 1.96;
  const double center = (p + z * z / (2 * n)) / (1 + z * z / n);
  const double margin = z * std::sqrt(p * (1 - p) / n + z * z / (4 * n * n)) / (1 + z * z / n);
  EXPECT_EQ(half.Rate[2], 0.875);
  EXPECT_NEAR(half.Lower[2], center - margin, 1e-15);
  EXPECT_NEAR(half.Upper[2], std::min(1.0, center + margin), 1e-15);
  EXPECT_LT(half.Lower[2], half.Rate[2]);
  // Without draws both ways are the arena's, bit for bit; unplayed pairs and the diagonal
  // are neutral, and Games tells them apart.
  PayoffTable noDraws(4);
  ASSERT_EQ(noDraws.Record(0, 1, 7, 2).Code, TableError::None);
  ASSERT_EQ(noDraws.Record(2, 1, 0, 5).Code, TableError::None);
  const TableRates h = noDraws.WinRates(Draws::Half);
  const TableRates l = noDraws.WinRates(Draws::Loss);
  for (std::size_t k = 0; k < 16; ++k) {
    EXPECT_EQ(Bits(h.Rate[k]), Bits(l.Rate[k])) << k;
    EXPECT_EQ(Bits(h.Lower[k]), Bits(l.Lower[k])) << k;
    EXPECT_EQ(Bits(h.Upper[k]), Bits(l.Upper[k])) << k;
  }
  EXPECT_EQ(h.Games, (std::vector<std::int64_t>{0, 9, 0, 0, 9, 0, 5, 0, 0, 5, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(h.Rate[3], 0.5);  // unplayed
  EXPECT_EQ(h.Rate[0], 0.5);  // diagonal
  // The population game with halves: 2 r - 1 for a played pair.
  const PopulationGameResult g = t.PopulationGame(Draws::Half);
  EXPECT_NEAR(g.Game[1], 0.2, 1e-15);
  EXPECT_EQ(g.Game[3], -g.Game[1]);
}

TEST(TablePfsp, WeightsOverTheOtherPlayers) {
  PayoffTable t(5);
  ASSERT_EQ(t.Record(0, 1, 1, 9).Code, TableError::None);  // 0 loses to 1: 0.1
  ASSERT_EQ(t.Record(0, 2, 5, 5).Code, TableError::None);  // even
  ASSERT_EQ(t.Record(0, 3, 9, 1).Code, TableError::None);  // 0 beats 3: 0.9
  // Player 4 is unplayed: an even opponent, rate 0.5.
  const LearnerWeights w = Pfsp(t, 0, Weighting::Squared);
  ASSERT_EQ(w.Status.Code, TableError::None);
  EXPECT_EQ(w.Opponents, (std::vector<std::int64_t>{1, 2, 3, 4}));
  const std::vector<double> rates{0.1, 0.5, 0.9, 0.5};
  const WeightsResult want = PfspWeights(rates, Weighting::Squared);
  EXPECT_EQ(w.Weights, want.Weights);
  // Retired players are left out by default; a selection may name anyone, the learner is
  // dropped from it, and its order is kept.
  ASSERT_EQ(t.Retire(1).Code, TableError::None);
  EXPECT_EQ(Pfsp(t, 0, Weighting::Linear).Opponents, (std::vector<std::int64_t>{2, 3, 4}));
  const std::vector<std::int64_t> pick{3, 0, 1};
  const LearnerWeights s = Pfsp(t, 0, pick, Weighting::Linear, Draws::Half);
  EXPECT_EQ(s.Opponents, (std::vector<std::int64_t>{3, 1}));
  EXPECT_NEAR(s.Weights[0], 0.1 / 1.0, 1e-15);
  EXPECT_NEAR(s.Weights[1], 0.9 / 1.0, 1e-15);
  // A retired learner still gets weights; errors name the fault.
  EXPECT_EQ(Pfsp(t, 1, Weighting::Squared).Opponents, (std::vector<std::int64_t>{0, 2, 3, 4}));
  EXPECT_EQ(Pfsp(t, 7, Weighting::Squared).Status.Code, TableError::UnknownPlayer);
  const std::vector<std::int64_t> onlyLearner{0};
  EXPECT_EQ(Pfsp(t, 0, onlyLearner, Weighting::Squared, Draws::Half).Status.Code,
            TableError::EmptySelection);
  const std::vector<std::int64_t> twice{2, 2};
  EXPECT_EQ(Pfsp(t, 0, twice, Weighting::Squared, Draws::Half).Status.Code,
            TableError::DuplicatePlayer);
  EXPECT_EQ(Pfsp(t, 0, static_cast<Weighting>(9)).Status.Code, TableError::UnknownWeighting);
}

TEST(TableMerge, AddsCountsCommutativelyAndAssociatively) {
  const PayoffTable a = RandomTable(6, 50, 11);
  const PayoffTable b = RandomTable(6, 50, 12);
  PayoffTable c = RandomTable(6, 50, 13);
  ASSERT_EQ(c.Retire(4).Code, TableError::None);
  const auto merged = [](PayoffTable x, const PayoffTable& y) {
    EXPECT_EQ(x.Merge(y).Code, TableError::None);
    return x;
  };
  EXPECT_TRUE(merged(a, b) == merged(b, a));
  EXPECT_TRUE(merged(merged(a, b), c) == merged(a, merged(b, c)));
  EXPECT_FALSE(merged(a, c).IsActive(4));  // retired in either: retired
  // The counts are the sums, as recording everything into one table gives.
  const TableCounts ab = merged(a, b).Counts();
  const TableCounts ca = a.Counts();
  const TableCounts cb = b.Counts();
  for (std::size_t k = 0; k < ab.Wins.size(); ++k) {
    EXPECT_EQ(ab.Wins[k], ca.Wins[k] + cb.Wins[k]);
    EXPECT_EQ(ab.Draws[k], ca.Draws[k] + cb.Draws[k]);
  }
  // With itself: doubled.
  PayoffTable self = a;
  ASSERT_EQ(self.Merge(self).Code, TableError::None);
  EXPECT_EQ(self.Counts().Wins[1], 2 * a.Counts().Wins[1]);
  // Refusals change nothing.
  PayoffTable big(6);
  ASSERT_EQ(big.Record(2, 5, std::numeric_limits<std::int64_t>::max() - 1, 0).Code,
            TableError::None);
  PayoffTable one(6);
  ASSERT_EQ(one.Record(0, 1, 1, 0).Code, TableError::None);  // fits
  ASSERT_EQ(one.Record(5, 2, 2, 0).Code, TableError::None);  // 2's total would wrap
  const PayoffTable keep = big;
  const TableStatus overflow = big.Merge(one);
  EXPECT_EQ(overflow.Code, TableError::Overflow);
  EXPECT_THAT(overflow.Message, HasSubstr("players 2 and 5"));
  EXPECT_TRUE(big == keep);
  const TableStatus size = big.Merge(PayoffTable(5));
  EXPECT_EQ(size.Code, TableError::SizeMismatch);
  EXPECT_TRUE(big == keep);
}

// The bytes of `body` with its checksum recomputed: a forged form that reaches the checks
// behind the checksum.
std::string Resealed(std::string bytes) {
  bytes.resize(bytes.size() - 8);
  checksum::AppendLittle64(bytes, checksum::Xxh3(bytes));
  return bytes;
}

void PutI64(std::string& bytes, std::size_t at, std::int64_t v) {
  for (int i = 0; i < 8; ++i) {
    bytes[at + static_cast<std::size_t>(i)] =
        static_cast<char>(static_cast<unsigned char>(static_cast<std::uint64_t>(v) >> (8 * i)));
  }
}

TEST(TableBytes, RoundTripAndCanonicalForm) {
  PayoffTable t = RandomTable(7, 80, 21);
  ASSERT_EQ(t.Retire(2).Code, TableError::None);
  (void)t.AddPlayer();  // an unplayed newcomer
  const std::string bytes = t.ToBytes();
  const TableParse back = PayoffTable::FromBytes(bytes);
  ASSERT_TRUE(back.Table.has_value()) << back.Error;
  EXPECT_TRUE(*back.Table == t);
  EXPECT_EQ(back.Table->ToBytes(), bytes);
  EXPECT_FALSE(back.Table->IsActive(2));
  // The layout: magic, version, players, marks, pair count, 40 bytes a pair, checksum.
  EXPECT_EQ(bytes.substr(0, 8), "QELTPTAB");
  std::int64_t pairs = 0;
  const TableCounts c = t.Counts();
  for (std::size_t i = 0; i < 8; ++i) {
    for (std::size_t j = i + 1; j < 8; ++j) {
      pairs += c.Wins[i * 8 + j] + c.Losses[i * 8 + j] + c.Draws[i * 8 + j] > 0 ? 1 : 0;
    }
  }
  EXPECT_EQ(bytes.size(), static_cast<std::size_t>(28 + 8 + 40 * pairs + 8));
  // The same records in another order and through other copies give the same bytes.
  PayoffTable other(8);
  for (std::int64_t i = 7; i >= 0; --i) {
    for (std::int64_t j = 0; j < 8; ++j) {
      const auto k = static_cast<std::size_t>(i * 8 + j);
      if (i < j && c.Wins[k] + c.Losses[k] + c.Draws[k] > 0) {
        ASSERT_EQ(other.Record(j, i, c.Losses[k], c.Wins[k], c.Draws[k]).Code, TableError::None);
      }
    }
  }
  ASSERT_EQ(other.Retire(2).Code, TableError::None);
  EXPECT_EQ(other.ToBytes(), bytes);
  // An empty table.
  const TableParse empty = PayoffTable::FromBytes(PayoffTable().ToBytes());
  ASSERT_TRUE(empty.Table.has_value());
  EXPECT_EQ(empty.Table->Size(), 0);
}

TEST(TableBytes, EveryFaultIsNamed) {
  PayoffTable t(3);
  ASSERT_EQ(t.Record(0, 1, 2, 1, 1).Code, TableError::None);
  ASSERT_EQ(t.Record(1, 2, 0, 3, 0).Code, TableError::None);
  const std::string good = t.ToBytes();  // 28 + 3 marks + 2 pairs + checksum = 119 bytes
  ASSERT_EQ(good.size(), 119U);
  const std::size_t marks = 20;
  const std::size_t pair0 = 31;
  const std::size_t pair1 = pair0 + 40;
  struct Case {
    std::string bytes;
    const char* text;
  };
  std::vector<Case> cases;
  cases.push_back({"QELTGRID" + good.substr(8), "wrong magic"});
  cases.push_back({good.substr(0, 15), "truncated"});
  cases.push_back({good.substr(0, good.size() - 1), "truncated"});
  cases.push_back({good + "x", "trailing bytes"});
  std::string flipped = good;
  flipped[pair0 + 20] ^= 1;
  cases.push_back({flipped, "checksum mismatch"});
  std::string version = good;
  version[8] = 2;
  cases.push_back({Resealed(version), "unknown format version 2"});
  std::string players = good;
  PutI64(players, 12, -1);
  cases.push_back({Resealed(players), "player count -1"});
  std::string mark = good;
  mark[marks + 1] = 2;
  cases.push_back({Resealed(mark), "player 1: active mark 2"});
  std::string order = good;
  order.replace(pair0, 40, good.substr(pair1, 40));
  order.replace(pair1, 40, good.substr(pair0, 40));
  cases.push_back({Resealed(order), "the pairs must ascend"});
  // A pair recorded twice (its counts would be added twice), the second copy for the first
  // and after it.
  std::string repeated = good;
  repeated.replace(pair1, 40, good.substr(pair0, 40));
  cases.push_back({Resealed(repeated), "pair 1 (0, 1) repeats the pair before it"});
  std::string repeatedLast = good;
  repeatedLast.replace(pair0, 40, good.substr(pair1, 40));
  cases.push_back({Resealed(repeatedLast), "pair 1 (1, 2) repeats the pair before it"});
  std::string range = good;
  PutI64(range, pair1 + 8, 3);
  cases.push_back({Resealed(range), "not two players"});
  std::string same = good;
  PutI64(same, pair0 + 8, 0);
  cases.push_back({Resealed(same), "not two players"});
  std::string negative = good;
  PutI64(negative, pair0 + 16, -4);
  cases.push_back({Resealed(negative), "negative count"});
  std::string zero = good;
  PutI64(zero, pair1 + 24, 0);
  cases.push_back({Resealed(zero), "no games"});
  std::string huge = good;
  PutI64(huge, pair0 + 16, std::numeric_limits<std::int64_t>::max());
  cases.push_back({Resealed(huge), "more games than an int64"});
  std::string count = good;
  PutI64(count, pair0 - 8, 1000);
  cases.push_back({Resealed(count), "the pair count 1000"});
  for (const Case& c : cases) {
    const TableParse r = PayoffTable::FromBytes(c.bytes);
    EXPECT_FALSE(r.Table.has_value()) << c.text;
    EXPECT_THAT(r.Error, HasSubstr(c.text));
  }
  // Every single flipped bit is caught.
  for (std::size_t k = 0; k < good.size() * 8; ++k) {
    std::string b = good;
    b[k / 8] = static_cast<char>(b[k / 8] ^ (1 << (k % 8)));
    EXPECT_FALSE(PayoffTable::FromBytes(b).Table.has_value()) << "bit " << k;
  }
}

}  // namespace
}  // namespace league
