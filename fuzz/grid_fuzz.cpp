// Drives the grid's byte form and its merge: Parse of the input itself, then grids built from
// the input, their round trips through Serialize and Parse, and the laws of Merge on them.
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "fuzz_input.hpp"
#include "mapelites/grid.hpp"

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

Grid GridFrom(fuzz::Input& in, std::int64_t size) {
  Grid grid = mapelites::New(size);
  for (std::size_t op = in.Count(16); op > 0; --op) {
    const auto pick = in.Take<std::uint8_t>();
    const std::int64_t id = pick < 128 ? pick % 4 : in.Take<std::int64_t>();
    const double fitness = Value(in);
    const double a = Value(in);
    const double b = Value(in);
    const double c = Value(in);
    const double d = Value(in);
    (void)grid.TryPlace(id, fitness, a, b, c, d);
  }
  return grid;
}

void CheckRoundTrip(const Grid& grid) {
  const std::string bytes = mapelites::Serialize(grid);
  Check(bytes.size() == 28 + 48 * static_cast<std::size_t>(grid.Count()),
        "Serialize: 28 bytes and 48 a cell");
  const mapelites::ParseResult r = mapelites::Parse(bytes);
  Check(r.grid.has_value() && *r.grid == grid, "Parse(Serialize(g)) == g");
}

Grid Merged(Grid into, const Grid& from) {
  Check(into.Merge(from) == MergeStatus::kMerged, "Merge: grids of one size merge");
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CheckParse(std::string_view(reinterpret_cast<const char*>(data), size));

  fuzz::Input in(std::span(data, size));
  // Mostly few bins, so that the three grids share niches; sometimes any size at all.
  const auto pick = in.Take<std::uint8_t>();
  const std::int64_t bins = pick < 192 ? 1 + pick % 3 : in.Take<std::int64_t>();
  const Grid a = GridFrom(in, bins);
  const Grid b = GridFrom(in, bins);
  const Grid c = GridFrom(in, bins);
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
  Check(into.Merge(stranger) == MergeStatus::kSizeMismatch && into == a,
        "Merge: grids of other sizes are refused and nothing changes");
  return 0;
}
