// Save and Load of the grid, the payoff table and the generator: exact round trips, the
// grid's older byte form still read, typed refusals, and a resumed run that draws what an
// uninterrupted one draws.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "../mapelites/grid_builders.hpp"
#include "league/payoff_table.hpp"
#include "league/table_file.hpp"
#include "mapelites/grid.hpp"
#include "mapelites/grid_file.hpp"
#include "persist_fixtures.hpp"
#include "prng/generator.hpp"
#include "prng/generator_file.hpp"
#include "runfile/run_file.hpp"

namespace {

using mapelites::testing::GridOf;
using mapelites::testing::kInf;
using mapelites::testing::kNaN;
using persist_testing::TempFolder;
using persist_testing::WriteText;
using runfile::FileError;

// The int64 extremes serve as program IDs in Archive, as a grid size in the round-trip test, and
// halved as counts in Table, so each byte form must carry full 64-bit values.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Four cells on a grid of size 10, with fitness values of -0.0, NaN and -infinity. The grid's ==
// compares fitness by its bits (ValueEquality pins this), so a round trip must return these bit
// for bit.
mapelites::Grid Archive() {
  return GridOf(10, {{{5, 5, 5, 5}, 7, 0.75},
                     {{-1, 0, 9, 3}, kMax, -0.0},
                     {{10, 2, 2, 2}, kMin, kNaN},
                     {{0, 0, 0, 0}, 3, -kInf}});
}

// A boxed grid (its own bins and ranges a dimension), whose byte form is the later version.
mapelites::Grid Boxed() {
  // Each dimension has its own bin count and range. The last range runs from a signed zero up to
  // 1e300, and the later byte form must keep both exactly.
  mapelites::Box box;
  box.Bins = {3, 5, 7, 2};
  box.Lower = {-1.0, 0.0, 10.0, -0.0};
  box.Upper = {1.0, 100.0, 20.0, 1e300};
  box.Rule = mapelites::Outside::kRefuse;
  mapelites::BoxedResult made = mapelites::NewBoxed(box);
  // This is EXPECT, not ASSERT, because gtest's ASSERT macros return void and cannot appear in a
  // function that returns a Grid.
  EXPECT_TRUE(made.grid.has_value()) << made.error;
  (void)made.grid->TryPlace(4, 0.25, 0.0, 50.0, 15.0, 1.0);
  (void)made.grid->TryPlace(5, kNaN, -1.0, 100.0, 10.0, 0.0);
  return std::move(*made.grid);
}

// Each Record goes through the call's status. None of the three may be refused, or the tables
// compared below would not be the intended ones.
league::PayoffTable Table() {
  league::PayoffTable t(4);
  EXPECT_EQ(t.Record(0, 1, 5, 3, 2).Code, league::TableError::None);
  // Wins and losses here are kMax / 2 and kMax / 2 - 7, so this pair totals kMax - 8 games. That
  // is just under the int64 limit that FromCounts enforces.
  EXPECT_EQ(t.Record(3, 0, kMax / 2, kMax / 2 - 7, 0).Code, league::TableError::None);
  EXPECT_EQ(t.Record(2, 1, 0, 0, 9).Code, league::TableError::None);
  return t;
}

// Each grid is saved to the same path "grid", so Save must replace the file the previous iteration
// left there.
TEST(SaveLoad, GridsTablesAndGeneratorsComeBackExactly) {
  TempFolder dir;
  for (const mapelites::Grid& g : {Archive(), mapelites::New(1), mapelites::New(kMax), Boxed()}) {
    ASSERT_TRUE(mapelites::Save(g, dir.File("grid")).Ok());
    const mapelites::GridLoadResult back = mapelites::Load(dir.File("grid"));
    ASSERT_TRUE(back.Value.has_value()) << back.Status.Message;
    EXPECT_TRUE(*back.Value == g);
  }
  // A retired player keeps its mark through the file, whether or not it has played.
  league::PayoffTable retired = Table();
  // Players 1 and 3 have recorded games when retired. The lone table's player 0 never plays.
  ASSERT_EQ(retired.Retire(1).Code, league::TableError::None);
  ASSERT_EQ(retired.Retire(3).Code, league::TableError::None);
  league::PayoffTable lone(1);
  ASSERT_EQ(lone.Retire(0).Code, league::TableError::None);
  // The list includes a table of zero players, which must still round-trip.
  for (const league::PayoffTable& t :
       {Table(), retired, lone, league::PayoffTable(0), league::PayoffTable(1)}) {
    ASSERT_TRUE(league::Save(t, dir.File("table")).Ok());
    const league::TableLoadResult back = league::Load(dir.File("table"));
    ASSERT_TRUE(back.Value.has_value()) << back.Status.Message;
    EXPECT_TRUE(*back.Value == t);
    // Besides ==, the active count and each count array are compared on their own, so a failure
    // shows which part differs.
    EXPECT_EQ(back.Value->ActivePlayers(), t.ActivePlayers());
    const league::TableCounts a = back.Value->Counts();
    const league::TableCounts b = t.Counts();
    EXPECT_EQ(a.Wins, b.Wins);
    EXPECT_EQ(a.Losses, b.Losses);
    EXPECT_EQ(a.Draws, b.Draws);
  }
  // The generator is seeded and advanced once, so the saved state is not simply the one that
  // seeding produces.
  prng::Generator rng(42);
  (void)rng.Next();
  ASSERT_TRUE(prng::Save(rng, dir.File("rng")).Ok());
  const prng::GeneratorLoadResult back = prng::Load(dir.File("rng"));
  ASSERT_TRUE(back.Value.has_value()) << back.Status.Message;
  EXPECT_TRUE(*back.Value == rng);
  EXPECT_EQ(back.Value->State(), rng.State());
}

// The bare byte form from Serialize, with no run-file wrapper, is written straight to disk and
// Load must still accept it.
TEST(SaveLoad, AGridWrittenAsItsBareByteFormStillLoads) {
  TempFolder dir;
  WriteText(dir.File("old"), mapelites::Serialize(Archive()));
  const mapelites::GridLoadResult back = mapelites::Load(dir.File("old"));
  ASSERT_TRUE(back.Value.has_value()) << back.Status.Message;
  EXPECT_TRUE(*back.Value == Archive());

  // It has no checksum: only damage that breaks its structure is found, and named.
  WriteText(dir.File("cut"), mapelites::Serialize(Archive()).substr(0, 60));
  const mapelites::GridLoadResult cut = mapelites::Load(dir.File("cut"));
  EXPECT_FALSE(cut.Value.has_value());
  EXPECT_EQ(cut.Status.Code, FileError::kBadPayload);
  EXPECT_NE(cut.Status.Message.find("truncated"), std::string::npos) << cut.Status.Message;
}

TEST(SaveLoad, ATypedLoadFindsItsOneEntryAndRefusesOtherFiles) {
  TempFolder dir;
  const std::string grid = mapelites::Serialize(Archive());
  const std::string table = league::TablePayload(Table());
  const std::string rng = prng::Serialize(prng::Generator(1));
  // Each entry is a name, a type and its payload bytes. The helper returns the path it wrote.
  const auto write = [&](const std::string& name, std::vector<runfile::EntryRef> entries) {
    EXPECT_TRUE(runfile::Write(dir.File(name), entries).Ok());
    return dir.File(name);
  };
  // A run with one of each: every typed load finds its own.
  const std::string run = write("run", {{"grid", mapelites::kGridFileType, grid},
                                        {"table", league::kTableFileType, table},
                                        {"rng", prng::kGeneratorFileType, rng},
                                        {"generation", "int", "\x0c"}});
  EXPECT_TRUE(mapelites::Load(run).Value.has_value());
  EXPECT_TRUE(league::Load(run).Value.has_value());
  EXPECT_TRUE(prng::Load(run).Value.has_value());

  // "two" has two grid entries, "none" has only a generator, and "wrong" gives each typed entry
  // another type's bytes.
  const std::string two =
      write("two", {{"a", mapelites::kGridFileType, grid}, {"b", mapelites::kGridFileType, grid}});
  const std::string none = write("none", {{"rng", prng::kGeneratorFileType, rng}});
  const std::string wrong = write("wrong", {{"grid", mapelites::kGridFileType, rng},
                                            {"table", league::kTableFileType, grid},
                                            {"rng", prng::kGeneratorFileType, table}});
  // The statuses are gathered while the array is built. The loop then checks each code, plus a
  // fragment that must appear in its message.
  const struct {
    runfile::FileStatus status;
    FileError want;
    const char* text;
  } cases[] = {
      {mapelites::Load(two).Status, FileError::kAmbiguous, "2 qelt.Grid entries ('a', 'b')"},
      {mapelites::Load(none).Status, FileError::kMissing, "no qelt.Grid"},
      {league::Load(none).Status, FileError::kMissing, "no qelt.PayoffTable"},
      {mapelites::Load(wrong).Status, FileError::kBadPayload, "entry 'grid' at offset 32"},
      {league::Load(wrong).Status, FileError::kBadPayload, "entry 'table' at offset"},
      {prng::Load(wrong).Status, FileError::kBadPayload, "entry 'rng' at offset"},
      {prng::Load(dir.File("absent")).Status, FileError::kIo, "absent"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.status.Code, c.want) << c.status.Message;
    EXPECT_NE(c.status.Message.find(c.text), std::string::npos) << c.status.Message;
  }
}

TEST(SaveLoad, ATablePayloadIsTheTablesByteFormAndIsCheckedBeforeATableIsMade) {
  league::PayoffTable t = Table();
  ASSERT_EQ(t.Retire(2).Code, league::TableError::None);
  const std::string good = league::TablePayload(t);
  // TablePayload and ToBytes must agree byte for byte, because TableFromPayload is handed these
  // bytes.
  EXPECT_EQ(good, t.ToBytes());
  std::string flipped = good;
  flipped[21] = static_cast<char>(flipped[21] ^ 1);  // an active mark
  const struct {
    std::string payload;
    const char* want;
  } cases[] = {
      {"", "truncated"},
      {good.substr(0, good.size() - 1), "truncated"},
      {good + "x", "trailing bytes"},
      {"QELTPTAX" + good.substr(8), "wrong magic"},
      {flipped, "checksum mismatch"},
  };
  for (const auto& c : cases) {
    const league::TableLoadResult r = league::TableFromPayload(c.payload);
    EXPECT_FALSE(r.Value.has_value()) << c.want;
    EXPECT_EQ(r.Status.Code, FileError::kBadPayload);
    EXPECT_NE(r.Status.Message.find(c.want), std::string::npos) << r.Status.Message;
  }
}

TEST(GeneratorState, SetStateTakesAnyStateButAllZeroAndTheBytesCheckTheirForm) {
  prng::Generator a(7);
  prng::Generator b(8);
  EXPECT_FALSE(a == b);
  ASSERT_EQ(b.SetState(a.State()), prng::StateStatus::kSet);
  EXPECT_TRUE(a == b);
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(a.Next(), b.Next());
  }
  const prng::GeneratorState before = b.State();
  // The all-zero state is refused, and the check below confirms the refusal leaves the previous
  // state in place.
  EXPECT_EQ(b.SetState({0, 0, 0, 0}), prng::StateStatus::kAllZero);
  EXPECT_EQ(b.State(), before);
  EXPECT_EQ(b.SetState({0, 0, 0, 1}), prng::StateStatus::kSet);

  const std::string bytes = prng::Serialize(a);
  // The offsets the cases name are the magic at 0, the version at 8 and the 32-byte state at 12,
  // so 12 + 32 = 44 bytes.
  ASSERT_EQ(bytes.size(), 44U);
  const prng::GeneratorParseResult back = prng::ParseGenerator(bytes);
  ASSERT_TRUE(back.Value.has_value()) << back.Error;
  EXPECT_TRUE(*back.Value == a);
  std::string zero = bytes;
  zero.replace(12, 32, std::string(32, '\0'));
  std::string version = bytes;
  version[8] = 2;
  const struct {
    std::string bytes;
    const char* want;
  } cases[] = {
      {"QELTGRID", "wrong magic at offset 0"},      {bytes.substr(0, 43), "truncated at offset 43"},
      {bytes + "!", "trailing bytes at offset 44"}, {version, "version 2 at offset 8"},
      {zero, "all-zero state at offset 12"},
  };
  for (const auto& c : cases) {
    const prng::GeneratorParseResult r = prng::ParseGenerator(c.bytes);
    EXPECT_FALSE(r.Value.has_value()) << c.want;
    EXPECT_NE(r.Error.find(c.want), std::string::npos) << r.Error;
  }
}

// A small training loop: each generation draws parents from the archive and offers mutated
// children. Saving and loading everything between generations must change nothing.
void Generation(mapelites::Grid& grid, prng::Generator& rng, std::int64_t generation) {
  // The sample reads the generator, so every draw from here on depends on the exact state carried
  // between generations.
  const mapelites::SampleResult parents = grid.SampleElites(8, rng);
  ASSERT_TRUE(parents.Error.empty()) << parents.Error;
  // IDs start at generation * 100, so with 8 parents generation 3 places 301 to 308 and no two
  // generations overlap.
  std::int64_t id = generation * 100;
  for (const auto& [key, cell] : parents.Elites) {
    // The top 53 bits scaled by 2^-53 give a value in [0, 1). The largest is (2^53 - 1) / 2^53,
    // which is below 1.
    const auto unit = [&rng] { return static_cast<double>(rng.Next() >> 11) * 0x1p-53; };
    (void)grid.TryPlace(++id, cell.Fitness + unit() - 0.5, unit(), unit(), unit(), unit());
  }
}

// C++ leaves the order of the five unit() calls among TryPlace's arguments unspecified. Both runs
// go through the same Generation, so they read the generator in the same order.
TEST(SaveLoad, AResumedRunDrawsWhatAnUninterruptedRunDraws) {
  TempFolder dir;
  const auto start = [] {
    mapelites::Grid g = mapelites::New(4);
    (void)g.TryPlace(1, 0.5, 0.5, 0.5, 0.5, 0.5);
    return g;
  };
  mapelites::Grid straight = start();
  prng::Generator straightRng(2024);
  for (std::int64_t gen = 1; gen <= 20; ++gen) {
    Generation(straight, straightRng, gen);
  }

  mapelites::Grid grid = start();
  prng::Generator rng(2024);
  for (std::int64_t gen = 1; gen <= 20; ++gen) {
    Generation(grid, rng, gen);
    // Gens 5, 10, 15 and 20 give four save-and-load cycles, the last after the final generation.
    if (gen % 5 == 0) {  // stop, save, and start again from the files alone
      ASSERT_TRUE(mapelites::Save(grid, dir.File("grid")).Ok());
      ASSERT_TRUE(prng::Save(rng, dir.File("rng")).Ok());
      // Assigning over the live grid and generator leaves only what came back through the files.
      grid = *mapelites::Load(dir.File("grid")).Value;
      rng = *prng::Load(dir.File("rng")).Value;
    }
  }
  EXPECT_TRUE(grid == straight);
  EXPECT_TRUE(rng == straightRng);
  // Equal states alone are not enough here: the next draw must also match.
  EXPECT_EQ(rng.Next(), straightRng.Next());
}

}  // namespace
