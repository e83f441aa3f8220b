// The boxed grid: its bins at every edge under both outside rules, its refusals, and its box
// carried through the statistics, the heat map, the byte form and merging.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "grid_builders.hpp"
#include "mapelites/grid.hpp"
#include "mapelites/heatmap.hpp"
#include "prng/generator.hpp"

namespace mapelites {
namespace {

using testing::Describe;
using testing::kInf;
using testing::kNaN;

constexpr double kTiny = std::numeric_limits<double>::denorm_min();

double Below(double x) { return std::nextafter(x, -kInf); }
double Above(double x) { return std::nextafter(x, kInf); }

// The same range and bins in every dimension.
Box Uniform(std::int64_t bins, double lower, double upper, Outside rule = Outside::kClip) {
  return Box{
      {bins, bins, bins, bins}, {lower, lower, lower, lower}, {upper, upper, upper, upper}, rule};
}

Grid Boxed(const Box& box) {
  BoxedResult made = NewBoxed(box);
  EXPECT_TRUE(made.grid.has_value()) << made.error;
  return made.grid ? std::move(*made.grid) : New(1);
}

// The bin of `v` in dimension 0 (the others at the box's lower end), and whether it was
// refused.
struct Bin {
  std::int64_t bin;
  bool refused;
};
Bin BinOf(const Grid& grid, double v) {
  const double lo = grid.GetBox()->Lower[1];
  const Location where = grid.Locate(v, lo, lo, lo);
  return {where.Key[0], where.Refused == 0};
}

// Values on and just below the edges of bins: a value on an edge starts its bin, the double
// below it ends the bin before, the upper end is in the last bin. Decimal edges land as
// their doubles do under floor(Bins * (v - Lower) / width): 0.3 in bin 3 of [0, 1] in 10.
TEST(GridBox, BinsAtTheEdges) {
  struct Case {
    double lower, upper;
    std::int64_t bins;
    double value;
    std::int64_t bin;
  };
  const std::vector<Case> cases = {
      {-1, 3, 8, -1.0, 0},
      {-1, 3, 8, -0.5, 1},
      {-1, 3, 8, Below(-0.5), 0},
      {-1, 3, 8, 0.0, 2},
      {-1, 3, 8, 2.5, 7},
      {-1, 3, 8, Below(2.5), 6},
      {-1, 3, 8, 3.0, 7},
      {0, 20, 20, 7.0, 7},
      {0, 20, 20, Below(7.0), 6},
      {0, 1, 10, 0.3, 3},
      {0, 1, 10, Below(0.3), 2},
      {0, 1, 10, 0.7, 7},
      {0, 0.3, 3, 0.1, 1},
      {0, 0.3, 3, 0.2, 2},
      {1e6, 1e6 + 1, 1000, 1e6 + 0.5, 500},
      {1e6, 1e6 + 1, 1000, Below(1e6 + 0.5), 499},
      {-5, -2, 3, -4.0, 1},
      {-5, -2, 3, Below(-4.0), 0},
      {-5, -2, 3, -3.0, 2},
      {-5, -2, 3, Below(-2.0), 2},
      // Ranges of subnormals: four bins of one subnormal each, and of three quarters of one.
      {0, 4 * kTiny, 4, kTiny, 1},
      {0, 4 * kTiny, 4, 2 * kTiny, 2},
      {0, 3 * kTiny, 4, kTiny, 1},
      {0, 3 * kTiny, 4, 3 * kTiny, 3},
      // The widest ranges: a width near the double range, bins near the limit.
      {-1e307, 1e307, 4, 0.0, 2},
      {-1e307, 1e307, 4, -1e291, 1},
      {0, 1, kMaxBoxBins, 0.5, kMaxBoxBins / 2},
      {0, 1, kMaxBoxBins, Below(0.5), kMaxBoxBins / 2 - 1},
  };
  for (const Case& c : cases) {
    for (const Outside rule : {Outside::kClip, Outside::kRefuse}) {
      const Grid grid = Boxed(Uniform(c.bins, c.lower, c.upper, rule));
      const Bin got = BinOf(grid, c.value);
      EXPECT_FALSE(got.refused) << c.value;
      EXPECT_EQ(got.bin, c.bin) << "[" << c.lower << ", " << c.upper << "] in " << c.bins
                                << ": value " << c.value;
    }
  }
}

// A box of [0, 1]^4 in n bins places every value in it exactly as New(n) does: random
// values, and values on and next to each edge k / n.
TEST(GridBox, UnitBoxIsTheUnboxedRule) {
  prng::Generator rng(31);
  for (const std::int64_t n : {std::int64_t{1}, std::int64_t{2}, std::int64_t{3}, std::int64_t{10},
                               std::int64_t{1000}, kMaxBoxBins}) {
    const Grid boxed = Boxed(Uniform(n, 0, 1));
    const Grid plain = New(n);
    for (int i = 0; i < 4000; ++i) {
      double v = static_cast<double>(rng.Next() >> 11) * 0x1p-53;
      if (i % 2 == 1) {
        const double edge = static_cast<double>(rng.Below(static_cast<std::uint64_t>(n) + 1)) /
                            static_cast<double>(n);
        v = std::clamp(rng.Below(3) == 0   ? edge
                       : rng.Below(2) == 0 ? Below(edge)
                                           : Above(edge),
                       0.0, 1.0);
      }
      ASSERT_EQ(boxed.BehaviorToCell(v, v, v, v), plain.BehaviorToCell(v, v, v, v))
          << n << " bins, value " << v;
    }
  }
}

// Bins ascend with the value, reach every bin, and stay inside 0..Bins-1, on random boxes.
TEST(GridBox, BinsAscendWithTheValue) {
  prng::Generator rng(4);
  for (int trial = 0; trial < 50; ++trial) {
    const auto n = static_cast<std::int64_t>(1 + rng.Below(40));
    const double lower = static_cast<double>(static_cast<std::int64_t>(rng.Below(2000)) - 1000) /
                         7.0 * std::pow(10.0, static_cast<double>(rng.Below(9)) - 4);
    const double upper = lower + static_cast<double>(1 + rng.Below(1000)) / 13.0 *
                                     std::pow(10.0, static_cast<double>(rng.Below(9)) - 4);
    const Grid grid = Boxed(Uniform(n, lower, upper));
    std::vector<double> values;
    for (int i = 0; i < 2000; ++i) {
      values.push_back(lower + (upper - lower) * static_cast<double>(rng.Below(1U << 20)) /
                                   static_cast<double>(1U << 20));
    }
    values.push_back(upper);
    std::sort(values.begin(), values.end());
    std::int64_t previous = 0;
    std::vector<bool> reached(static_cast<std::size_t>(n), false);
    for (const double v : values) {
      const Bin b = BinOf(grid, v);
      ASSERT_FALSE(b.refused);
      ASSERT_GE(b.bin, previous) << v;
      ASSERT_LT(b.bin, n);
      reached[static_cast<std::size_t>(b.bin)] = true;
      previous = b.bin;
    }
    EXPECT_EQ(std::count(reached.begin(), reached.end(), true), n)
        << "[" << lower << ", " << upper << "] in " << n;
  }
  // The nominal edges are numpy.linspace's doubles, bit for bit: linspace(0, 0.3, 4) and
  // linspace(-1, 3, 8).
  const Grid third = Boxed(Uniform(3, 0.0, 0.3));
  const std::array<double, 4> thirds = {0.0, 0.09999999999999999, 0.19999999999999998, 0.3};
  const Grid sevenths = Boxed(Uniform(7, -1.0, 3.0));
  const std::array<double, 8> sevens = {-1.0,
                                        -0.4285714285714286,
                                        0.1428571428571428,
                                        0.7142857142857142,
                                        1.2857142857142856,
                                        1.8571428571428568,
                                        2.4285714285714284,
                                        3.0};
  for (std::size_t k = 0; k < thirds.size(); ++k) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(third.Edge(2, static_cast<std::int64_t>(k))),
              std::bit_cast<std::uint64_t>(thirds[k]))
        << k;
  }
  for (std::size_t k = 0; k < sevens.size(); ++k) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(sevenths.Edge(1, static_cast<std::int64_t>(k))),
              std::bit_cast<std::uint64_t>(sevens[k]))
        << k;
  }
  EXPECT_EQ(New(4).Edge(0, 3), 0.75);
}

// The bin rule written out from its contract, with a library floor: NaN refused, outside
// values clipped or refused, floor(Bins * (v - Lower) / width) capped at Bins - 1 inside.
std::int64_t WrittenRule(const Box& box, std::size_t d, double v) {
  if (std::isnan(v)) {
    return -1;
  }
  if (v < box.Lower[d] || v > box.Upper[d]) {
    if (box.Rule == Outside::kRefuse) {
      return -1;
    }
    return v < box.Lower[d] ? 0 : box.Bins[d] - 1;
  }
  const double t = std::floor(static_cast<double>(box.Bins[d]) * (v - box.Lower[d]) /
                              (box.Upper[d] - box.Lower[d]));
  return std::min(static_cast<std::int64_t>(t), box.Bins[d] - 1);
}

// Every way the grid bins a row (four lanes at once where it can, one at a time otherwise)
// gives the written rule's bins: random boxes under both rules, rows mixing values inside,
// outside, on the bounds, infinite and NaN.
TEST(GridBox, SameBinsAsTheWrittenRule) {
  prng::Generator rng(77);
  for (int trial = 0; trial < 300; ++trial) {
    Box box;
    for (std::size_t d = 0; d < 4; ++d) {
      box.Bins[d] = rng.Below(8) == 0 ? static_cast<std::int64_t>(1 + rng.Below(kMaxBoxBins))
                                      : static_cast<std::int64_t>(1 + rng.Below(30));
      box.Lower[d] = static_cast<double>(static_cast<std::int64_t>(rng.Below(2001)) - 1000) /
                     std::pow(10.0, static_cast<double>(rng.Below(7)));
      box.Upper[d] = box.Lower[d] + static_cast<double>(1 + rng.Below(5000)) /
                                        std::pow(10.0, static_cast<double>(rng.Below(7)));
    }
    box.Rule = rng.Below(2) == 0 ? Outside::kClip : Outside::kRefuse;
    const Grid grid = Boxed(box);
    for (int row = 0; row < 200; ++row) {
      std::array<double, 4> v{};
      for (std::size_t d = 0; d < 4; ++d) {
        const double lo = box.Lower[d];
        const double width = box.Upper[d] - lo;
        switch (rng.Below(12)) {
          case 0:
            v[d] = kNaN;
            break;
          case 1:
            v[d] = rng.Below(2) == 0 ? kInf : -kInf;
            break;
          case 2:
            v[d] = lo;
            break;
          case 3:
            v[d] = box.Upper[d];
            break;
          case 4:
            v[d] = lo - width * static_cast<double>(rng.Below(100)) / 50.0;
            break;
          case 5:
            v[d] = box.Upper[d] + width * static_cast<double>(rng.Below(100)) / 50.0;
            break;
          default:
            v[d] = lo +
                   width * static_cast<double>(rng.Below(1U << 30)) / static_cast<double>(1U << 30);
        }
      }
      if (rng.Below(3) == 0) {  // most rows a value of each kind, some wholly inside
        for (std::size_t d = 0; d < 4; ++d) {
          v[d] = box.Lower[d] + (box.Upper[d] - box.Lower[d]) * 0.5;
        }
      }
      const Location where = grid.Locate(v[0], v[1], v[2], v[3]);
      int refused = -1;
      for (std::size_t d = 0; d < 4; ++d) {
        const std::int64_t want = WrittenRule(box, d, v[d]);
        if (want < 0 && refused < 0) {
          refused = static_cast<int>(d);
        }
        ASSERT_EQ(where.Key[d], want < 0 ? box.Bins[d] : want)
            << "trial " << trial << " dim " << d << " value " << v[d];
      }
      ASSERT_EQ(where.Refused, refused) << "trial " << trial;
    }
  }
}

// The outside rules at the ends of two ranges, with signed zeros, subnormals, infinities and
// NaNs: clip takes the edge bin, refuse refuses, and NaN is refused under both.
TEST(GridBox, OutsideValuesByRule) {
  constexpr std::int64_t kRefused = -1;
  struct Case {
    double lower, upper, value;
    std::int64_t clip, refuse;  // the bin under each rule, or kRefused
  };
  const std::vector<Case> cases = {
      // [-1, 1] in 4 bins: edges -1, -0.5, 0, 0.5, 1.
      {-1, 1, -kInf, 0, kRefused},
      {-1, 1, -1e300, 0, kRefused},
      {-1, 1, Below(-1.0), 0, kRefused},
      {-1, 1, -1.0, 0, 0},
      {-1, 1, -0.5, 1, 1},
      {-1, 1, -1e-16, 1, 1},
      // Within a rounding of an edge (here v - lower rounds to 1), the rounding decides.
      {-1, 1, -kTiny, 2, 2},
      {-1, 1, -0.0, 2, 2},
      {-1, 1, 0.0, 2, 2},
      {-1, 1, kTiny, 2, 2},
      {-1, 1, Below(1.0), 3, 3},
      {-1, 1, 1.0, 3, 3},
      {-1, 1, Above(1.0), 3, kRefused},
      {-1, 1, 1e300, 3, kRefused},
      {-1, 1, kInf, 3, kRefused},
      {-1, 1, kNaN, kRefused, kRefused},
      {-1, 1, -kNaN, kRefused, kRefused},
      // [0, 1] in 4 bins: -0 is the lower end itself; the subnormals on either side of it.
      {0, 1, -0.0, 0, 0},
      {0, 1, 0.0, 0, 0},
      {0, 1, kTiny, 0, 0},
      {0, 1, -kTiny, 0, kRefused},
      {0, 1, 0.25, 1, 1},
      {0, 1, Below(0.25), 0, 0},
      // A range of subnormals: [0, 4 * denorm_min] in 4 bins, one subnormal each.
      {0, 4 * kTiny, kTiny, 1, 1},
      {0, 4 * kTiny, 3 * kTiny, 3, 3},
      {0, 4 * kTiny, 4 * kTiny, 3, 3},
      {0, 4 * kTiny, 5 * kTiny, 3, kRefused},
      {0, 4 * kTiny, -0.0, 0, 0},
  };
  for (const Case& c : cases) {
    for (const Outside rule : {Outside::kClip, Outside::kRefuse}) {
      const Grid grid = Boxed(Uniform(4, c.lower, c.upper, rule));
      const std::int64_t want = rule == Outside::kClip ? c.clip : c.refuse;
      const std::string name = "[" + std::to_string(c.lower) + ", " + std::to_string(c.upper) +
                               "] value " + std::to_string(c.value) +
                               (rule == Outside::kClip ? " clip" : " refuse");
      for (int dim = 0; dim < 4; ++dim) {
        std::array<double, 4> v{c.lower, c.lower, c.lower, c.lower};
        v[static_cast<std::size_t>(dim)] = c.value;
        const Location where = grid.Locate(v[0], v[1], v[2], v[3]);
        const CellKey key = grid.BehaviorToCell(v[0], v[1], v[2], v[3]);
        EXPECT_EQ(where.Key, key) << name;
        if (want == kRefused) {
          EXPECT_EQ(where.Refused, dim) << name;
          EXPECT_EQ(std::bit_cast<std::uint64_t>(where.Value),
                    std::bit_cast<std::uint64_t>(c.value))
              << name;
          EXPECT_EQ(key[static_cast<std::size_t>(dim)], 4) << name << ": one past the last bin";
        } else {
          EXPECT_EQ(where.Refused, -1) << name;
          EXPECT_EQ(key[static_cast<std::size_t>(dim)], want) << name << " dim " << dim;
        }
      }
    }
  }
}

// A refused candidate changes nothing: TryPlace reports it not placed, Add refuses the whole
// batch naming the row and dimension; a clipped one is placed at the edge.
TEST(GridBox, RefusedCandidatesPlaceNothing) {
  Grid clip = Boxed(Uniform(10, 0.0, 1.0, Outside::kClip));
  Grid refuse = Boxed(Uniform(10, 0.0, 1.0, Outside::kRefuse));
  for (Grid* grid : {&clip, &refuse}) {
    const auto [where, placed] = grid->TryPlace(1, 0.5, 0.5, kNaN, 0.5, 0.5);
    EXPECT_FALSE(placed);
    EXPECT_EQ(where, (Placement{5, 10, 5, 5}));
    EXPECT_EQ(grid->Count(), 0);
  }
  EXPECT_TRUE(clip.TryPlace(2, 0.5, -3.0, 1.5, kInf, -kInf).second);
  EXPECT_EQ(clip.Get(0, 9, 9, 0).ProgramID, 2);
  EXPECT_FALSE(refuse.TryPlace(2, 0.5, 0.5, 0.5, 0.5, 1.5).second);
  EXPECT_EQ(refuse.Count(), 0);

  struct Case {
    Grid* grid;
    std::vector<double> behaviours;  // three rows
    const char* error;               // "" when the batch runs
  };
  const std::vector<Case> cases = {
      {&clip,
       {0.1, 0.1, 0.1, 0.1, 0.2, 0.2, 0.2, 0.2, 0.3, kNaN, 0.3, 0.3},
       "behaviors: row 2, dimension 1 (economy): NaN is refused"},
      {&refuse,
       {0.1, 0.1, 0.1, 0.1, 0.2, 0.2, 0.2, -0.5, 0.3, 0.3, 0.3, 0.3},
       "behaviors: row 1, dimension 3 (formation): -0.5 lies outside the range [0, 1], which "
       "this grid refuses"},
      {&refuse,
       {0.1, 0.1, 0.1, 0.1, 0.2, 0.2, 0.2, 0.2, kInf, 0.3, 0.3, 0.3},
       "behaviors: row 2, dimension 0 (aggression): inf lies outside the range"},
      {&clip, {-0.5, 0.1, 0.1, 0.1, 0.2, 0.2, 0.2, 0.2, kInf, 0.3, 0.3, 0.3}, ""},
  };
  for (const Case& c : cases) {
    const Grid before = *c.grid;
    const AddResult r = c.grid->Add(std::vector<std::int64_t>{7, 8, 9},
                                    std::vector<double>{0.9, 0.9, 0.9}, c.behaviours);
    if (*c.error == '\0') {
      EXPECT_TRUE(r.Error.empty()) << r.Error;
      EXPECT_EQ(c.grid->Get(0, 1, 1, 1).ProgramID, 7);
      EXPECT_EQ(c.grid->Get(9, 3, 3, 3).ProgramID, 9);
    } else {
      EXPECT_EQ(r.Error.rfind(c.error, 0), 0U) << r.Error;
      EXPECT_TRUE(*c.grid == before) << Describe(*c.grid);
    }
  }
}

TEST(GridBox, CheckBoxNamesTheFault) {
  struct Case {
    const char* name;
    Box box;
    const char* error;  // "" when valid
  };
  Box narrow = Uniform(2, 1.0, Above(1.0));
  Box rule = Uniform(2, 0, 1);
  rule.Rule = static_cast<Outside>(7);
  Box third = Uniform(4, 0, 1);
  third.Upper[2] = -1.0;
  Box bins = Uniform(4, 0, 1);
  bins.Bins[1] = 0;
  const std::vector<Case> cases = {
      {"valid", Uniform(10, 0, 1), ""},
      {"the most bins", Uniform(kMaxBoxBins, -1, 1), ""},
      {"one bin each way", Uniform(1, Below(1.0), 1.0), ""},
      {"no bins", bins, "bins: dimension 1 (economy) has 0 bins, want 1 to 1048576"},
      {"too many bins", Uniform(kMaxBoxBins + 1, 0, 1), "bins: dimension 0 (aggression) has"},
      {"negative bins", Uniform(-3, 0, 1), "has -3 bins"},
      {"NaN lower", Uniform(4, kNaN, 1), "has the range [nan, 1], want finite bounds"},
      {"infinite upper", Uniform(4, 0, kInf), "[0, inf], want finite bounds"},
      {"empty range", Uniform(4, 1, 1), "[1, 1], want lower < upper"},
      {"reversed range", third, "dimension 2 (exploration) has the range [0, -1], want lower"},
      {"width overflows", Uniform(4, -1e308, 1e308), "whose width times its 4 bins overflows"},
      {"a subnormal wide", Uniform(4, 0, kTiny), ""},
      {"one double wide", narrow, ""},
      {"width times bins overflows", Uniform(1000, 0, 1e306), "times its 1000 bins overflows"},
      {"unknown rule", rule, "outside: rule 7"},
  };
  for (const Case& c : cases) {
    const std::string error = CheckBox(c.box);
    const BoxedResult made = NewBoxed(c.box);
    EXPECT_EQ(made.error, error) << c.name;
    if (*c.error == '\0') {
      EXPECT_EQ(error, "") << c.name;
      EXPECT_TRUE(made.grid.has_value()) << c.name;
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
      EXPECT_FALSE(made.grid.has_value()) << c.name;
    }
  }
}

// A box of four bin counts: the statistics' denominator is their product, the heat map's
// sides are the two dimensions' counts, and Size is the shared count or 0.
TEST(GridBox, StatisticsAndHeatMapOverTheBox) {
  const Box box{{2, 3, 4, 5}, {0, -1, 10, 0}, {1, 1, 20, 5}, Outside::kClip};
  Grid grid = Boxed(box);
  EXPECT_EQ(grid.Size(), 0);
  EXPECT_EQ(grid.Bins(), (std::array<std::int64_t, 4>{2, 3, 4, 5}));
  EXPECT_EQ(Boxed(Uniform(6, 0, 1)).Size(), 6);
  (void)grid.TryPlace(1, 0.5, 0.9, 0.9, 19.0, 4.5);   // [1,2,3,4]
  (void)grid.TryPlace(2, 2.0, -5.0, 0.0, 10.0, 0.0);  // clipped: [0,1,0,0]
  (void)grid.TryPlace(3, kNaN, 0.1, 0.1, 15.0, 2.5);  // a NaN elite at [0,1,2,2]
  const ArchiveStats s = grid.Stats();
  EXPECT_EQ(s.NumElites, 2);
  EXPECT_EQ(s.NumNaN, 1);
  EXPECT_EQ(s.NumOutside, 0);
  EXPECT_EQ(s.Coverage, 2.0 / 120.0);
  EXPECT_EQ(s.QDScore, 2.5);
  EXPECT_EQ(s.NormQDScore, 2.5 / 120.0);
  EXPECT_EQ(s.ObjMax, 2.0);

  const HeatMap map = HeatMapOf(grid, 3, 1);  // x formation (5 bins), y economy (3 bins)
  ASSERT_TRUE(map.error.empty()) << map.error;
  EXPECT_EQ(map.columns, 5);
  EXPECT_EQ(map.rows, 3);
  ASSERT_EQ(map.best.size(), 15U);
  int numbers = 0;
  for (std::size_t i = 0; i < map.best.size(); ++i) {
    numbers += std::isnan(map.best[i]) ? 0 : 1;
  }
  EXPECT_EQ(numbers, 2);                // the NaN elite is left out
  EXPECT_EQ(map.best[2 * 5 + 4], 0.5);  // economy bin 2, formation bin 4
  EXPECT_EQ(map.best[1 * 5 + 0], 2.0);  // economy bin 1, formation bin 0
  EXPECT_TRUE(HeatMapOf(Boxed(Box{{4096, 4097, 1, 1}, {0, 0, 0, 0}, {1, 1, 1, 1}}), 0, 2)
                  .error.empty());  // 4096 by 1
  EXPECT_NE(HeatMapOf(Boxed(Box{{4096, 4097, 1, 1}, {0, 0, 0, 0}, {1, 1, 1, 1}}), 0, 1)
                .error.find("4097 bins a side"),
            std::string::npos);
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

void Patch(std::string& bytes, std::size_t at, std::uint64_t v, int width = 8) {
  for (int i = 0; i < width; ++i) {
    bytes[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
  }
}

constexpr std::size_t kBoxedHeader = 120;
constexpr std::size_t kCell = 48;

Grid SmallBoxed() {
  Grid grid = Boxed(Box{{2, 3, 4, 5}, {0, -1, 10, 0}, {1, 1, 20, 5}, Outside::kRefuse});
  (void)grid.TryPlace(9, 0.75, 0.9, 0.9, 19.0, 4.5);  // [1,2,3,4]
  return grid;
}

TEST(GridBox, BytesArePinnedAndRoundTrip) {
  const std::string want =
      "51454c5447524944"  // "QELTGRID"
      "02000000"          // version 2: a boxed grid
      "01000000"          // refuse
      "0200000000000000"  // bins 2, 3, 4, 5
      "0300000000000000"
      "0400000000000000"
      "0500000000000000"
      "0000000000000000"  // lower 0, -1, 10, 0
      "000000000000f0bf"
      "0000000000002440"
      "0000000000000000"
      "000000000000f03f"  // upper 1, 1, 20, 5
      "000000000000f03f"
      "0000000000003440"
      "0000000000001440"
      "0100000000000000"  // 1 cell
      "0100000000000000"  // [1,2,3,4]
      "0200000000000000"
      "0300000000000000"
      "0400000000000000"
      "0900000000000000"   // ProgramID 9
      "000000000000e83f";  // 0.75
  const std::string bytes = Serialize(SmallBoxed());
  EXPECT_EQ(Hex(bytes), want);
  const ParseResult back = Parse(bytes);
  ASSERT_TRUE(back.grid.has_value()) << back.error;
  EXPECT_TRUE(*back.grid == SmallBoxed());
  EXPECT_EQ(back.grid->GetBox(), SmallBoxed().GetBox());

  // Random boxed grids under both rules come back equal, byte for byte.
  prng::Generator rng(8);
  for (int trial = 0; trial < 100; ++trial) {
    Box box;
    for (std::size_t d = 0; d < 4; ++d) {
      box.Bins[d] = static_cast<std::int64_t>(1 + rng.Below(12));
      box.Lower[d] = static_cast<double>(rng.Below(100)) / 8.0 - 6.0;
      box.Upper[d] = box.Lower[d] + static_cast<double>(1 + rng.Below(50)) / 3.0;
    }
    box.Rule = rng.Below(2) == 0 ? Outside::kClip : Outside::kRefuse;
    Grid grid = Boxed(box);
    for (auto i = rng.Below(30); i > 0; --i) {
      std::array<double, 4> v{};
      for (std::size_t d = 0; d < 4; ++d) {
        v[d] = box.Lower[d] + (box.Upper[d] - box.Lower[d]) *
                                  (static_cast<double>(rng.Below(1200)) / 1000.0 - 0.1);
      }
      (void)grid.TryPlace(static_cast<std::int64_t>(rng.Next()), std::bit_cast<double>(rng.Next()),
                          v[0], v[1], v[2], v[3]);
    }
    const std::string form = Serialize(grid);
    ASSERT_EQ(form.size(), kBoxedHeader + kCell * static_cast<std::size_t>(grid.Count()));
    const ParseResult parsed = Parse(form);
    ASSERT_TRUE(parsed.grid.has_value()) << parsed.error;
    EXPECT_TRUE(*parsed.grid == grid) << Describe(grid);
    EXPECT_EQ(Serialize(*parsed.grid), form);
  }
}

TEST(GridBox, BadBoxedBytesAreRefused) {
  const std::string good = Serialize(SmallBoxed());
  const auto with = [&good](auto change) {
    std::string bytes = good;
    change(bytes);
    return bytes;
  };
  struct Row {
    const char* what;
    std::string bytes;
    const char* error;
  };
  const std::vector<Row> rows = {
      {"the header cut short", good.substr(0, kBoxedHeader - 1),
       "truncated: 119 bytes, a boxed grid's header takes 120"},
      {"an unknown rule", with([](std::string& b) { Patch(b, 12, 2, 4); }),
       "unknown outside rule 2"},
      {"no bins", with([](std::string& b) { Patch(b, 24, 0); }),
       "box: bins: dimension 1 (economy) has 0 bins"},
      {"a NaN bound", with([](std::string& b) { Patch(b, 48 + 16, 0x7ff8000000000000); }),
       "box: ranges: dimension 2 (exploration) has the range [nan, 20]"},
      {"a reversed range", with([](std::string& b) { Patch(b, 80, 0xbff0000000000000); }),
       "box: ranges: dimension 0 (aggression) has the range [0, -1], want lower < upper"},
      {"a negative bin", with([](std::string& b) { Patch(b, kBoxedHeader, ~std::uint64_t{0}); }),
       "cell 0: bin -1 of dimension 0 lies outside the box's bins 0..1"},
      {"a bin one past the last", with([](std::string& b) { Patch(b, kBoxedHeader + 24, 5); }),
       "cell 0: bin 5 of dimension 3 lies outside the box's bins 0..4"},
      {"one cell too many", with([](std::string& b) { Patch(b, 112, 2); }),
       "truncated: the cell count 2"},
      {"a byte more", good + '\0', "trailing bytes: 1 after the last of 1 cells"},
  };
  for (const Row& row : rows) {
    const ParseResult r = Parse(row.bytes);
    EXPECT_FALSE(r.grid.has_value()) << row.what;
    EXPECT_NE(r.error.find(row.error), std::string::npos) << row.what << ": " << r.error;
  }
  // Random damage: an error, or a grid whose bytes are the input.
  prng::Generator rng(5);
  int parsed = 0;
  for (int trial = 0; trial < 2000; ++trial) {
    std::string bytes = good;
    const auto at = static_cast<std::size_t>(rng.Below(bytes.size()));
    bytes[at] = static_cast<char>(rng.Below(2) == 0 ? rng.Below(256) : rng.Below(6));
    const ParseResult r = Parse(bytes);
    EXPECT_NE(r.grid.has_value(), !r.error.empty());
    if (r.grid) {
      ++parsed;
      EXPECT_EQ(Hex(Serialize(*r.grid)), Hex(bytes));
    }
  }
  EXPECT_GT(parsed, 0);
}

// Boxed grids merge only with grids of the same bins and ranges (bit for bit: -0 is not 0);
// the outside rule may differ, and equality tells the rules apart.
TEST(GridBox, MergesOnlyWithinOneBox) {
  Box other = Uniform(10, 0, 1);
  other.Lower[3] = -0.0;
  Box moreBins = Uniform(10, 0, 1);
  moreBins.Bins[2] = 11;
  struct Case {
    const char* name;
    Grid from;
    MergeStatus want;
  };
  Grid clipped = Boxed(Uniform(10, 0, 1, Outside::kClip));
  (void)clipped.TryPlace(5, 0.9, 0.5, 0.5, 0.5, 0.5);
  std::vector<Case> cases;
  cases.push_back({"the same box, the other rule", Boxed(Uniform(10, 0, 1, Outside::kRefuse)),
                   MergeStatus::kMerged});
  cases.push_back({"a lower bound of -0", Boxed(other), MergeStatus::kBoxMismatch});
  cases.push_back({"other bins", Boxed(moreBins), MergeStatus::kBoxMismatch});
  cases.push_back({"an unboxed grid of 10", New(10), MergeStatus::kBoxMismatch});
  for (Case& c : cases) {
    (void)c.from.TryPlace(6, 0.4, 0.1, 0.1, 0.1, 0.1);
    Grid into = clipped;
    const Grid before = into;
    EXPECT_EQ(into.Merge(c.from), c.want) << c.name;
    if (c.want == MergeStatus::kMerged) {
      EXPECT_EQ(into.Count(), 2) << c.name;
      EXPECT_EQ(into.GetBox()->Rule, Outside::kClip) << c.name << ": the rule stays";
    } else {
      EXPECT_TRUE(into == before) << c.name;
    }
    // And the other way round: an unboxed grid refuses a boxed one too.
    Grid back = c.from;
    const Grid backBefore = back;
    EXPECT_EQ(back.Merge(clipped), c.want) << c.name << " reversed";
    if (c.want != MergeStatus::kMerged) {
      EXPECT_TRUE(back == backBefore) << c.name;
    }
  }
  // Equal cells under other rules are other grids (their bytes differ).
  Grid a = Boxed(Uniform(10, 0, 1, Outside::kClip));
  Grid b = Boxed(Uniform(10, 0, 1, Outside::kRefuse));
  EXPECT_FALSE(a == b);
  EXPECT_NE(Serialize(a), Serialize(b));
  EXPECT_FALSE(Boxed(Uniform(10, 0, 1)) == New(10));
}

}  // namespace
}  // namespace mapelites
