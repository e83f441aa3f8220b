// A writer killed with SIGKILL at random moments while it saves, over and over: after every
// kill the file loads, and holds the last state the writer finished or the one it was
// writing, never anything else.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "mapelites/grid.hpp"
#include "mapelites/grid_file.hpp"
#include "persist_fixtures.hpp"
#include "prng/generator.hpp"
#include "prng/generator_file.hpp"
#include "runfile/run_file.hpp"

namespace {

// The run the writer saves as its `step`-th state: a grid of a few hundred niches whose
// every elite carries `step`, and a generator advanced `step` times. Some 20 KB on disk.
struct State {
  mapelites::Grid grid = mapelites::New(8);
  prng::Generator rng{99};
};

State StateAt(std::uint64_t step) {
  State s;
  prng::Generator shape(step);
  for (int i = 0; i < 400; ++i) {
    const auto unit = [&shape] { return static_cast<double>(shape.Next() >> 11) * 0x1p-53; };
    (void)s.grid.TryPlace(static_cast<std::int64_t>(step), unit(), unit(), unit(), unit(), unit());
  }
  for (std::uint64_t i = 0; i < step; ++i) {
    (void)s.rng.Next();
  }
  return s;
}

runfile::FileStatus SaveState(const State& s, const std::string& path) {
  const std::string grid = mapelites::Serialize(s.grid);
  const std::string rng = prng::Serialize(s.rng);
  const std::string step = std::to_string(s.grid.Elites().begin()->second.ProgramID);
  const std::array<runfile::EntryRef, 3> entries = {
      runfile::EntryRef{"grid", mapelites::kGridFileType, grid},
      runfile::EntryRef{"rng", prng::kGeneratorFileType, rng},
      runfile::EntryRef{"step", "str", step}};
  return runfile::Write(path, entries);
}

// The step of the state the file holds, or -1 (with a test failure) when the file does not
// load or does not hold exactly StateAt(step).
std::int64_t LoadedStep(const std::string& path) {
  const runfile::LoadedFile f = runfile::Read(path);
  EXPECT_TRUE(f.Status.Ok()) << f.Status.Message;
  if (!f.Status.Ok() || f.Entries.size() != 3) {
    return -1;
  }
  const std::int64_t step = std::stoll(std::string(f.Entries[2].Payload));
  const State want = StateAt(static_cast<std::uint64_t>(step));
  const mapelites::ParseResult grid = mapelites::Parse(f.Entries[0].Payload);
  const prng::GeneratorParseResult rng = prng::ParseGenerator(f.Entries[1].Payload);
  const bool exact = grid.grid && *grid.grid == want.grid && rng.Value && *rng.Value == want.rng;
  EXPECT_TRUE(exact) << "the file holds a state that is not step " << step << "'s";
  return exact ? step : -1;
}

TEST(Crash, AWriterKilledAtRandomMomentsAlwaysLeavesTheOldOrTheNewState) {
  // In memory where the system has a tmpfs at /dev/shm: a killed process loses nothing of
  // what reached the page cache, so the kill tests the same promise there, without the
  // disk's fsync making each save slow.
  persist_testing::TempFolder dir(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
  const std::string path = dir.File("run.qelt");
  // How long one save takes here: the kills fall at random within a few saves' time.
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(SaveState(StateAt(0), path).Ok());
  }
  const auto perSave = (std::chrono::steady_clock::now() - started) / 5;
  const auto window = std::chrono::duration_cast<std::chrono::nanoseconds>(3 * perSave).count();
  std::int64_t last = 0;
  std::mt19937_64 random(20261217);
  constexpr int kKills = 200;
  int killedMidSave = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The writer: saves the next states one after another, telling the parent after each
      // save that returned; it never stops by itself.
      close(fds[0]);
      const std::uint64_t ready = 0;
      ssize_t sent = write(fds[1], &ready, sizeof ready);
      (void)sent;
      for (std::uint64_t step = static_cast<std::uint64_t>(last) + 1;; ++step) {
        const State s = StateAt(step);
        if (!SaveState(s, path).Ok()) {
          _exit(3);
        }
        ssize_t unused = write(fds[1], &step, sizeof step);
        (void)unused;
      }
    }
    close(fds[1]);
    // Once the writer runs (its first word) and has finished a save (its second: every kill
    // then leaves progress, however slowly a loaded machine runs the writer), a random
    // moment within three saves' time, in the saves that follow.
    std::uint64_t word = 1;
    ASSERT_EQ(read(fds[0], &word, sizeof word), static_cast<ssize_t>(sizeof word));
    ASSERT_EQ(word, 0U);
    std::uint64_t firstSave = 0;
    ASSERT_EQ(read(fds[0], &firstSave, sizeof firstSave), static_cast<ssize_t>(sizeof firstSave));
    ASSERT_EQ(firstSave, static_cast<std::uint64_t>(last) + 1);
    const auto wait = static_cast<long long>(random() % static_cast<std::uint64_t>(window + 1));
    const timespec pause{static_cast<time_t>(wait / 1000000000),
                         static_cast<long>(wait % 1000000000)};
    nanosleep(&pause, nullptr);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the writer ended by itself, status " << status;
    auto finished = static_cast<std::int64_t>(firstSave);  // the last save that returned
    std::uint64_t step = 0;
    while (read(fds[0], &step, sizeof step) == static_cast<ssize_t>(sizeof step)) {
      finished = static_cast<std::int64_t>(step);
    }
    close(fds[0]);

    const std::int64_t found = LoadedStep(path);
    ASSERT_TRUE(found == finished || found == finished + 1)
        << "kill " << kill << ": the file holds step " << found << ", the writer had finished "
        << finished;
    killedMidSave += found == finished ? 1 : 0;
    last = found;
  }
  // Temporary files of killed writers may remain; nothing else is in the folder.
  for (const std::string& name : persist_testing::Listing(dir.Path())) {
    EXPECT_TRUE(name == "run.qelt" || name.rfind(".run.qelt.tmp.", 0) == 0) << name;
  }
  std::printf("  %d kills, the file held step %lld at the end; %d found the last finished save\n",
              kKills, static_cast<long long>(last), killedMidSave);
  // Every writer finished a save before its kill, and none was lost.
  EXPECT_GE(last, kKills);
}

}  // namespace
