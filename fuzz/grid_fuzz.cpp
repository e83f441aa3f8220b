// Drives the grid's byte form and its merge: Parse of the input itself, then grids built from
// the input (unboxed, or boxed with bins, ranges and an outside rule from the input), their
// round trips through Serialize and Parse, and the laws of Merge on them; then the batch add
// against TryPlace (a NaN fitness or a refused behaviour refuses the batch), the boxed bin
// rule's promises, and the read-outs (statistics, best elite, sampling, batched retrieval)
// of a grid against the same grid parsed back, whose niches lie in another order.
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_input.hpp"
#include "mapelites/grid.hpp"
#include "prng/generator.hpp"

namespace {

using fuzz::Check;
using mapelites::Grid;
using mapelites::MergeStatus;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Any byte string: a grid whose byte form is exactly the input, or an error and no grid.
void CheckParse(std::string_view bytes) {
  const mapelites::ParseResult r = mapelites::Parse(bytes);
  Check(r.grid.has_value() == r.error.empty(), "Parse: a grid or an error, never both or none");
  if (r.grid) {
    Check(mapelites::Serialize(*r.grid) == bytes, "Parse: a grid that parses serializes back");
  }
}

// A double from the input: half the time one of a few values that collide on purpose (the
// same bins, equal fitness, NaNs of two kinds, +0 and -0), otherwise any bit pattern.
double Value(fuzz::Input& in) {
  static constexpr std::array<double, 8> kCommon = {
      0.0, -0.0, 0.5, 0.99, -0.3, kNaN, std::bit_cast<double>(std::uint64_t{0xfff8000000000001}),
      kInf};
  const auto pick = in.Take<std::uint8_t>();
  return pick < 128 ? kCommon[pick % kCommon.size()] : in.Take<double>();
}

// The kind of grid the run builds: unboxed of `size` bins, or boxed when `box` is set.
struct Kind {
  std::int64_t size = 1;
  std::optional<mapelites::Box> box;
  mapelites::RuleOptions rules;  // the default rule, or one the input picked
};

Grid Empty(const Kind& kind) {
  if (kind.box) {
    mapelites::BoxedResult made = mapelites::NewBoxed(*kind.box, kind.rules);
    Check(made.grid.has_value(), "NewBoxed: a box that CheckBox accepts makes a grid");
    return std::move(*made.grid);
  }
  if (kind.rules == mapelites::RuleOptions{}) {
    return mapelites::New(kind.size);
  }
  mapelites::BoxedResult made = mapelites::New(kind.size, kind.rules);
  Check(made.grid.has_value(), "New: options that CheckRule accepts make a grid");
  return std::move(*made.grid);
}

// Evidence from the input: mostly one evaluation, sometimes up to 8 with or without a
// variance, sometimes a refused count or variance (which TryPlace must refuse).
mapelites::Evidence EvidenceFrom(fuzz::Input& in) {
  const auto pick = in.Take<std::uint8_t>();
  mapelites::Evidence e;
  e.Count = pick < 160 ? 1 : pick < 250 ? 2 + pick % 7 : in.Take<std::int64_t>();
  if (in.Take<std::uint8_t>() < 100) {
    e.Variance = Value(in);
  }
  return e;
}

// A box from the input: few bins, bounds from the colliding values or any bits, either rule;
// nothing when CheckBox refuses it (whose error must then name a field).
std::optional<mapelites::Box> BoxFrom(fuzz::Input& in) {
  mapelites::Box box;
  for (std::size_t d = 0; d < 4; ++d) {
    const auto pick = in.Take<std::uint8_t>();
    box.Bins[d] = pick < 240 ? 1 + pick % 4 : in.Take<std::int64_t>();
    box.Lower[d] = Value(in);
    box.Upper[d] = in.Take<std::uint8_t>() < 128 ? box.Lower[d] + 1.0 : Value(in);
  }
  box.Rule = static_cast<mapelites::Outside>(in.Take<std::uint8_t>() % 3);  // 2: unknown
  const std::string error = mapelites::CheckBox(box);
  if (!error.empty()) {
    Check(error.rfind("bins: ", 0) == 0 || error.rfind("ranges: ", 0) == 0 ||
              error.rfind("outside: ", 0) == 0,
          "CheckBox: the error names the field");
    Check(!mapelites::NewBoxed(box).grid.has_value(), "NewBoxed: refused as CheckBox refuses");
    return std::nullopt;
  }
  return box;
}

Grid GridFrom(fuzz::Input& in, const Kind& kind) {
  Grid grid = Empty(kind);
  for (std::size_t op = in.Count(16); op > 0; --op) {
    const auto pick = in.Take<std::uint8_t>();
    const std::int64_t id = pick < 128 ? pick % 4 : in.Take<std::int64_t>();
    const double fitness = Value(in);
    const double a = Value(in);
    const double b = Value(in);
    const double c = Value(in);
    const double d = Value(in);
    if (in.Take<std::uint8_t>() < 192) {
      (void)grid.TryPlace(id, fitness, a, b, c, d);
      continue;
    }
    const mapelites::Evidence e = EvidenceFrom(in);
    const Grid before = grid;
    const auto [offer, error] = grid.TryPlace(id, fitness, e, a, b, c, d);
    Check(error.empty() == mapelites::CheckEvidence(e, 0).empty(),
          "TryPlace: evidence refused exactly as CheckEvidence refuses it");
    Check(error.empty() || grid == before, "TryPlace: refused evidence changes nothing");
    if (in.Take<std::uint8_t>() < 64) {
      // More evidence for the program: merged, or refused with the grid unchanged.
      const Grid prior = grid;
      const std::int64_t count = e.Count;
      const mapelites::ReevaluateResult r =
          grid.Reevaluate({&id, 1}, {&fitness, 1}, {&count, 1}, {});
      Check(r.Error.empty() || grid == prior, "Reevaluate: a refusal changes nothing");
    }
  }
  return grid;
}

void CheckRoundTrip(const Grid& grid) {
  const std::string bytes = mapelites::Serialize(grid);
  bool evidence = !(grid.Rules() == mapelites::RuleOptions{});
  for (const auto& entry : grid.Elites()) {
    evidence = evidence || entry.second.Count != 1 || !std::isnan(entry.second.Variance);
  }
  const std::size_t header = (grid.GetBox() ? 120 : 28) + (evidence ? 16 : 0);
  Check(bytes.size() == header + (evidence ? 64 : 48) * static_cast<std::size_t>(grid.Count()),
        "Serialize: 28 bytes (boxed: 120) and 48 a cell; with evidence 16 and 16 more");
  const mapelites::ParseResult r = mapelites::Parse(bytes);
  Check(r.grid.has_value() && *r.grid == grid, "Parse(Serialize(g)) == g");
}

Grid Merged(Grid into, const Grid& from) {
  Check(into.Merge(from) == MergeStatus::kMerged, "Merge: grids of one size and box merge");
  return into;
}

// Each niche of the merge of `a` and `b` holds one side's elite, and the better one: a number
// over NaN, a higher number, on equal fitness the lower ProgramID.
void CheckMergedCells(const Grid& a, const Grid& b, const Grid& ab) {
  Check(ab.Count() >= a.Count() && ab.Count() >= b.Count() && ab.Count() <= a.Count() + b.Count(),
        "Merge: the niches of both grids, each once");
  for (const auto& entry : ab.Elites()) {
    const mapelites::CellKey& key = entry.first;
    const mapelites::Cell& cell = entry.second;  // clang 14 captures no structured binding
    const mapelites::Cell x = a.Get(key[0], key[1], key[2], key[3]);
    const mapelites::Cell y = b.Get(key[0], key[1], key[2], key[3]);
    Check(x.Occupied || y.Occupied, "Merge: no niche of its own");
    for (const mapelites::Cell& side : {x, y}) {
      if (!side.Occupied) {
        continue;
      }
      const bool sideNaN = std::isnan(side.Fitness);
      const bool keptNaN = std::isnan(cell.Fitness);
      Check(sideNaN || !keptNaN, "Merge: a NaN never evicts a number");
      Check(keptNaN || sideNaN || cell.Fitness >= side.Fitness, "Merge: the higher fitness");
      const bool tie = sideNaN ? keptNaN : cell.Fitness == side.Fitness;
      Check(!tie || cell.ProgramID <= side.ProgramID, "Merge: on a tie the lower ProgramID");
    }
    const auto same = [&cell](const mapelites::Cell& side) {
      return side.Occupied && side.ProgramID == cell.ProgramID &&
             std::bit_cast<std::uint64_t>(side.Fitness) ==
                 std::bit_cast<std::uint64_t>(cell.Fitness);
    };
    Check(same(x) || same(y), "Merge: each niche holds one side's elite");
  }
}

std::uint64_t Bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// Add of a batch from the input: each status and value is what TryPlace and Get of a copy
// say, and both grids end equal. A batch with a spoilt length, a NaN fitness or (boxed) a
// descriptor the grid refuses is refused whole, naming the row; then it runs without them.
void CheckAdd(fuzz::Input& in, Grid& grid) {
  const std::size_t n = in.Count(12);
  std::vector<std::int64_t> ids(n);
  std::vector<double> fitness(n);
  std::vector<double> behaviours(4 * n);
  for (std::size_t i = 0; i < n; ++i) {
    ids[i] = in.Take<std::uint8_t>() % 4;
    fitness[i] = Value(in);
    for (std::size_t d = 0; d < 4; ++d) {
      behaviours[4 * i + d] = Value(in);
    }
  }
  if (in.Take<std::uint8_t>() < 16 && n > 0) {
    const Grid before = grid;
    const mapelites::AddResult refused = grid.Add(ids, std::span(fitness).first(n - 1), behaviours);
    Check(!refused.Error.empty() && refused.Status.empty() && grid == before,
          "Add: a length mismatch is refused and places nothing");
  }
  bool corrupt = false;
  for (std::size_t i = 0; i < n; ++i) {
    const double* v = &behaviours[4 * i];
    corrupt = corrupt || std::isnan(fitness[i]) || grid.Locate(v[0], v[1], v[2], v[3]).Refused >= 0;
  }
  if (corrupt) {
    const Grid before = grid;
    const mapelites::AddResult refused = grid.Add(ids, fitness, behaviours);
    Check(refused.Error.find(": row ") != std::string::npos && refused.Status.empty() &&
              grid == before,
          "Add: corrupt evidence is refused, naming the row, and places nothing");
    for (std::size_t i = 0; i < n; ++i) {
      fitness[i] = std::isnan(fitness[i]) ? 0.25 : fitness[i];
      double* v = &behaviours[4 * i];
      for (int tries = 0; grid.Locate(v[0], v[1], v[2], v[3]).Refused >= 0 && tries < 4; ++tries) {
        const auto d = static_cast<std::size_t>(grid.Locate(v[0], v[1], v[2], v[3]).Refused);
        v[d] = grid.GetBox()->Lower[d];
      }
    }
  }
  Grid loop = grid;
  const mapelites::AddResult r = grid.Add(ids, fitness, behaviours);
  Check(r.Error.empty() && r.Status.size() == n && r.Value.size() == n, "Add: runs");
  for (std::size_t i = 0; i < n; ++i) {
    const double* v = &behaviours[4 * i];
    const auto [x, y, z, w] = loop.BehaviorToCell(v[0], v[1], v[2], v[3]);
    const mapelites::Cell before = loop.Get(x, y, z, w);
    const bool placed = loop.TryPlace(ids[i], fitness[i], v[0], v[1], v[2], v[3]).second;
    const auto want = !before.Occupied ? mapelites::PlaceStatus::kNewNiche
                      : placed         ? mapelites::PlaceStatus::kImproved
                                       : mapelites::PlaceStatus::kNotPlaced;
    // The adaptive rule's "needs evaluations" is TryPlace's "not placed".
    const auto got = r.Status[i] == mapelites::PlaceStatus::kNeedsEvaluations
                         ? mapelites::PlaceStatus::kNotPlaced
                         : r.Status[i];
    Check(got == want, "Add: the status TryPlace gives");
    Check(Bits(r.Value[i]) == Bits(before.Occupied ? fitness[i] - before.Fitness : fitness[i]),
          "Add: the value against the elite before");
  }
  Check(grid == loop, "Add: the grid TryPlace in order gives");
}

// The read-outs do not depend on the order of the niches: a grid and its parsed copy
// (ascending order) give the same bits. Each read-out also against a plain pass.
void CheckReadOuts(const Grid& grid, std::uint64_t seed) {
  const mapelites::ParseResult parsed = mapelites::Parse(mapelites::Serialize(grid));
  Check(parsed.grid.has_value(), "Parse(Serialize(g)) parses");
  const Grid& copy = *parsed.grid;
  const double offset = static_cast<double>(seed % 3) - 1;
  const mapelites::ArchiveStats a = grid.Stats(offset);
  const mapelites::ArchiveStats b = copy.Stats(offset);
  Check(a.NumElites == b.NumElites && Bits(a.Coverage) == Bits(b.Coverage) &&
            Bits(a.QDScore) == Bits(b.QDScore) && Bits(a.NormQDScore) == Bits(b.NormQDScore) &&
            Bits(a.ObjMax) == Bits(b.ObjMax) && Bits(a.ObjMean) == Bits(b.ObjMean),
        "Stats: the same figures whatever the order of the niches");
  Check(a.NumOutside == b.NumOutside && a.NumNaN == b.NumNaN,
        "Stats: the same counts whatever the order of the niches");
  Check(a.NumElites + a.NumOutside + a.NumNaN == grid.Count(),
        "Stats: elites, outside and NaN niches make up the grid");
  std::int64_t numeric = 0;
  std::int64_t outside = 0;
  bool above = false;
  for (const auto& entry : grid.Elites()) {
    const mapelites::Cell& cell = entry.second;
    bool in = true;
    for (std::size_t d = 0; d < 4; ++d) {
      in = in && entry.first[d] >= 0 && entry.first[d] < grid.Bins()[d];
    }
    outside += in ? 0 : 1;
    if (in && !std::isnan(cell.Fitness)) {
      ++numeric;
      above = above || cell.Fitness > a.ObjMax;
    }
  }
  Check(a.NumElites == numeric && a.NumOutside == outside,
        "Stats: the elites are the niches inside the box with a number");
  Check(!grid.GetBox() || outside == 0, "a boxed grid holds no niche outside its box");
  Check(!above && (numeric == 0) == std::isnan(a.ObjMax), "Stats: ObjMax is the maximum");

  const auto best = grid.BestElite();
  const auto bestCopy = copy.BestElite();
  Check(best.has_value() == (numeric > 0) && best.has_value() == bestCopy.has_value(),
        "BestElite: present when there is an elite");
  if (best) {
    Check(best->first == bestCopy->first && best->second == bestCopy->second,
          "BestElite: one answer whatever the order");
    Check(Bits(best->second.Fitness) == Bits(a.ObjMax) || best->second.Fitness == a.ObjMax,
          "BestElite: has the highest fitness");
  }

  const std::int64_t n = numeric == 0 ? 0 : static_cast<std::int64_t>(seed % 8);
  prng::Generator r1(seed);
  prng::Generator r2(seed);
  const mapelites::SampleResult s1 = grid.SampleElites(n, r1);
  const mapelites::SampleResult s2 = copy.SampleElites(n, r2);
  Check(s1.Error.empty() && s1.Elites.size() == static_cast<std::size_t>(n) &&
            s2.Elites.size() == s1.Elites.size(),
        "SampleElites: n draws");
  for (std::size_t i = 0; i < s1.Elites.size(); ++i) {
    Check(s1.Elites[i].first == s2.Elites[i].first && s1.Elites[i].second == s2.Elites[i].second,
          "SampleElites: the same draws whatever the order");
    const mapelites::CellKey& key = s1.Elites[i].first;
    Check(!std::isnan(s1.Elites[i].second.Fitness) && key[0] >= 0 && key[0] < grid.Bins()[0],
          "SampleElites: draws elites only");
  }

  std::vector<double> rows;
  for (const auto& entry : grid.Elites()) {
    for (const std::int64_t bin : entry.first) {
      rows.push_back((static_cast<double>(bin) + 0.5) / static_cast<double>(grid.Bins()[0]));
    }
  }
  const mapelites::CellsResult cells = copy.GetMany(rows);
  Check(cells.Error.empty() && cells.Cells.size() * 4 == rows.size(), "GetMany: a cell a row");
  for (std::size_t i = 0; i < cells.Cells.size(); ++i) {
    const double* v = &rows[4 * i];
    const auto [x, y, z, w] = grid.BehaviorToCell(v[0], v[1], v[2], v[3]);
    Check(cells.Cells[i] == grid.Get(x, y, z, w), "GetMany: Get of each row");
  }
}

// The boxed bin rule: a value is refused exactly when it is NaN or (under kRefuse) outside
// its range; an accepted one has a bin inside the box; bins never fall as values rise.
void CheckBoxedBins(fuzz::Input& in, const Grid& grid) {
  const mapelites::Box& box = *grid.GetBox();
  for (std::size_t k = in.Count(8); k > 0; --k) {
    const auto d = static_cast<std::size_t>(in.Take<std::uint8_t>() % 4);
    std::array<double, 2> v{Value(in), Value(in)};
    if (v[1] < v[0]) {
      std::swap(v[0], v[1]);
    }
    std::array<std::int64_t, 2> bin{};
    for (std::size_t j = 0; j < 2; ++j) {
      std::array<double, 4> row{box.Lower[0], box.Lower[1], box.Lower[2], box.Lower[3]};
      row[d] = v[j];
      const mapelites::Location where = grid.Locate(row[0], row[1], row[2], row[3]);
      const bool outside = !(v[j] >= box.Lower[d] && v[j] <= box.Upper[d]);
      const bool refused = std::isnan(v[j]) || (outside && box.Rule == mapelites::Outside::kRefuse);
      Check((where.Refused == static_cast<int>(d)) == refused && (where.Refused < 0) == !refused,
            "Locate: refuses NaN, and under refuse the values outside the range");
      bin[j] = where.Key[d];
      Check(refused ? bin[j] == box.Bins[d] : (bin[j] >= 0 && bin[j] < box.Bins[d]),
            "BehaviorToCell: a bin inside the box, or one past the last when refused");
    }
    if (!std::isnan(v[0]) && !std::isnan(v[1]) && bin[0] < box.Bins[d] && bin[1] < box.Bins[d]) {
      Check(bin[0] <= bin[1], "BehaviorToCell: bins ascend with the value");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CheckParse(std::string_view(reinterpret_cast<const char*>(data), size));

  fuzz::Input in(std::span(data, size));
  // Mostly few bins, so that the three grids share niches; sometimes any size at all; a
  // third of the runs boxed.
  const auto pick = in.Take<std::uint8_t>();
  Kind kind;
  kind.size = pick < 192 ? 1 + pick % 3 : in.Take<std::int64_t>();
  if (in.Take<std::uint8_t>() < 85) {
    kind.box = BoxFrom(in);
  }
  if (const auto rule = in.Take<std::uint8_t>(); rule >= 128) {
    kind.rules = {static_cast<mapelites::Rule>(rule % 3), rule < 200 ? 0.95 : 0.5};
  }
  const Grid a = GridFrom(in, kind);
  const Grid b = GridFrom(in, kind);
  const Grid c = GridFrom(in, kind);
  for (const Grid* g : {&a, &b, &c}) {
    CheckRoundTrip(*g);
  }

  const Grid ab = Merged(a, b);
  CheckMergedCells(a, b, ab);
  CheckRoundTrip(ab);
  Check(ab == Merged(b, a), "Merge: commutative");
  Check(Merged(ab, c) == Merged(a, Merged(b, c)), "Merge: associative");
  Check(Merged(ab, b) == ab, "Merge: idempotent");

  const std::int64_t other =
      a.Size() == std::numeric_limits<std::int64_t>::max() ? 1 : a.Size() + 1;
  Grid stranger = mapelites::New(other);
  (void)stranger.TryPlace(0, 1.0, 0.5, 0.5, 0.5, 0.5);
  Grid into = a;
  const MergeStatus want = a.GetBox() ? MergeStatus::kBoxMismatch : MergeStatus::kSizeMismatch;
  Check(into.Merge(stranger) == want && into == a,
        "Merge: grids of other sizes or boxes are refused and nothing changes");
  if (a.GetBox()) {
    Check(stranger.Merge(a) == MergeStatus::kBoxMismatch, "Merge: an unboxed grid refuses a box");
    mapelites::Box wider = *a.GetBox();
    wider.Bins[0] = wider.Bins[0] == mapelites::kMaxBoxBins ? 1 : wider.Bins[0] + 1;
    if (!mapelites::CheckBox(wider).empty()) {
      wider.Bins[0] = 1;  // the width times one bin more overflows; one bin never does
    }
    if (wider.Bins[0] != a.GetBox()->Bins[0]) {
      Grid otherBox = Empty(Kind{1, wider, {}});
      Check(into.Merge(otherBox) == MergeStatus::kBoxMismatch && into == a,
            "Merge: boxed grids of other bins are refused");
    }
    CheckBoxedBins(in, a);
  }

  Grid added = ab;
  CheckAdd(in, added);
  CheckReadOuts(added, in.Take<std::uint64_t>());
  return 0;
}
