// The byte form of a grid: its exact layout, round trips, and the error each kind of bad
// input gets.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "grid_builders.hpp"
#include "mapelites/grid.hpp"
#include "prng/generator.hpp"

namespace mapelites {
namespace {

using testing::Describe;
using testing::Elite;
using testing::GridOf;
using testing::kInf;
using testing::kNaN;

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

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

// Overwrites `width` bytes at `at` with `v`, little-endian.
void Patch(std::string& bytes, std::size_t at, std::uint64_t v, int width = 8) {
  for (int i = 0; i < width; ++i) {
    bytes[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
  }
}

// Two cells of a grid of 10 bins, one in the NaN bin and below 0. Serialized, the first
// cell is [-1,0,9,10], the lower key.
Grid Small() { return GridOf(10, {{{5, 5, 5, 5}, 2, 0.75}, {{-1, 0, 9, 10}, -3, -kInf}}); }

constexpr std::size_t kHeader = 28;
constexpr std::size_t kCell = 48;

TEST(GridBytes, LayoutIsPinned) {
  const std::string want =
      "51454c5447524944"  // "QELTGRID"
      "01000000"          // version 1
      "0a00000000000000"  // size 10
      "0200000000000000"  // 2 cells
      "ffffffffffffffff"  // bins [-1,0,9,10]
      "0000000000000000"
      "0900000000000000"
      "0a00000000000000"
      "fdffffffffffffff"  // ProgramID -3
      "000000000000f0ff"  // -inf
      "0500000000000000"  // bins [5,5,5,5]
      "0500000000000000"
      "0500000000000000"
      "0500000000000000"
      "0200000000000000"   // ProgramID 2
      "000000000000e83f";  // 0.75
  EXPECT_EQ(Hex(Serialize(Small())), want);
  EXPECT_EQ(Hex(Serialize(New(0))),
            "51454c5447524944"
            "01000000"
            "0100000000000000"  // New(0) is a grid of one bin
            "0000000000000000");
}

// Random grids of every kind of bin (INT64_MIN, negatives, the NaN bin) and any fitness bits
// come back equal; equal grids placed in opposite orders give the same bytes.
TEST(GridBytes, RoundTrip) {
  prng::Generator rng(2026);
  constexpr std::array<std::int64_t, 5> kSizes = {1, 2, 10, (std::int64_t{1} << 53) + 4, kMax};
  constexpr std::array<double, 5> kSpecial = {kNaN, -kInf, kInf, -1e300, -0.0};
  for (int trial = 0; trial < 300; ++trial) {
    const std::int64_t size = kSizes[rng.Below(kSizes.size())];
    Grid grid = New(size);
    for (auto i = rng.Below(40); i > 0; --i) {
      std::array<double, 4> v{};
      for (double& d : v) {
        d = rng.Below(6) == 0 ? kSpecial[rng.Below(kSpecial.size())]
                              : static_cast<double>(rng.Next() >> 11) * 0x1p-51 - 2;
      }
      (void)grid.TryPlace(static_cast<std::int64_t>(rng.Next()), std::bit_cast<double>(rng.Next()),
                          v[0], v[1], v[2], v[3]);
    }
    const std::string bytes = Serialize(grid);
    EXPECT_EQ(bytes.size(), kHeader + kCell * static_cast<std::size_t>(grid.Count()));
    const ParseResult back = Parse(bytes);
    ASSERT_TRUE(back.grid.has_value()) << back.error;
    EXPECT_TRUE(back.error.empty());
    EXPECT_TRUE(*back.grid == grid) << Describe(grid) << "\n" << Describe(*back.grid);
    EXPECT_EQ(Serialize(*back.grid), bytes);
  }

  std::vector<Elite> elites;
  for (std::int64_t i = 0; i < 200; ++i) {
    elites.push_back({{i % 7 - 2, i / 7 % 5, i % 3, i / 35 - 1}, i, static_cast<double>(i)});
  }
  const std::vector<Elite> reversed(elites.rbegin(), elites.rend());
  EXPECT_EQ(Serialize(GridOf(4, elites)), Serialize(GridOf(4, reversed)));
}

// Each row breaks the bytes of Small() in one way and names a part of the error it must get.
TEST(GridBytes, RefusesBadBytes) {
  const std::string good = Serialize(Small());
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
      {"empty", "", "truncated: 0 bytes"},
      {"part of the magic", "QELT", "truncated: 4 bytes"},
      {"the header cut short", good.substr(0, kHeader - 1), "truncated: 27 bytes"},
      {"wrong magic", with([](std::string& b) { b[7] = 'X'; }), "wrong magic"},
      {"not a grid", "{\"grid\": 1}", "wrong magic"},
      {"version 5", with([](std::string& b) { Patch(b, 8, 5, 4); }), "unknown format version 5"},
      // Version 2 is a boxed grid's: these bytes read as a header with the rule 10.
      {"version 2", with([](std::string& b) { Patch(b, 8, 2, 4); }), "unknown outside rule 10"},
      {"version 0", with([](std::string& b) { Patch(b, 8, 0, 4); }), "unknown format version 0"},
      {"size 0", with([](std::string& b) { Patch(b, 12, 0); }), "grid size 0 is below 1"},
      {"negative size", with([](std::string& b) { Patch(b, 12, std::uint64_t{1} << 63); }),
       "grid size -9223372036854775808 is below 1"},
      {"one cell too many", with([](std::string& b) { Patch(b, 20, 3); }),
       "truncated: the cell count 3"},
      {"a forged huge count", with([](std::string& b) { Patch(b, 20, ~std::uint64_t{0}); }),
       "truncated: the cell count 18446744073709551615"},
      {"the last cell cut short", good.substr(0, good.size() - 1), "truncated: the cell count 2"},
      {"one cell too few", with([](std::string& b) { Patch(b, 20, 1); }),
       "trailing bytes: 48 after the last of 1 cells"},
      {"a byte more", good + '\0', "trailing bytes: 1 after the last of 2 cells"},
      {"a bin above the size", with([](std::string& b) { Patch(b, kHeader + kCell + 3 * 8, 11); }),
       "cell 1: bin 11 of dimension 3 lies above the grid's size 10"},
      {"a repeated niche",
       with([&good](std::string& b) { b.replace(kHeader + kCell, 32, good, kHeader, 32); }),
       "cell 1 repeats the niche [-1,0,9,10]"},
      {"niches out of order",
       with([](std::string& b) { Patch(b, kHeader, 6); }),  // [6,0,9,10] before [5,5,5,5]
       "cell 1: niche [5,5,5,5] follows the higher niche [6,0,9,10]"},
  };
  for (const Row& row : rows) {
    const ParseResult r = Parse(row.bytes);
    EXPECT_FALSE(r.grid.has_value()) << row.what;
    EXPECT_NE(r.error.find(row.error), std::string::npos) << row.what << ": " << r.error;
  }
  // The edges of the range are accepted: INT64_MIN and the NaN bin, and the largest size.
  const std::string edges = with([](std::string& b) {
    Patch(b, kHeader, static_cast<std::uint64_t>(kMin));
    Patch(b, kHeader + kCell, 10);  // [10,5,5,5]: the NaN bin of the first dimension
  });
  const ParseResult r = Parse(edges);
  ASSERT_TRUE(r.grid.has_value()) << r.error;
  EXPECT_EQ(r.grid->Get(kMin, 0, 9, 10).ProgramID, -3);
  EXPECT_EQ(r.grid->Get(10, 5, 5, 5).ProgramID, 2);
  EXPECT_TRUE(Parse(Serialize(New(kMax))).grid == New(kMax));
}

// Bytes changed at random: each either fails with a reason or parses to a grid whose bytes
// are exactly the input (there is one byte form per grid).
TEST(GridBytes, AnyBytesGiveAnErrorOrTheirOwnGrid) {
  prng::Generator rng(99);
  const std::string good = Serialize(Small());
  int parsed = 0;
  for (int trial = 0; trial < 3000; ++trial) {
    std::string bytes = good;
    for (auto k = 1 + rng.Below(3); k > 0; --k) {
      const auto at = static_cast<std::size_t>(rng.Below(bytes.size()));
      // Mostly the bins' and the count's low bytes, where a change can still parse.
      bytes[at] = static_cast<char>(rng.Below(2) == 0 ? rng.Below(256) : rng.Below(12));
    }
    if (rng.Below(8) == 0) {
      bytes.resize(static_cast<std::size_t>(rng.Below(bytes.size() + 60)));
    }
    const ParseResult r = Parse(bytes);
    EXPECT_NE(r.grid.has_value(), !r.error.empty()) << Hex(bytes);
    if (r.grid) {
      ++parsed;
      EXPECT_EQ(Hex(Serialize(*r.grid)), Hex(bytes));
    }
  }
  EXPECT_GT(parsed, 0);  // the trials reached the cells, not only the header's checks
}

}  // namespace
}  // namespace mapelites
