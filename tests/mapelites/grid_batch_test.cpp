// The grid's batch and read-out operations against loops of the scalar ones, and the flat
// table under growth, extreme keys and the invalidation rules its header states.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "grid_builders.hpp"
#include "mapelites/grid.hpp"
#include "prng/generator.hpp"

namespace mapelites {
namespace {

using testing::Elite;
using testing::GridOf;
using testing::kInf;
using testing::kNaN;

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

std::uint64_t Bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// A batch of candidates over a small grid, so that niches repeat: fitness from a short list
// (ties, infinities, signed zeros; no NaN, which a batch refuses) or any double; descriptors
// mostly in 0..1, sometimes negative, NaN, infinite or exactly on a bin edge.
struct Batch {
  std::vector<std::int64_t> ids;
  std::vector<double> fitness;
  std::vector<double> behaviours;  // four a candidate
};

double Descriptor(prng::Generator& rng) {
  static constexpr std::array<double, 8> kEdges = {0.0,   -0.0, 1.0,  0.9999999999999999,
                                                   -0.01, kNaN, kInf, -kInf};
  const std::uint64_t pick = rng.Below(16);
  if (pick < kEdges.size()) {
    return kEdges[pick];
  }
  return static_cast<double>(rng.Below(1000)) / 900.0 - 0.05;
}

double Fitness(prng::Generator& rng) {
  static constexpr std::array<double, 7> kCommon = {0.5, 0.25, 0.75, kInf, -kInf, 0.0, -0.0};
  const std::uint64_t pick = rng.Below(10);
  if (pick < kCommon.size()) {
    return kCommon[pick];
  }
  return static_cast<double>(rng.Below(1000)) / 1000.0;
}

Batch RandomBatch(std::uint64_t seed, std::size_t n) {
  prng::Generator rng(seed);
  Batch b;
  for (std::size_t i = 0; i < n; ++i) {
    b.ids.push_back(static_cast<std::int64_t>(rng.Below(50)) - 5);
    b.fitness.push_back(Fitness(rng));
    for (int d = 0; d < 4; ++d) {
      b.behaviours.push_back(Descriptor(rng));
    }
  }
  return b;
}

// The bin rule as first written: a library floor, then the cap, then the conversion, with
// the documented bins for NaN and for products at or below -2^63.
std::int64_t FloorRuleBin(double v, std::int64_t size) {
  const double t = std::floor(v * static_cast<double>(size));
  if (std::isnan(t)) {
    return size;
  }
  if (t <= -0x1p63) {
    return kMin;
  }
  return t < static_cast<double>(size - 1) ? static_cast<std::int64_t>(t) : size - 1;
}

// Every way the grid computes a bin (four at once in packed form where it can, one at a time
// otherwise) gives the floor rule's integer: random bit patterns, values near the bins'
// edges, and sizes on both sides of 2^31 and 2^53.
TEST(GridBins, SameIntegerAsTheFloorRule) {
  prng::Generator rng(17);
  for (const std::int64_t size :
       {std::int64_t{1}, std::int64_t{2}, std::int64_t{3}, std::int64_t{10}, std::int64_t{1000},
        std::int64_t{2147483647}, std::int64_t{2147483648}, std::int64_t{1} << 40,
        (std::int64_t{1} << 53) + 4, kMax}) {
    const Grid grid = New(size);
    for (int i = 0; i < 20000; ++i) {
      std::array<double, 4> v{};
      for (double& x : v) {
        switch (rng.Below(4)) {
          case 0:
            x = std::bit_cast<double>(rng.Next());
            break;
          case 1:
            x = static_cast<double>(rng.Below(2001)) / 1000.0 - 1.0;
            break;
          case 2: {  // on or next to an edge k / size
            const double edge = static_cast<double>(static_cast<std::int64_t>(rng.Below(40)) - 20) /
                                static_cast<double>(size);
            x = rng.Below(2) == 0 ? edge : std::nextafter(edge, rng.Below(2) == 0 ? -kInf : kInf);
            break;
          }
          default:
            x = -static_cast<double>(rng.Below(1U << 31)) / static_cast<double>(size);
            break;
        }
      }
      const CellKey got = grid.BehaviorToCell(v[0], v[1], v[2], v[3]);
      for (std::size_t d = 0; d < 4; ++d) {
        ASSERT_EQ(got[d], FloorRuleBin(v[d], size)) << "size " << size << " v " << v[d];
      }
    }
  }
}

TEST(GridAdd, SameAsTryPlaceInOrder) {
  for (const std::int64_t size : {std::int64_t{1}, std::int64_t{2}, std::int64_t{10}}) {
    for (const std::uint64_t seed : {1U, 2U, 3U}) {
      const Batch b = RandomBatch(seed, 600);
      Grid batch = New(size);
      Grid loop = New(size);
      // Start both from the same elites, so the first candidates meet filled niches too, and
      // a NaN elite (which only TryPlace makes) that the batch's candidates meet.
      for (Grid* g : {&batch, &loop}) {
        (void)g->TryPlace(1, 0.5, 0.5, 0.5, 0.5, 0.5);
        (void)g->TryPlace(2, kNaN, 0.0, 0.0, 0.0, 0.0);
      }
      const AddResult got = batch.Add(b.ids, b.fitness, b.behaviours);
      ASSERT_TRUE(got.Error.empty()) << got.Error;
      ASSERT_EQ(got.Status.size(), b.ids.size());
      ASSERT_EQ(got.Value.size(), b.ids.size());
      std::array<int, 3> seen{};
      for (std::size_t i = 0; i < b.ids.size(); ++i) {
        const double* v = &b.behaviours[4 * i];
        const auto [x, y, z, w] = loop.BehaviorToCell(v[0], v[1], v[2], v[3]);
        const Cell before = loop.Get(x, y, z, w);
        const bool placed = loop.TryPlace(b.ids[i], b.fitness[i], v[0], v[1], v[2], v[3]).second;
        const PlaceStatus want = !before.Occupied ? PlaceStatus::kNewNiche
                                 : placed         ? PlaceStatus::kImproved
                                                  : PlaceStatus::kNotPlaced;
        const double value = before.Occupied ? b.fitness[i] - before.Fitness : b.fitness[i];
        EXPECT_EQ(got.Status[i], want) << "size " << size << " seed " << seed << " at " << i;
        EXPECT_EQ(Bits(got.Value[i]), Bits(value)) << "size " << size << " at " << i;
        ++seen[static_cast<std::size_t>(got.Status[i])];
      }
      EXPECT_TRUE(batch == loop) << testing::Describe(batch) << "\n" << testing::Describe(loop);
      // Same first-filled order too: the same byte form and the same walk.
      EXPECT_TRUE(std::equal(batch.Elites().begin(), batch.Elites().end(), loop.Elites().begin(),
                             loop.Elites().end()));
      for (const int s : seen) {
        EXPECT_GT(s, 0) << "the batch should reach every status; size " << size;
      }
    }
  }
}

// Offer is one probe that does what BehaviorToCell, Get and TryPlace in turn do, and tells
// the elite it met: the zero cell for an empty niche, else the elite as it was before.
TEST(GridOffer, SameAsGetThenTryPlace) {
  for (const std::int64_t size : {std::int64_t{1}, std::int64_t{3}, std::int64_t{10}}) {
    const Batch b = RandomBatch(static_cast<std::uint64_t>(size) + 40, 800);
    Grid offered = New(size);
    Grid loop = New(size);
    std::array<int, 3> seen{};
    for (std::size_t i = 0; i < b.ids.size(); ++i) {
      const double* v = &b.behaviours[4 * i];
      const auto [x, y, z, w] = loop.BehaviorToCell(v[0], v[1], v[2], v[3]);
      const Cell before = loop.Get(x, y, z, w);
      const auto [placement, placed] =
          loop.TryPlace(b.ids[i], b.fitness[i], v[0], v[1], v[2], v[3]);
      const OfferResult got = offered.Offer(b.ids[i], b.fitness[i], v[0], v[1], v[2], v[3]);
      const PlaceStatus want = !before.Occupied ? PlaceStatus::kNewNiche
                               : placed         ? PlaceStatus::kImproved
                                                : PlaceStatus::kNotPlaced;
      ASSERT_EQ(got.Status, want) << "size " << size << " at " << i;
      ASSERT_EQ(got.Met, before) << "size " << size << " at " << i;
      ASSERT_EQ(got.Placement, placement) << "size " << size << " at " << i;
      ++seen[static_cast<std::size_t>(got.Status)];
    }
    EXPECT_TRUE(offered == loop) << testing::Describe(offered) << "\n" << testing::Describe(loop);
    for (const int s : seen) {
      EXPECT_GT(s, 0) << "the offers should reach every status; size " << size;
    }
  }
}

// What an offer meets, case by case: the elite before it, whether or not it takes the niche.
TEST(GridOffer, MetIsTheEliteBefore) {
  Grid grid = New(10);
  struct Step {
    std::int64_t id;
    double fitness;
    PlaceStatus status;
    Cell met;
  };
  const std::vector<Step> steps = {
      {1, 0.4, PlaceStatus::kNewNiche, Cell{}},               // empty: the zero cell
      {2, 0.8, PlaceStatus::kImproved, Cell{1, 0.4, true}},   // the elite it replaced
      {3, 0.8, PlaceStatus::kNotPlaced, Cell{2, 0.8, true}},  // a tie keeps the elite
      {4, kNaN, PlaceStatus::kNotPlaced, Cell{2, 0.8, true}},
      {5, 0.1, PlaceStatus::kNotPlaced, Cell{2, 0.8, true}},
      {6, kInf, PlaceStatus::kImproved, Cell{2, 0.8, true}},
  };
  for (const Step& s : steps) {
    const OfferResult r = grid.Offer(s.id, s.fitness, 0.5, 0.55, 0.5, 0.5);
    EXPECT_EQ(r.Status, s.status) << s.id;
    EXPECT_EQ(r.Met, s.met) << s.id;
    EXPECT_EQ(r.Placement, (Placement{5, 5, 5, 5})) << s.id;
  }
  EXPECT_EQ(grid.Get(5, 5, 5, 5), (Cell{6, kInf, true}));
  EXPECT_EQ(grid.Count(), 1);
}

// On a boxed grid that refuses outside values, Offer refuses what TryPlace refuses: nothing
// is probed, met or placed, and the cell is BehaviorToCell's.
TEST(GridOffer, RefusedDescriptorsAreNotOffered) {
  const Box box{{4, 4, 4, 4}, {0, 0, 0, 0}, {1, 1, 1, 1}, Outside::kRefuse};
  BoxedResult made = NewBoxed(box);
  ASSERT_TRUE(made.grid.has_value()) << made.error;
  Grid grid = *made.grid;
  ASSERT_EQ(grid.Offer(1, 0.5, 0.5, 0.5, 0.5, 0.5).Status, PlaceStatus::kNewNiche);
  const Grid before = grid;
  for (const double outside : {1.5, -0.1, kNaN}) {
    const OfferResult r = grid.Offer(2, 0.9, 0.5, outside, 0.5, 0.5);
    const auto [placement, placed] = Grid(before).TryPlace(2, 0.9, 0.5, outside, 0.5, 0.5);
    EXPECT_EQ(r.Status, PlaceStatus::kNotPlaced) << outside;
    EXPECT_FALSE(placed) << outside;
    EXPECT_EQ(r.Met, Cell{}) << outside;
    EXPECT_EQ(r.Placement, placement) << outside;
    EXPECT_TRUE(grid == before) << outside;
  }
}

TEST(GridAdd, ValuesOfEachStatus) {
  Grid grid = New(10);
  (void)grid.TryPlace(0, kNaN, 0.1, 0.1, 0.1, 0.1);  // a NaN elite, by the niche rule
  const std::vector<std::int64_t> ids = {1, 2, 3, 4, 5, 6};
  const std::vector<double> fitness = {0.25, 0.75, 0.5, 9.0, 1.0, 0.5};
  const std::vector<double> behaviours = {
      0.5,  0.5,  0.5, 0.5,  // new niche: value 0.25
      0.5,  0.5,  0.5, 0.5,  // improves 0.25: +0.5
      0.5,  0.5,  0.5, 0.5,  // below 0.75: -0.25
      0.1,  0.1,  0.1, 0.1,  // against the NaN elite: NaN, not placed
      -0.5, kNaN, 1.0, 0,    // new niche [-5, 10, 9, 0]: 1.0
      -0.5, kNaN, 1.0, 0};   // a tie: 0.5 - 1.0
  const AddResult r = grid.Add(ids, fitness, behaviours);
  ASSERT_TRUE(r.Error.empty()) << r.Error;
  using S = PlaceStatus;
  EXPECT_EQ(r.Status, (std::vector<S>{S::kNewNiche, S::kImproved, S::kNotPlaced, S::kNotPlaced,
                                      S::kNewNiche, S::kNotPlaced}));
  EXPECT_EQ(r.Value[0], 0.25);
  EXPECT_EQ(r.Value[1], 0.5);
  EXPECT_EQ(r.Value[2], -0.25);
  EXPECT_TRUE(std::isnan(r.Value[3]));
  EXPECT_EQ(r.Value[4], 1.0);
  EXPECT_EQ(r.Value[5], -0.5);
  EXPECT_EQ(grid.Get(-5, 10, 9, 0).ProgramID, 5);
  EXPECT_EQ(static_cast<int>(S::kNotPlaced), 0);
  EXPECT_EQ(static_cast<int>(S::kImproved), 1);
  EXPECT_EQ(static_cast<int>(S::kNewNiche), 2);

  EXPECT_TRUE(std::isnan(grid.Get(1, 1, 1, 1).Fitness));  // nothing replaces a NaN elite
}

TEST(GridAdd, RefusedBatchPlacesNothing) {
  struct Case {
    std::size_t ids, fitness, behaviours;
    const char* argument;
  };
  for (const Case c :
       {Case{3, 2, 12, "fitness: 2 values for 3 program_ids"},
        Case{3, 4, 12, "fitness: 4 values for 3"},
        Case{3, 3, 11, "behaviors: 11 values for 3 program_ids"},
        Case{3, 3, 16, "behaviors: 16 values"}, Case{0, 0, 4, "behaviors: 4 values for 0"},
        Case{0, 1, 0, "fitness: 1 values for 0"}}) {
    Grid grid = GridOf(10, {{{1, 1, 1, 1}, 1, 0.1}});
    const Grid before = grid;
    const std::vector<std::int64_t> ids(c.ids, 9);
    const std::vector<double> fitness(c.fitness, 1.0);
    const std::vector<double> behaviours(c.behaviours, 0.55);
    const AddResult r = grid.Add(ids, fitness, behaviours);
    EXPECT_NE(r.Error.find(c.argument), std::string::npos) << r.Error;
    EXPECT_TRUE(r.Status.empty() && r.Value.empty());
    EXPECT_TRUE(grid == before);
  }
  // A NaN fitness anywhere is corrupt evidence: the batch is refused, naming the row, before
  // any candidate is placed (the fitter rows ahead of it included). Other fitness values,
  // infinities among them, are numbers and run.
  for (const auto& [fitness, error] :
       {std::pair{std::vector<double>{kNaN, 1.0, 1.0}, "fitness: row 0 is NaN"},
        std::pair{std::vector<double>{1.0, 1.0, -kNaN}, "fitness: row 2 is NaN"},
        std::pair{std::vector<double>{kInf, -kInf, 1.0}, ""}}) {
    Grid grid = GridOf(10, {{{1, 1, 1, 1}, 1, 0.1}});
    const Grid before = grid;
    const AddResult r = grid.Add(
        std::vector<std::int64_t>{7, 8, 9}, fitness,
        std::vector<double>{0.15, 0.15, 0.15, 0.15, 0.5, 0.5, 0.5, 0.5, 0.9, 0.9, 0.9, 0.9});
    if (*error == '\0') {
      EXPECT_TRUE(r.Error.empty()) << r.Error;
      EXPECT_EQ(grid.Count(), 3);
    } else {
      EXPECT_EQ(r.Error.rfind(error, 0), 0U) << r.Error;
      EXPECT_TRUE(r.Status.empty() && r.Value.empty());
      EXPECT_TRUE(grid == before) << testing::Describe(grid);
    }
  }
  // Into the caller's arrays: outputs of another length are refused too, nothing written.
  for (const auto& [statuses, values, argument] :
       {std::tuple{std::size_t{2}, std::size_t{3}, "status: 2 entries for 3"},
        std::tuple{std::size_t{3}, std::size_t{4}, "value: 4 entries for 3"}}) {
    Grid grid = New(10);
    std::vector<std::int8_t> status(statuses, 7);
    std::vector<double> value(values, 7.0);
    const BatchOutcome r =
        grid.AddInto(std::vector<std::int64_t>{1, 2, 3}, std::vector<double>{1, 2, 3},
                     std::vector<double>(12, 0.5), status, value);
    EXPECT_EQ(r.End, BatchEnd::kRefused);
    EXPECT_EQ(r.Error.rfind(argument, 0), 0U) << r.Error;
    EXPECT_EQ(grid.Count(), 0);
    EXPECT_EQ(status, std::vector<std::int8_t>(statuses, 7));
    EXPECT_EQ(value, std::vector<double>(values, 7.0));
  }
  Grid grid = New(10);
  const AddResult empty = grid.Add({}, {}, {});
  EXPECT_TRUE(empty.Error.empty() && empty.Status.empty() && grid.Count() == 0);
}

TEST(GridGetMany, SameAsGetOfEachRow) {
  const Batch b = RandomBatch(7, 400);
  Grid grid = New(3);
  (void)grid.Add(std::span(b.ids).first(200), std::span(b.fitness).first(200),
                 std::span(b.behaviours).first(800));
  const CellsResult got = grid.GetMany(b.behaviours);
  ASSERT_TRUE(got.Error.empty()) << got.Error;
  ASSERT_EQ(got.Cells.size(), 400U);
  std::size_t found = 0;
  for (std::size_t i = 0; i < 400; ++i) {
    const double* v = &b.behaviours[4 * i];
    const auto [x, y, z, w] = grid.BehaviorToCell(v[0], v[1], v[2], v[3]);
    EXPECT_TRUE(got.Cells[i] == grid.Get(x, y, z, w)) << i;
    found += got.Cells[i].Occupied ? 1 : 0;
  }
  EXPECT_GT(found, 200U);  // every placed row, and repeats of their niches
  EXPECT_LT(found, 400U);  // and some empty niches: the zero cell

  const CellsResult bad = grid.GetMany(std::vector<double>(7, 0.5));
  EXPECT_NE(bad.Error.find("behaviors: 7 values"), std::string::npos) << bad.Error;
  EXPECT_TRUE(bad.Cells.empty());
  EXPECT_TRUE(grid.GetMany({}).Cells.empty());
}

TEST(GridStats, FiguresOfAKnownGrid) {
  // Two elites inside the grid; outside it a fitter niche with a negative bin and one in the
  // NaN bin; and a NaN elite inside: five niches, of which the figures count two, and the
  // outside and NaN niches apart.
  const Grid grid = GridOf(10, {{{1, 2, 3, 4}, 1, 0.5},
                                {{9, 9, 9, 9}, 2, 2.0},
                                {{-1, 0, 0, 0}, 3, 7.0},
                                {{10, 0, 0, 0}, 4, 1.5},
                                {{5, 5, 5, 5}, 5, kNaN}});
  const ArchiveStats s = grid.Stats();
  EXPECT_EQ(s.NumElites, 2);
  EXPECT_EQ(s.NumOutside, 2);
  EXPECT_EQ(s.NumNaN, 1);
  EXPECT_EQ(s.Coverage, 2.0 / 10000.0);
  EXPECT_EQ(s.QDScore, 2.5);
  EXPECT_EQ(s.NormQDScore, 2.5 / 10000.0);
  EXPECT_EQ(s.ObjMax, 2.0);  // not the outside niche's 7
  EXPECT_EQ(s.ObjMean, 1.25);
  const ArchiveStats offset = grid.Stats(-1.0);
  EXPECT_EQ(offset.QDScore, 4.5);  // two elites, each one more
  EXPECT_EQ(offset.NormQDScore, 4.5 / 10000.0);
  EXPECT_EQ(offset.ObjMax, 2.0);
  EXPECT_EQ(offset.ObjMean, 1.25);
  EXPECT_EQ(offset.Coverage, s.Coverage);
  // The best elite is one of the counted ones.
  const auto best = grid.BestElite();
  ASSERT_TRUE(best.has_value());
  EXPECT_EQ(best->first, (CellKey{9, 9, 9, 9}));
}

TEST(GridStats, EmptyAndNaNOnlyGrids) {
  for (const Grid& grid :
       {New(10), GridOf(10, {{{1, 1, 1, 1}, 1, kNaN}, {{2, 1, 1, 1}, 2, kNaN}})}) {
    const ArchiveStats s = grid.Stats(0.5);
    EXPECT_EQ(s.NumElites, 0);
    EXPECT_EQ(s.NumNaN, grid.Count());
    EXPECT_EQ(Bits(s.Coverage), Bits(0.0));
    EXPECT_EQ(Bits(s.QDScore), Bits(0.0));
    EXPECT_EQ(Bits(s.NormQDScore), Bits(0.0));
    EXPECT_TRUE(std::isnan(s.ObjMax));
    EXPECT_TRUE(std::isnan(s.ObjMean));
  }
  // The largest size: size^4 as a double, (s*s)*(s*s), about 7e75.
  const Grid huge = GridOf(kMax, {{{0, 0, 0, 0}, 1, 2.0}});
  const auto s = static_cast<double>(kMax);
  EXPECT_EQ(huge.Stats().Coverage, 1.0 / ((s * s) * (s * s)));
  EXPECT_EQ(huge.Stats().NormQDScore, 2.0 / ((s * s) * (s * s)));
  EXPECT_EQ(huge.Stats().QDScore, 2.0);
}

TEST(GridStats, QDScoreIsTheExactlyRoundedSum) {
  // A running sum gives 3 (1e16 + 1 rounds back to 1e16); the exact sum is 4.
  const Grid grid = GridOf(10, {{{0, 0, 0, 0}, 1, 1e16},
                                {{1, 0, 0, 0}, 2, 1.0},
                                {{2, 0, 0, 0}, 3, -1e16},
                                {{3, 0, 0, 0}, 4, 3.0}});
  const ArchiveStats s = grid.Stats();
  EXPECT_EQ(s.QDScore, 4.0);
  EXPECT_EQ(s.ObjMean, 1.0);
  EXPECT_EQ(s.ObjMax, 1e16);
  // With an offset each difference is rounded first (1e16 - 0.5 is 1e16), then summed
  // exactly: 0.5 + 2.5 + 1e16 - 1e16 = 3, where a running sum in that order gives 4.
  EXPECT_EQ(grid.Stats(0.5).QDScore, 3.0);
  // Infinities: one sign gives it, both give NaN.
  EXPECT_EQ(GridOf(10, {{{0, 0, 0, 0}, 1, kInf}, {{1, 0, 0, 0}, 2, 1.0}}).Stats().QDScore, kInf);
  EXPECT_TRUE(
      std::isnan(GridOf(10, {{{0, 0, 0, 0}, 1, kInf}, {{1, 0, 0, 0}, 2, -kInf}}).Stats().QDScore));
  EXPECT_TRUE(std::isnan(grid.Stats(kNaN).QDScore));
}

// Equal grids give the same figures and the same best elite, whatever order built them:
// +0 and -0 in two niches, and equal fitness under two ProgramIDs.
TEST(GridStats, IndependentOfBuildOrder) {
  const std::vector<Elite> elites = {{{0, 0, 0, 0}, 4, -0.0}, {{1, 0, 0, 0}, 3, 0.0},
                                     {{2, 0, 0, 0}, 9, -1.0}, {{3, 0, 0, 0}, 2, kNaN},
                                     {{4, 0, 0, 0}, 8, 0.0},  {{0, 1, 0, 0}, 3, -0.0}};
  std::vector<Elite> reversed(elites.rbegin(), elites.rend());
  const Grid a = GridOf(10, elites);
  const Grid b = GridOf(10, reversed);
  ASSERT_TRUE(a == b);
  const ArchiveStats sa = a.Stats(0.25);
  const ArchiveStats sb = b.Stats(0.25);
  EXPECT_EQ(Bits(sa.ObjMax), Bits(0.0));  // +0 over -0
  EXPECT_EQ(Bits(sb.ObjMax), Bits(0.0));
  for (const auto& [x, y] : {std::pair{sa.QDScore, sb.QDScore}, std::pair{sa.ObjMean, sb.ObjMean},
                             std::pair{sa.Coverage, sb.Coverage}}) {
    EXPECT_EQ(Bits(x), Bits(y));
  }
  const auto best = a.BestElite();
  ASSERT_TRUE(best.has_value());
  // Fitness 0 in four niches (two -0, two +0): ProgramID 3 is lowest, in [0,1,0,0] and
  // [1,0,0,0]; the lower niche is [0,1,0,0].
  EXPECT_EQ(best->first, (CellKey{0, 1, 0, 0}));
  EXPECT_EQ(best->second.ProgramID, 3);
  const auto other = b.BestElite();
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->first, best->first);
  EXPECT_TRUE(other->second == best->second);
}

TEST(GridBestElite, Cases) {
  struct Case {
    const char* name;
    std::vector<Elite> elites;
    std::optional<CellKey> best;
  };
  const std::vector<Case> cases = {
      {"empty", {}, std::nullopt},
      {"only NaN", {{{1, 1, 1, 1}, 1, kNaN}}, std::nullopt},
      {"highest fitness",
       {{{1, 1, 1, 1}, 1, 0.5}, {{2, 1, 1, 1}, 2, 0.7}, {{3, 1, 1, 1}, 0, 0.6}},
       CellKey{2, 1, 1, 1}},
      {"a number over NaN",
       {{{1, 1, 1, 1}, 1, kNaN}, {{2, 1, 1, 1}, 2, -kInf}},
       CellKey{2, 1, 1, 1}},
      {"lower ProgramID on a tie",
       {{{1, 1, 1, 1}, 7, 0.5}, {{2, 1, 1, 1}, 6, 0.5}},
       CellKey{2, 1, 1, 1}},
      {"lower niche on a full tie",
       {{{2, 1, 1, 1}, 6, 0.5}, {{0, 1, 1, 1}, 6, 0.5}},
       CellKey{0, 1, 1, 1}},
      {"infinity", {{{2, 1, 1, 1}, 6, 1e308}, {{9, 1, 1, 1}, 9, kInf}}, CellKey{9, 1, 1, 1}},
      {"outside niches are no elites",
       {{{-1, 1, 1, 1}, 1, 5.0}, {{10, 1, 1, 1}, 1, kInf}, {{2, 1, 1, 1}, 2, 0.1}},
       CellKey{2, 1, 1, 1}},
      {"only outside niches", {{{-1, 1, 1, 1}, 1, 5.0}}, std::nullopt},
  };
  for (const Case& c : cases) {
    const Grid grid = GridOf(10, c.elites);
    const auto best = grid.BestElite();
    ASSERT_EQ(best.has_value(), c.best.has_value()) << c.name;
    if (best) {
      EXPECT_EQ(best->first, *c.best) << c.name;
      EXPECT_TRUE(best->second == grid.Get((*c.best)[0], (*c.best)[1], (*c.best)[2], (*c.best)[3]))
          << c.name;
    }
  }
}

std::vector<std::pair<CellKey, Cell>> Draws(const Grid& grid, std::int64_t n, std::uint64_t seed) {
  prng::Generator rng(seed);
  SampleResult r = grid.SampleElites(n, rng);
  EXPECT_TRUE(r.Error.empty()) << r.Error;
  return r.Elites;
}

TEST(GridSample, DrawsPositionsOfTheSortedOrder) {
  const Batch b = RandomBatch(11, 300);
  Grid grid = New(4);
  (void)grid.Add(b.ids, b.fitness, b.behaviours);
  ASSERT_GT(grid.Count(), 50);
  // The elites only: outside niches (negative bins, NaN's bin) are never drawn.
  std::vector<std::pair<CellKey, Cell>> sorted = SortedElites(grid);
  const auto outside = [](const auto& e) {
    return std::any_of(e.first.begin(), e.first.end(),
                       [](std::int64_t bin) { return bin < 0 || bin >= 4; });
  };
  ASSERT_TRUE(std::any_of(sorted.begin(), sorted.end(), outside)) << "fixture: outside niches";
  sorted.erase(std::remove_if(sorted.begin(), sorted.end(), outside), sorted.end());
  prng::Generator twin(5);
  const std::vector<std::pair<CellKey, Cell>> got = Draws(grid, 1000, 5);
  ASSERT_EQ(got.size(), 1000U);
  for (std::size_t i = 0; i < got.size(); ++i) {
    const auto& want = sorted[twin.Below(sorted.size())];
    EXPECT_EQ(got[i].first, want.first) << i;
    EXPECT_TRUE(got[i].second == want.second) << i;
  }
}

TEST(GridSample, SameDrawsForEqualGridsBuiltApart) {
  const Batch b = RandomBatch(12, 300);
  Grid forward = New(3);
  (void)forward.Add(b.ids, b.fitness, b.behaviours);
  // The same archive built in another order: the niches' elites first, in reverse.
  const std::vector<std::pair<CellKey, Cell>> sorted = SortedElites(forward);
  std::vector<Elite> elites;
  for (auto it = sorted.rbegin(); it != sorted.rend(); ++it) {
    elites.push_back({it->first, it->second.ProgramID, it->second.Fitness});
  }
  const Grid backward = GridOf(3, elites);
  const ParseResult parsed = Parse(Serialize(forward));
  ASSERT_TRUE(parsed.grid.has_value());
  ASSERT_TRUE(backward == forward);
  ASSERT_FALSE(std::equal(forward.Elites().begin(), forward.Elites().end(),
                          backward.Elites().begin(), backward.Elites().end()))
      << "fixture: the two grids should hold their niches in other orders";
  const auto want = Draws(forward, 200, 77);
  for (const Grid* g : {&backward, &*parsed.grid}) {
    const auto got = Draws(*g, 200, 77);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].first, want[i].first) << i;
      EXPECT_TRUE(got[i].second == want[i].second) << i;
    }
  }
}

TEST(GridSample, RefusalsLeaveTheGeneratorAlone) {
  const Grid empty = New(10);
  const Grid one = GridOf(10, {{{1, 1, 1, 1}, 1, 0.5}});
  const Grid none = GridOf(10, {{{-1, 1, 1, 1}, 1, 0.5}, {{1, 1, 1, 1}, 2, kNaN}});
  struct Case {
    const Grid* grid;
    std::int64_t n;
    const char* error;  // nullptr: accepted with n draws
  };
  for (const Case c : {Case{&one, -1, "n: -1 draws"}, Case{&empty, -1, "n: -1 draws"},
                       Case{&empty, 3, "n: 3 draws from a grid with no elite (0 niches"},
                       Case{&none, 1, "n: 1 draws from a grid with no elite (2 niches"},
                       Case{&empty, 0, nullptr}, Case{&one, 0, nullptr}, Case{&one, 2, nullptr}}) {
    prng::Generator rng(3);
    prng::Generator untouched(3);
    const SampleResult r = c.grid->SampleElites(c.n, rng);
    if (c.error != nullptr) {
      EXPECT_NE(r.Error.find(c.error), std::string::npos) << r.Error;
      EXPECT_TRUE(r.Elites.empty());
    } else {
      EXPECT_TRUE(r.Error.empty()) << r.Error;
      EXPECT_EQ(r.Elites.size(), static_cast<std::size_t>(c.n));
    }
    if (c.n <= 0 || c.error != nullptr) {
      EXPECT_EQ(rng.Next(), untouched.Next()) << "no draw for n " << c.n;
    }
  }
}

// The table through its growth: from a scan of a few niches to a table of many, against a
// plain map, with keys at the integers' extremes and in the NaN bin.
TEST(GridTable, GrowsAndFindsEveryNiche) {
  prng::Generator rng(21);
  Grid grid = New(1000);
  std::map<CellKey, Cell> model;
  std::vector<CellKey> order;  // first-filled order
  const auto coordinate = [&rng]() -> double {
    switch (rng.Below(8)) {
      case 0:
        return -kInf;  // bin INT64_MIN
      case 1:
        return kNaN;  // bin 1000
      case 2:
        return -1e14;  // a large negative bin
      default:
        return static_cast<double>(rng.Below(20)) / 1000.0 + 0.0005;
    }
  };
  for (std::int64_t i = 0; i < 30000; ++i) {
    const double a = coordinate(), b = coordinate(), c = coordinate(), d = coordinate();
    const double fitness = static_cast<double>(rng.Below(100));
    const CellKey key = grid.BehaviorToCell(a, b, c, d);
    const auto it = model.find(key);
    const bool want = it == model.end() || fitness > it->second.Fitness;
    ASSERT_EQ(grid.TryPlace(i, fitness, a, b, c, d).second, want) << i;
    if (it == model.end()) {
      order.push_back(key);
    }
    if (want) {
      model[key] = Cell{i, fitness, true};
    }
    if (i < 64 || i % 4096 == 0) {  // every size through the first tables, then now and then
      ASSERT_EQ(grid.Count(), static_cast<std::int64_t>(model.size()));
      for (const auto& [k, cell] : model) {
        ASSERT_TRUE(grid.Get(k[0], k[1], k[2], k[3]) == cell) << i;
      }
    }
  }
  ASSERT_GT(model.size(), 10000U);
  EXPECT_FALSE(grid.Get(kMin, kMin, kMin, 999).Occupied &&
               model.count({kMin, kMin, kMin, 999}) == 0);
  std::size_t at = 0;
  for (const auto& [key, cell] : grid.Elites()) {
    ASSERT_LT(at, order.size());
    EXPECT_EQ(key, order[at++]) << "Elites() walks the niches in first-filled order";
    EXPECT_TRUE(cell == model.at(key));
  }
  EXPECT_EQ(at, model.size());
  EXPECT_FALSE(grid.Get(0, 0, 0, 999).Occupied);  // never reached: bins stop at 19
}

// A replacement rewrites the cell in place: a reference taken before reads the new elite;
// filling a new niche may move the storage, after which the range is taken again.
TEST(GridTable, ReplacementRewritesInPlace) {
  Grid grid = GridOf(10, {{{1, 1, 1, 1}, 1, 0.5}, {{2, 2, 2, 2}, 2, 0.5}});
  const auto& [key, cell] = *grid.Elites().begin();
  const Cell* before = &cell;
  ASSERT_TRUE(grid.TryPlace(9, 0.75, 0.15, 0.15, 0.15, 0.15).second);
  EXPECT_EQ(before, &grid.Elites().begin()->second);
  EXPECT_EQ(cell.ProgramID, 9);
  EXPECT_EQ(cell.Fitness, 0.75);
  EXPECT_EQ(key, (CellKey{1, 1, 1, 1}));
}

TEST(GridTable, CopiesAreIndependent) {
  const Batch b = RandomBatch(31, 200);
  Grid a = New(4);
  (void)a.Add(b.ids, b.fitness, b.behaviours);
  Grid copy = New(7);
  copy = a;  // assignment over a grid of another size
  ASSERT_TRUE(copy == a);
  EXPECT_EQ(copy.Size(), 4);
  ASSERT_TRUE(copy.TryPlace(1000, 1.0, -3.0, -3.0, -3.0, -3.0).second);
  EXPECT_FALSE(a.Get(-12, -12, -12, -12).Occupied);
  EXPECT_TRUE(copy.Get(-12, -12, -12, -12).Occupied);
  EXPECT_FALSE(copy == a);
  Grid& self = copy;
  copy = self;
  EXPECT_TRUE(copy.Get(-12, -12, -12, -12).Occupied);
  Grid moved = std::move(copy);
  EXPECT_EQ(moved.Count(), a.Count() + 1);
}

// A stop callback that answers true from its `at`-th call on (1: the first), counting calls.
struct StopAt {
  int at;
  int* calls;
  bool operator()() const { return ++*calls >= at; }
};

// A grid of 10 bins already holding elites (a niche table, a NaN elite), and a batch that
// fills new niches and replaces old elites in every chunk of kStopChunk candidates.
Grid StartedGrid() {
  Grid g = New(10);
  const Batch first = RandomBatch(40, 500);
  EXPECT_TRUE(g.Add(first.ids, first.fitness, first.behaviours).Error.empty());
  (void)g.TryPlace(2, kNaN, 0.0, 0.0, 0.0, 0.0);
  return g;
}

std::vector<std::pair<CellKey, Cell>> InOrder(const Grid& g) {
  return {g.Elites().begin(), g.Elites().end()};
}

// A batch stopped before any of its chunks (the first, a middle one, the last of five
// candidates) takes back every placement it made: the grid equals the grid before the call,
// in its first-filled order too; and it goes on working, as a grid that never saw the batch.
TEST(GridStop, AStoppedBatchLeavesTheGridAsItWas) {
  const std::size_t n = 3 * kStopChunk + 5;
  const Batch b = RandomBatch(41, n);
  const Batch later = RandomBatch(42, 3000);
  const Grid before = StartedGrid();
  for (const int at : {1, 2, 4}) {
    for (const bool many : {false, true}) {
      Grid g = before;
      int calls = 0;
      std::vector<std::int8_t> status(n, 9);
      std::vector<double> value(n);
      std::unique_ptr<bool[]> placed(new bool[n]);
      const BatchOutcome r =
          many ? g.TryPlaceMany(b.ids, b.fitness, b.behaviours, {placed.get(), n},
                                StopAt{at, &calls})
               : g.AddInto(b.ids, b.fitness, b.behaviours, status, value, StopAt{at, &calls});
      EXPECT_EQ(r.End, BatchEnd::kStopped) << at;
      EXPECT_EQ(calls, at);
      EXPECT_TRUE(g == before) << "stopped at call " << at << (many ? " of TryPlaceMany" : "");
      EXPECT_EQ(InOrder(g), InOrder(before)) << at;
      Grid fresh = before;
      const AddResult want = fresh.Add(later.ids, later.fitness, later.behaviours);
      const AddResult got = g.Add(later.ids, later.fitness, later.behaviours);
      EXPECT_EQ(got.Status, want.Status) << at;
      EXPECT_TRUE(g == fresh) << at;
    }
  }
  // Never stopped: asked once a chunk, and the same grid and statuses as without a callback.
  Grid g = before;
  Grid plain = before;
  int calls = 0;
  std::vector<std::int8_t> status(n);
  std::vector<double> value(n);
  EXPECT_EQ(g.AddInto(b.ids, b.fitness, b.behaviours, status, value, StopAt{100, &calls}).End,
            BatchEnd::kDone);
  EXPECT_EQ(calls, 4);
  const AddResult want = plain.Add(b.ids, b.fitness, b.behaviours);
  EXPECT_TRUE(g == plain);
  EXPECT_TRUE(std::equal(want.Status.begin(), want.Status.end(), status.begin(),
                         [](PlaceStatus w, std::int8_t s) { return static_cast<int>(w) == s; }));
}

// TryPlaceMany is TryPlace in turn, NaN fitness included (the niche rule, which Add refuses).
TEST(GridTryPlaceMany, SameAsTryPlaceInOrder) {
  Batch b = RandomBatch(43, 700);
  for (std::size_t i = 0; i < b.fitness.size(); i += 7) {
    b.fitness[i] = kNaN;
  }
  Grid many = StartedGrid();
  Grid loop = StartedGrid();
  std::unique_ptr<bool[]> placed(new bool[b.ids.size()]);
  ASSERT_EQ(many.TryPlaceMany(b.ids, b.fitness, b.behaviours, {placed.get(), b.ids.size()}).End,
            BatchEnd::kDone);
  int seen = 0;
  for (std::size_t i = 0; i < b.ids.size(); ++i) {
    const double* v = &b.behaviours[4 * i];
    const bool want = loop.TryPlace(b.ids[i], b.fitness[i], v[0], v[1], v[2], v[3]).second;
    EXPECT_EQ(placed[i], want) << i;
    seen += static_cast<int>(want);
  }
  EXPECT_GT(seen, 0);
  EXPECT_TRUE(many == loop);
  std::unique_ptr<bool[]> shortOne(new bool[2]);
  const BatchOutcome refused =
      many.TryPlaceMany(b.ids, b.fitness, b.behaviours, {shortOne.get(), 2});
  EXPECT_EQ(refused.End, BatchEnd::kRefused);
  EXPECT_EQ(refused.Error, "placed: 2 entries for 700 program_ids");
}

// Undo takes back recorded offers in any mix: a niche replaced twice gets its first elite
// back, a niche filled and then replaced goes, and a grid that had no niche table before
// (few niches) and grew one keeps a table that finds exactly the old niches.
TEST(GridJournal, UndoTakesBackEveryRecordedOffer) {
  Grid g = New(20);
  (void)g.TryPlace(1, 0.5, 0.0, 0.0, 0.0, 0.0);
  (void)g.TryPlace(2, 0.5, 0.5, 0.5, 0.5, 0.5);
  const Grid before = g;
  Journal journal = g.Mark();
  EXPECT_EQ(g.Offer(3, 0.6, 0.0, 0.0, 0.0, 0.0, journal).Status, PlaceStatus::kImproved);
  EXPECT_EQ(g.Offer(4, 0.7, 0.0, 0.0, 0.0, 0.0, journal).Status, PlaceStatus::kImproved);
  for (int k = 0; k < 300; ++k) {  // past the scan limit: the grid makes its table
    const double v = static_cast<double>(k % 20) / 20 + 0.01;
    const double u = static_cast<double>(k / 20) / 20 + 0.01;
    (void)g.Offer(10 + k, 0.1, v, u, 0.9, 0.9, journal);
  }
  EXPECT_EQ(g.Offer(999, 0.9, 0.01, 0.01, 0.9, 0.9, journal).Status, PlaceStatus::kImproved);
  EXPECT_EQ(journal.Replaced.size(), 3U);
  ASSERT_EQ(g.Count(), 302);
  g.Undo(journal);
  EXPECT_TRUE(g == before);
  EXPECT_EQ(InOrder(g), InOrder(before));
  EXPECT_EQ(g.Get(0, 0, 0, 0), (Cell{1, 0.5, true}));
  EXPECT_FALSE(g.Get(0, 0, 18, 18).Occupied);
  EXPECT_EQ(g.Offer(5, 0.1, 0.01, 0.01, 0.9, 0.9).Status, PlaceStatus::kNewNiche);
  EXPECT_EQ(g.Count(), 3);
}

// A stopped draw leaves the generator as it was; a draw that is never stopped gives the
// draws, and leaves the generator, as one without a callback.
TEST(GridStop, AStoppedSampleLeavesTheGeneratorAlone) {
  const Grid g = StartedGrid();
  const auto n = static_cast<std::int64_t>(2 * kStopChunk + 1);
  prng::Generator rng(5);
  const prng::Generator start = rng;
  int calls = 0;
  const SampleResult stopped = g.SampleElites(n, rng, StopAt{2, &calls});
  EXPECT_EQ(stopped.End, BatchEnd::kStopped);
  EXPECT_TRUE(stopped.Elites.empty());
  EXPECT_TRUE(rng == start);
  prng::Generator plain(5);
  calls = 0;
  const SampleResult with = g.SampleElites(n, rng, StopAt{100, &calls});
  const SampleResult without = g.SampleElites(n, plain);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(with.End, BatchEnd::kDone);
  EXPECT_EQ(with.Elites, without.Elites);
  EXPECT_TRUE(rng == plain);
  EXPECT_FALSE(rng == start);
  EXPECT_EQ(g.SampleElites(-1, rng).End, BatchEnd::kRefused);
  // Into the caller's arrays: the same draws, the same stop, and arrays of other lengths
  // refused before any draw.
  const auto k = static_cast<std::size_t>(n);
  std::vector<std::int64_t> keys(4 * k);
  std::vector<std::int64_t> ids(k);
  std::vector<double> fitness(k);
  prng::Generator into(5);
  calls = 0;
  EXPECT_EQ(g.SampleElitesInto(into, keys, ids, fitness, StopAt{2, &calls}).End,
            BatchEnd::kStopped);
  EXPECT_TRUE(into == start);
  ASSERT_EQ(g.SampleElitesInto(into, keys, ids, fitness).End, BatchEnd::kDone);
  EXPECT_TRUE(into == plain);
  for (std::size_t i = 0; i < k; ++i) {
    const auto& [key, cell] = without.Elites[i];
    ASSERT_TRUE(std::equal(key.begin(), key.end(), keys.begin() + 4 * static_cast<long>(i)));
    ASSERT_EQ(ids[i], cell.ProgramID);
    ASSERT_EQ(Bits(fitness[i]), Bits(cell.Fitness));
  }
  std::vector<std::int64_t> shortKeys(4 * k - 1);
  EXPECT_EQ(g.SampleElitesInto(into, shortKeys, ids, fitness).Error,
            "keys: " + std::to_string(4 * k - 1) + " entries for " + std::to_string(k) +
                " draws, want 4 each");
  EXPECT_EQ(g.SampleElitesInto(into, keys, ids, std::span(fitness).first(k - 1)).End,
            BatchEnd::kRefused);
  EXPECT_TRUE(into == plain);
}

}  // namespace
}  // namespace mapelites
