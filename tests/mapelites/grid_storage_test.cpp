// The grid's two storages of niches (a dense directory over the box, a hash table) give the
// same answers: the same stream of offers into both gives the same statuses and met elites,
// the same Elites() in the same order, the same bytes, figures, draws and reads, through
// batches, stops and undos, merges between the storages, and at the size where a grid's
// default storage changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "grid_builders.hpp"
#include "mapelites/grid.hpp"
#include "mapelites/grid_storage.hpp"
#include "mapelites/text.hpp"
#include "prng/generator.hpp"

namespace mapelites {
namespace {

using detail::StorageAccess;
using testing::Describe;
using testing::kInf;
using testing::kNaN;

std::uint64_t Bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// The grid's configurations: small boxes (niches repeat, so ties and replacements are common),
// unboxed ones whose descriptors also reach negative and NaN niches (hashed beside a dense
// directory), and the sizes on either side of the default storage's limit.
struct Config {
  const char* name;
  std::optional<Box> box;  // unset: New(size)
  std::int64_t size = 0;
};

Grid Make(const Config& c) { return c.box ? *NewBoxed(*c.box).grid : New(c.size); }

Box BoxOf(std::array<std::int64_t, 4> bins, Outside rule) {
  return Box{bins, {0, 0, 0, 0}, {1, 1, 1, 1}, rule};
}

std::vector<Config> Configs() {
  return {
      {"unboxed 1", std::nullopt, 1},
      {"unboxed 3", std::nullopt, 3},
      {"unboxed 7", std::nullopt, 7},
      {"boxed clip 2x3x1x4", BoxOf({2, 3, 1, 4}, Outside::kClip)},
      {"boxed refuse 3^4", BoxOf({3, 3, 3, 3}, Outside::kRefuse)},
      {"unboxed 32 (the largest dense)", std::nullopt, 32},
      {"unboxed 33 (hashed)", std::nullopt, 33},
      {"boxed 1x1x1x2^20 (dense)", BoxOf({1, 1, 1, std::int64_t{1} << 20}, Outside::kClip)},
      {"boxed 1x1x3x349526 (one past: hashed)", BoxOf({1, 1, 3, 349526}, Outside::kClip)},
  };
}

// A descriptor: mostly in 0..1 (so over a small grid niches repeat), sometimes an edge, a
// value outside the range, NaN or an infinity.
double Descriptor(prng::Generator& rng) {
  static constexpr std::array<double, 8> kEdges = {0.0,  -0.0, 1.0,  0.9999999999999999,
                                                   -0.3, 1.7,  kNaN, -kInf};
  if (rng.Below(8) == 0) {
    return kEdges[rng.Below(kEdges.size())];
  }
  return static_cast<double>(rng.Below(1 << 20)) / static_cast<double>(1 << 20);
}

// A fitness from a short list (ties, signed zeros, infinities) or a number of a few values.
double Fitness(prng::Generator& rng) {
  static constexpr std::array<double, 6> kCommon = {0.5, 0.25, kInf, -kInf, 0.0, -0.0};
  if (rng.Below(3) == 0) {
    return kCommon[rng.Below(kCommon.size())];
  }
  return static_cast<double>(rng.Below(64)) / 64.0;
}

struct Stream {
  std::vector<std::int64_t> ids;  // repeated ids: drawn from a few
  std::vector<double> fitness;
  std::vector<double> behaviours;
};

Stream MakeStream(std::size_t n, std::uint64_t seed) {
  prng::Generator rng(seed);
  Stream s;
  for (std::size_t i = 0; i < n; ++i) {
    s.ids.push_back(static_cast<std::int64_t>(rng.Below(40)) - 5);
    s.fitness.push_back(Fitness(rng));
    for (int d = 0; d < 4; ++d) {
      s.behaviours.push_back(Descriptor(rng));
    }
  }
  return s;
}

// Rows a boxed grid accepts (a batch with one refused row, NaN or outside, places none).
Stream Accepted(const Grid& grid, const Stream& s) {
  Stream out;
  for (std::size_t i = 0; i < s.ids.size(); ++i) {
    const double* v = &s.behaviours[4 * i];
    if (grid.Locate(v[0], v[1], v[2], v[3]).Refused < 0) {
      out.ids.push_back(s.ids[i]);
      out.fitness.push_back(s.fitness[i]);
      out.behaviours.insert(out.behaviours.end(), v, v + 4);
    }
  }
  return out;
}

// Everything a caller can read of a grid, in order: Elites() as it iterates, the bytes, the
// figures' bits, the best elite and eight seeded draws.
std::string Observe(const Grid& grid) {
  std::string out;
  for (const auto& [key, cell] : grid.Elites()) {
    out += text::Cat(key[0], ",", key[1], ",", key[2], ",", key[3], "=", cell.ProgramID, ":",
                     Bits(cell.Fitness), " ");
  }
  out += "| " + Serialize(grid) + " |";
  const ArchiveStats st = grid.Stats(0.25);
  for (const double x : {st.Coverage, st.QDScore, st.NormQDScore, st.ObjMax, st.ObjMean}) {
    out += text::Cat(" ", Bits(x));
  }
  out += text::Cat(" ", st.NumElites, " ", st.NumOutside, " ", st.NumNaN);
  if (const auto best = grid.BestElite()) {
    out += text::Cat(" best ", best->first[3], ":", best->second.ProgramID);
  }
  prng::Generator rng(77);
  const SampleResult drawn = grid.SampleElites(8, rng);
  for (const auto& [key, cell] : drawn.Elites) {
    out += text::Cat(" d", key[0], key[1], key[2], key[3], ":", cell.ProgramID);
  }
  return out;
}

// The same grid in the dense directory and in the hash table alone.
std::pair<Grid, Grid> BothStorages(const Grid& grid) {
  std::pair<Grid, Grid> both{grid, grid};
  StorageAccess::Use(both.first, true);
  StorageAccess::Use(both.second, false);
  EXPECT_TRUE(StorageAccess::Dense(both.first));
  EXPECT_FALSE(StorageAccess::Dense(both.second));
  return both;
}

// Offers, to each niche inside the box whose elite has a finite fitness, a candidate just
// below that elite, which must not take the niche, then one above it, which must, meeting
// that elite (either fails where the fitness the index keeps for a niche is not its
// elite's). Returns the niches offered.
int OfferAboveEveryElite(Grid& g) {
  const std::vector<std::pair<CellKey, Cell>> elites(g.Elites().begin(), g.Elites().end());
  int offered = 0;
  for (const auto& [key, cell] : elites) {
    const std::array<std::int64_t, 4>& bins = g.Bins();
    bool inside = std::isfinite(cell.Fitness);
    std::array<double, 4> v{};
    for (std::size_t d = 0; d < 4; ++d) {
      inside = inside && key[d] >= 0 && key[d] < bins[d];
      v[d] = (static_cast<double>(key[d]) + 0.5) / static_cast<double>(bins[d]);
    }
    if (inside) {
      const double below = std::nextafter(cell.Fitness, -kInf);
      EXPECT_EQ(g.Offer(6, below, v[0], v[1], v[2], v[3]).Status, PlaceStatus::kNotPlaced);
      const OfferResult r = g.Offer(5, cell.Fitness + 1, v[0], v[1], v[2], v[3]);
      EXPECT_EQ(r.Status, PlaceStatus::kImproved);
      EXPECT_EQ(r.Met, cell);
      ++offered;
    }
  }
  return offered;
}

TEST(GridStorage, TheDefaultStorageChangesAtTheLimit) {
  for (const Config& c : Configs()) {
    const std::string name = c.name;
    const bool hashed = name.find("hashed") != std::string::npos;
    EXPECT_EQ(StorageAccess::Dense(Make(c)), !hashed) << c.name;
  }
}

// One stream, offered one by one through every single-offer call in turn, then in batches
// (one of them stopped half way, so undone), into the dense and the hashed grid: every
// answer, and at each step everything readable, the same.
TEST(GridStorage, OneStreamGivesTheSameAnswersInBothStorages) {
  for (const Config& c : Configs()) {
    SCOPED_TRACE(c.name);
    auto denseAndHashed = BothStorages(Make(c));
    Grid& dense = denseAndHashed.first;
    Grid& hashed = denseAndHashed.second;
    const Stream s = MakeStream(3000, 11);
    for (std::size_t i = 0; i < s.ids.size(); ++i) {
      const double* v = &s.behaviours[4 * i];
      const double f = i % 97 == 0 ? kNaN : s.fitness[i];  // TryPlace takes NaN fitness
      if (i % 3 == 0) {
        EXPECT_EQ(dense.TryPlace(s.ids[i], f, v[0], v[1], v[2], v[3]),
                  hashed.TryPlace(s.ids[i], f, v[0], v[1], v[2], v[3]));
      } else {
        const OfferResult a = dense.Offer(s.ids[i], f, v[0], v[1], v[2], v[3]);
        const OfferResult b = hashed.Offer(s.ids[i], f, v[0], v[1], v[2], v[3]);
        ASSERT_TRUE(a.Placement == b.Placement && a.Met == b.Met && a.Status == b.Status)
            << "offer " << i;
      }
      if (i % 500 == 0) {
        ASSERT_EQ(Observe(dense), Observe(hashed)) << "after offer " << i;
      }
    }
    ASSERT_EQ(Observe(dense), Observe(hashed));

    // Batches: Add's statuses and values (bits), TryPlaceMany's flags, a stopped batch.
    Stream more = MakeStream(2 * kStopChunk + 100, 12);
    if (c.box) {
      more = Accepted(dense, more);
    }
    const std::size_t n = more.ids.size();
    const AddResult a = dense.Add(more.ids, more.fitness, more.behaviours);
    const AddResult b = hashed.Add(more.ids, more.fitness, more.behaviours);
    ASSERT_TRUE(a.Error.empty()) << a.Error;
    ASSERT_EQ(a.Status, b.Status);
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_EQ(Bits(a.Value[i]), Bits(b.Value[i])) << i;
    }
    ASSERT_EQ(Observe(dense), Observe(hashed));

    const Stream third = [&] {
      Stream t = MakeStream(n, 13);
      return c.box ? Accepted(dense, t) : t;
    }();
    std::vector<char> placedA(third.ids.size());
    std::vector<char> placedB(third.ids.size());
    const std::string before = Observe(dense);
    int asked = 0;
    const StopFn stopSecond = [&asked] { return ++asked == 2; };
    std::vector<std::int8_t> status(third.ids.size());
    std::vector<double> value(third.ids.size());
    EXPECT_EQ(
        dense.AddInto(third.ids, third.fitness, third.behaviours, status, value, stopSecond).End,
        BatchEnd::kStopped);
    asked = 0;
    EXPECT_EQ(
        hashed.AddInto(third.ids, third.fitness, third.behaviours, status, value, stopSecond).End,
        BatchEnd::kStopped);
    ASSERT_EQ(Observe(dense), before) << "a stopped batch leaves the grid as it was";
    ASSERT_EQ(Observe(hashed), before);

    std::unique_ptr<bool[]> flagsA(new bool[third.ids.size()]);
    std::unique_ptr<bool[]> flagsB(new bool[third.ids.size()]);
    const std::span<bool> spanA(flagsA.get(), third.ids.size());
    const std::span<bool> spanB(flagsB.get(), third.ids.size());
    ASSERT_EQ(dense.TryPlaceMany(third.ids, third.fitness, third.behaviours, spanA).End,
              BatchEnd::kDone);
    ASSERT_EQ(hashed.TryPlaceMany(third.ids, third.fitness, third.behaviours, spanB).End,
              BatchEnd::kDone);
    ASSERT_TRUE(std::equal(spanA.begin(), spanA.end(), spanB.begin()));
    ASSERT_EQ(Observe(dense), Observe(hashed));
    EXPECT_TRUE(dense == hashed);

    // Reads: Get and GetMany over the stream's rows (filled and empty niches alike).
    const CellsResult ra = dense.GetMany(third.behaviours);
    const CellsResult rb = hashed.GetMany(third.behaviours);
    EXPECT_EQ(ra.Cells, rb.Cells);
    const auto [x, y, z, w] = dense.Elites().begin()->first;
    EXPECT_EQ(dense.Get(x, y, z, w), hashed.Get(x, y, z, w));
    EXPECT_EQ(dense.Get(-1, 0, 0, 0), hashed.Get(-1, 0, 0, 0));

    // A parsed grid (ascending niche order) is the same in either storage.
    ParseResult parsed = Parse(Serialize(dense));
    ASSERT_TRUE(parsed.grid) << parsed.error;
    auto parsedDenseAndParsedHashed = BothStorages(*parsed.grid);
    Grid& parsedDense = parsedDenseAndParsedHashed.first;
    Grid& parsedHashed = parsedDenseAndParsedHashed.second;
    EXPECT_EQ(Observe(parsedDense), Observe(parsedHashed));
    EXPECT_EQ(Serialize(parsedDense), Serialize(dense));
  }
}

// A journal's offers undone in either storage: replacements of one niche twice, new niches
// (a dense one and, on an unboxed grid, an outside one), then Undo.
TEST(GridStorage, UndoRestoresBothStorages) {
  for (const Config& c : {Configs()[2], Configs()[3]}) {
    SCOPED_TRACE(c.name);
    auto denseAndHashed = BothStorages(Make(c));
    Grid& dense = denseAndHashed.first;
    Grid& hashed = denseAndHashed.second;
    const Stream s = MakeStream(200, 21);
    for (Grid* g : {&dense, &hashed}) {
      for (std::size_t i = 0; i < 100; ++i) {
        const double* v = &s.behaviours[4 * i];
        (void)g->TryPlace(s.ids[i], s.fitness[i], v[0], v[1], v[2], v[3]);
      }
    }
    const std::string before = Observe(dense);
    ASSERT_EQ(before, Observe(hashed));
    for (Grid* g : {&dense, &hashed}) {
      Journal journal = g->Mark();
      for (std::size_t i = 100; i < 200; ++i) {
        const double* v = &s.behaviours[4 * i];
        (void)g->Offer(s.ids[i], s.fitness[i] + 2, v[0], v[1], v[2], v[3], journal);
        (void)g->Offer(s.ids[i] + 1, s.fitness[i] + 3, v[0], v[1], v[2], v[3], journal);
      }
      (void)g->Offer(1, 9, -0.5, 0.5, 0.5, 0.5, journal);  // outside the box, or clipped
      EXPECT_FALSE(journal.Replaced.empty());
      g->Undo(journal);
      EXPECT_EQ(Observe(*g), before);
      // The fitness the index keeps came back too.
      EXPECT_GT(OfferAboveEveryElite(*g), 3) << "fixture: too few niches offered again";
    }
  }
}

// Merges between the storages: dense into hashed, hashed into dense and each into a grid of
// its own storage give the same grid, in the same Elites() order.
TEST(GridStorage, MergeAcrossStoragesIsTheSameMerge) {
  int offeredInAll = 0;
  for (const Config& c : Configs()) {
    SCOPED_TRACE(c.name);
    Grid a = Make(c);
    Grid b = Make(c);
    const Stream sa = MakeStream(600, 31);
    const Stream sb = MakeStream(600, 32);
    for (std::size_t i = 0; i < 600; ++i) {
      const double* va = &sa.behaviours[4 * i];
      const double* vb = &sb.behaviours[4 * i];
      (void)a.TryPlace(sa.ids[i], sa.fitness[i], va[0], va[1], va[2], va[3]);
      (void)b.TryPlace(sb.ids[i], sb.fitness[i], vb[0], vb[1], vb[2], vb[3]);
    }
    auto aDenseAndAHashed = BothStorages(a);
    Grid& aDense = aDenseAndAHashed.first;
    Grid& aHashed = aDenseAndAHashed.second;
    auto bDenseAndBHashed = BothStorages(b);
    Grid& bDense = bDenseAndBHashed.first;
    Grid& bHashed = bDenseAndBHashed.second;
    std::vector<std::string> seen;
    for (Grid* into : {&aDense, &aHashed}) {
      for (const Grid* from : {&bDense, &bHashed}) {
        Grid merged = *into;
        ASSERT_EQ(merged.Merge(*from), MergeStatus::kMerged);
        seen.push_back(Observe(merged));
        // The merged grid goes on taking offers by its merged elites.
        offeredInAll += OfferAboveEveryElite(merged);
        seen.back() += " then " + Observe(merged);
      }
    }
    for (const std::string& s : seen) {
      EXPECT_EQ(s, seen.front());
    }
    EXPECT_NE(Describe(aDense), Describe(bDense)) << "fixture: the grids differ before";
  }
  EXPECT_GT(offeredInAll, 500) << "fixture: too few merged niches offered again";
}

}  // namespace
}  // namespace mapelites
