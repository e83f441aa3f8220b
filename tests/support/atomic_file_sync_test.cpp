// A save is durable only once the temporary file and then its folder have been fsync'ed, and an
// fsync that fails is a failed save. A failing disk cannot be had on demand, so this executable
// (and only it) defines fsync itself: the library linked into it calls this one, which records
// each call and fails the calls a test asks to fail, and otherwise makes the system call.
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "../persist/persist_fixtures.hpp"
#include "atomicfile/atomic_file.hpp"

namespace {

// One fsync as the test saw it: of a folder or a file, and what the watched path held then.
struct SyncCall {
  bool folder;
  std::string watched;

  bool operator==(const SyncCall&) const = default;
};

void PrintTo(const SyncCall& c, std::ostream* os) {
  *os << (c.folder ? "a folder's fsync" : "a file's fsync") << " (the path held \"" << c.watched
      << "\")";
}

// What the next fsyncs do: those of folders (or of everything else) fail with `err`, the first
// `times` of them (-1: all).
struct SyncPlan {
  bool folders = false;
  int err = 0;
  int times = 0;
};

// The state of the replaced fsync; the tests run one at a time, on one thread.
struct SyncLog {
  SyncPlan plan;
  std::string watchedPath;
  std::vector<SyncCall> calls;
};

SyncLog& Log() {
  static SyncLog log;
  return log;
}

}  // namespace

// Replaces the C library's fsync in this executable (declared, without noexcept, in unistd.h).
extern "C" int fsync(int fd) {
  SyncLog& log = Log();
  struct stat st {};
  const bool folder = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  log.calls.push_back({folder, persist_testing::ReadText(log.watchedPath)});
  if (log.plan.err != 0 && log.plan.times != 0 && folder == log.plan.folders) {
    if (log.plan.times > 0) {
      --log.plan.times;
    }
    errno = log.plan.err;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace {

using atomicfile::IoStatus;
using atomicfile::ReplaceFile;
using persist_testing::Listing;
using persist_testing::ReadText;
using persist_testing::TempFolder;
using persist_testing::WriteText;

TEST(ReplaceFileSync, SyncsTheFileBeforeTheRenameAndTheFolderAfterIt) {
  TempFolder dir;
  const std::string path = dir.File("run.qelt");
  WriteText(path, "old");
  Log() = SyncLog{{}, path, {}};
  const IoStatus s = ReplaceFile(path, "new");
  ASSERT_TRUE(s.Ok()) << s.Message;
  // The temporary file synced while the path still held the old run, the folder once the
  // path held the new one: nothing else.
  EXPECT_EQ(Log().calls, (std::vector<SyncCall>{{false, "old"}, {true, "new"}}));
  EXPECT_EQ(ReadText(path), "new");
}

TEST(ReplaceFileSync, AFailingSyncOfTheFileOrOfTheFolderIsAnError) {
  const struct {
    const char* name;
    SyncPlan plan;
    int wantErrno;  // 0: the save succeeds
    const char* step;
    const char* after;  // what the path holds after the call
  } cases[] = {
      {"the file's fsync fails with EIO",
       {false, EIO, -1},
       EIO,
       "syncing the temporary file",
       "old"},
      {"the file's fsync fails with ENOSPC",
       {false, ENOSPC, -1},
       ENOSPC,
       "syncing the temporary file",
       "old"},
      {"the folder's fsync fails with EIO",
       {true, EIO, -1},
       EIO,
       "syncing the folder (the file was replaced)",
       "new"},
      {"the folder's fsync fails with EROFS",
       {true, EROFS, -1},
       EROFS,
       "syncing the folder (the file was replaced)",
       "new"},
      // Interrupted calls are made again; a folder the file system cannot sync is not an error.
      {"the file's fsync is interrupted twice", {false, EINTR, 2}, 0, "", "new"},
      {"the folder's fsync is interrupted once", {true, EINTR, 1}, 0, "", "new"},
      {"the folder cannot be synced (EINVAL)", {true, EINVAL, -1}, 0, "", "new"},
  };
  for (const auto& c : cases) {
    TempFolder dir;
    const std::string path = dir.File("run.qelt");
    WriteText(path, "old");
    Log() = SyncLog{c.plan, path, {}};
    const IoStatus s = ReplaceFile(path, "new");
    Log().plan = {};
    EXPECT_EQ(s.Errno, c.wantErrno) << c.name << ": " << s.Message;
    if (c.wantErrno != 0) {
      EXPECT_EQ(s.Message, path + ": " + c.step + ": " + std::strerror(c.wantErrno)) << c.name;
    }
    EXPECT_EQ(ReadText(path), c.after) << c.name;
    // No temporary file is left, whichever step failed.
    EXPECT_EQ(Listing(dir.Path()), std::vector<std::string>{"run.qelt"}) << c.name;
  }
}

}  // namespace
