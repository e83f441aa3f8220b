// Atomic replacement of a file and whole-file reads: the bytes land in full, the old file
// survives every failed write untouched, and no temporary file is left behind.
#include "atomicfile/atomic_file.hpp"

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../persist/persist_fixtures.hpp"

namespace {

using atomicfile::IoStatus;
using atomicfile::ReadWholeFile;
using atomicfile::ReplaceFile;
using persist_testing::InChild;
using persist_testing::Listing;
using persist_testing::ReadText;
using persist_testing::TempFolder;
using persist_testing::Unavailable;
using persist_testing::WriteText;

TEST(ReplaceFile, WritesEveryPieceReplacesTheOldFileKeepsItsModeAndLeavesNothingElse) {
  TempFolder dir;
  const std::string path = dir.File("run.qelt");
  WriteText(path, "the old run");
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);

  // More pieces than one writev takes (IOV_MAX is 1024), some of them empty.
  std::vector<std::string> parts;
  std::string want;
  for (int i = 0; i < 3000; ++i) {
    parts.push_back(i % 7 == 0 ? std::string()
                               : std::string(static_cast<std::size_t>(i % 50),
                                             static_cast<char>('a' + i % 26)));
    want += parts.back();
  }
  const std::vector<std::string_view> views(parts.begin(), parts.end());
  const IoStatus s = ReplaceFile(path, views);
  ASSERT_TRUE(s.Ok()) << s.Message;
  EXPECT_EQ(ReadText(path), want);
  EXPECT_EQ(Listing(dir.Path()), std::vector<std::string>{"run.qelt"});
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640U);

  // A new file, by a path without a folder part, and an empty one.
  ASSERT_EQ(chdir(dir.Path().c_str()), 0);
  ASSERT_TRUE(ReplaceFile("fresh", std::string_view()).Ok());
  EXPECT_EQ(ReadText(dir.File("fresh")), "");
  ASSERT_EQ(chdir("/"), 0);
  EXPECT_EQ(Listing(dir.Path()), (std::vector<std::string>{"fresh", "run.qelt"}));
}

TEST(ReplaceFile, KeepsTheOldFilesPermissionBitsWhateverTheUmask) {
  // The old bits are restored exactly, also those the umask would clear (0666 under 022); a
  // new file gets 0666 less the umask.
  const struct {
    mode_t umask;
    int oldMode;  // -1: no old file
    mode_t want;
  } cases[] = {
      {022, 0666, 0666}, {022, 0640, 0640}, {077, 0664, 0664}, {0, 0600, 0600},
      {027, 0777, 0777}, {022, -1, 0644},   {0, -1, 0666},     {077, -1, 0600},
  };
  for (const auto& c : cases) {
    TempFolder dir;
    const std::string path = dir.File("run.qelt");
    if (c.oldMode >= 0) {
      WriteText(path, "old");
      ASSERT_EQ(chmod(path.c_str(), static_cast<mode_t>(c.oldMode)), 0);
    }
    const mode_t saved = umask(c.umask);
    const IoStatus s = ReplaceFile(path, "new");
    umask(saved);
    ASSERT_TRUE(s.Ok()) << s.Message;
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.want)
        << "umask " << std::oct << c.umask << ", old mode " << c.oldMode;
  }
}

// One way for a write to fail. `prepare` readies the folder (it may mount on it) and returns
// the path to write, or Unavailable(...) where the way cannot be had here.
struct FailedWrite {
  const char* name;
  bool ownMounts;
  int wantErrno;
  std::function<std::string(const std::string& folder)> prepare;
};

constexpr std::string_view kOld = "the old run, which must survive";

std::string WriteOld(const std::string& folder) {
  WriteText(folder + "/run.qelt", std::string(kOld));
  return folder + "/run.qelt";
}

std::string MountTmpfs(const std::string& folder, const char* options) {
  if (mount("tmpfs", folder.c_str(), "tmpfs", 0, options) != 0) {
    return Unavailable(std::string("mounting a tmpfs: ") + std::strerror(errno));
  }
  return {};
}

const std::vector<FailedWrite>& FailedWrites() {
  static const std::vector<FailedWrite> cases = {
      {"a folder that does not exist", false, ENOENT,
       [](const std::string& folder) { return folder + "/missing/run.qelt"; }},
      {"a folder in the path's place", false, EISDIR,
       [](const std::string& folder) {
         mkdir((folder + "/run.qelt").c_str(), 0755);
         return folder + "/run.qelt";
       }},
      {"the file size limit (RLIMIT_FSIZE)", false, EFBIG,
       [](const std::string& folder) {
         std::string path = WriteOld(folder);
         std::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead of the signal
         const rlimit limit{4096, RLIM_INFINITY};
         setrlimit(RLIMIT_FSIZE, &limit);
         return path;
       }},
      {"a full disk (a 64 KiB tmpfs)", true, ENOSPC,
       [](const std::string& folder) {
         if (std::string e = MountTmpfs(folder, "size=64k"); !e.empty()) {
           return e;
         }
         return WriteOld(folder);
       }},
      {"a read-only folder", true, EROFS,
       [](const std::string& folder) {
         if (std::string e = MountTmpfs(folder, "size=1m"); !e.empty()) {
           return e;
         }
         std::string path = WriteOld(folder);
         if (mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
           return Unavailable(std::string("remounting read-only: ") + std::strerror(errno));
         }
         return path;
       }},
      // Without root, permission bits are enough (root passes them by, hence the mount above).
      {"a folder without write permission", false, EACCES,
       [](const std::string& folder) {
         if (geteuid() == 0) {
           return Unavailable("root ignores permission bits (the read-only mount covers it)");
         }
         std::string path = WriteOld(folder);
         chmod(folder.c_str(), 0555);
         return path;
       }},
  };
  return cases;
}

TEST(ReplaceFile, AFailedWriteIsAnErrorNamingThePathAndLeavesTheOldFileAndNoTemporaryFile) {
  int ran = 0;
  for (const FailedWrite& c : FailedWrites()) {
    TempFolder dir;
    const persist_testing::ChildOutcome outcome = InChild(
        [&]() -> std::string {
          std::string path = c.prepare(dir.Path());
          if (path.rfind("unavailable: ", 0) == 0) {
            return path;
          }
          const std::vector<std::string> before = Listing(dir.Path());
          const std::string old = ReadText(path);
          const IoStatus s = ReplaceFile(path, std::string(std::size_t{256} * 1024, 'n'));
          if (s.Ok()) {
            return "the write succeeded";
          }
          if (s.Errno != c.wantErrno) {
            return "errno " + std::to_string(s.Errno) + " (" + s.Message + "), want " +
                   std::to_string(c.wantErrno);
          }
          if (s.Message.find(path) == std::string::npos) {
            return "the message does not name the path: " + s.Message;
          }
          if (ReadText(path) != old) {
            return "the old file changed";
          }
          if (Listing(dir.Path()) != before) {
            return "the folder changed (a temporary file left behind?)";
          }
          return {};
        },
        c.ownMounts);
    if (!outcome.ran) {
      std::printf("  [not here] %s: %s\n", c.name, outcome.failure.c_str());
      continue;
    }
    ++ran;
    EXPECT_EQ(outcome.failure, "") << c.name;
  }
  // The cases that need nothing special always run; the others where mounts can be made.
  EXPECT_GE(ran, 3);
}

// What lstat says is at `path`: its type and inode, or nothing; a refused save keeps it.
std::pair<mode_t, ino_t> NodeAt(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    return {0, 0};
  }
  return {st.st_mode & S_IFMT, st.st_ino};
}

TEST(ReplaceFile, RefusesWhatIsNotARegularFileAndLeavesItAsItWas) {
  TempFolder dir;
  ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(dir.File("folder").c_str(), 0755), 0);
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string sockPath = dir.File("socket");
  ASSERT_LT(sockPath.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, sockPath.c_str(), sockPath.size() + 1);
  ASSERT_EQ(bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // A character device of our own (the null device's numbers), where one can be made: a
  // faulty save then damages only this copy.
  const bool device = mknod(dir.File("null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
  if (!device) {
    std::printf("  [not here] a device node: mknod: %s\n", std::strerror(errno));
  }
  const struct {
    const char* name;
    std::string target;  // a symbolic link to it at the path, or "" for `node` itself
    const char* node;
    int wantErrno;
    const char* says;
  } cases[] = {
      {"a FIFO", "", "fifo", EINVAL, "a FIFO"},
      {"a link to a FIFO", "fifo", "", EINVAL, "a symbolic link to a FIFO"},
      {"a link to a link to a FIFO", "link-to-fifo", "", EINVAL, "a symbolic link to a FIFO"},
      {"a character device", "", device ? "null" : nullptr, EINVAL, "a character device"},
      {"a link to a character device", device ? "null" : "", nullptr, EINVAL,
       "a symbolic link to a character device"},
      {"a socket", "", "socket", EINVAL, "a socket"},
      {"a folder", "", "folder", EISDIR, "a folder"},
      {"a link to a folder", "folder", "", EISDIR, "a symbolic link to a folder"},
      {"a link to nothing", "missing", "", ENOENT, "a symbolic link that leads to no file"},
      {"a loop of links", "loop", "", ELOOP, "a symbolic link that leads to no file"},
  };
  ASSERT_EQ(symlink("fifo", dir.File("link-to-fifo").c_str()), 0);
  ASSERT_EQ(symlink("loop", dir.File("loop").c_str()), 0);
  for (const auto& c : cases) {
    std::string path;
    if (c.node != nullptr && c.target.empty()) {
      path = dir.File(c.node);
    } else if (!c.target.empty()) {
      path = dir.File(std::string("link-") + std::to_string(&c - cases));
      ASSERT_EQ(symlink(c.target.c_str(), path.c_str()), 0) << c.name;
    } else {
      continue;  // no device here
    }
    const std::vector<std::string> before = Listing(dir.Path());
    const auto node = NodeAt(path);
    const IoStatus s = ReplaceFile(path, "new");
    EXPECT_EQ(s.Errno, c.wantErrno) << c.name << ": " << s.Message;
    EXPECT_EQ(s.Message.rfind(path + ": " + c.says, 0), 0U) << c.name << ": " << s.Message;
    EXPECT_EQ(NodeAt(path), node) << c.name;
    EXPECT_EQ(Listing(dir.Path()), before) << c.name;
    EXPECT_EQ(Listing(dir.File("folder")), std::vector<std::string>()) << c.name;
  }
  close(sock);
}

TEST(ReplaceFile, ALinkToARegularFileReplacesThatFileAndKeepsTheLink) {
  TempFolder dir;
  ASSERT_EQ(mkdir(dir.File("runs").c_str(), 0755), 0);
  const std::string real = dir.File("runs/real.qelt");
  WriteText(real, "old");
  ASSERT_EQ(chmod(real.c_str(), 0604), 0);
  // A relative link, and a link to it by its absolute path: both lead to runs/real.qelt.
  ASSERT_EQ(symlink("runs/real.qelt", dir.File("link").c_str()), 0);
  ASSERT_EQ(symlink(dir.File("link").c_str(), dir.File("link2").c_str()), 0);
  int round = 0;
  for (const char* via : {"link", "link2"}) {
    const std::string path = dir.File(via);
    const std::string bytes = "new " + std::to_string(++round);
    const IoStatus s = ReplaceFile(path, bytes);
    ASSERT_TRUE(s.Ok()) << via << ": " << s.Message;
    EXPECT_EQ(ReadText(real), bytes) << via;
    EXPECT_EQ(ReadWholeFile(path).Bytes.View(), bytes) << via;  // a load reads what was saved
    EXPECT_EQ(NodeAt(path).first, static_cast<mode_t>(S_IFLNK)) << via;
    struct stat st {};
    ASSERT_EQ(stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604U) << via;
    // The temporary file was made beside the target: nothing is left in either folder.
    EXPECT_EQ(Listing(dir.Path()), (std::vector<std::string>{"link", "link2", "runs"}));
    EXPECT_EQ(Listing(dir.File("runs")), std::vector<std::string>{"real.qelt"});
  }
  char target[256] = {};
  ASSERT_GT(readlink(dir.File("link").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "runs/real.qelt");
}

TEST(ReadWholeFile, ReadsRegularFilesWholeAndRefusesEverythingElseWithItsErrno) {
  TempFolder dir;
  std::string big;
  for (int i = 0; i < 300000; ++i) {
    big.push_back(static_cast<char>(i * 131 % 251));
  }
  WriteText(dir.File("big"), big);
  WriteText(dir.File("empty"), "");
  ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);

  const atomicfile::ReadResult whole = ReadWholeFile(dir.File("big"));
  ASSERT_TRUE(whole.Status.Ok()) << whole.Status.Message;
  EXPECT_EQ(whole.Bytes.View(), big);
  const atomicfile::ReadResult empty = ReadWholeFile(dir.File("empty"));
  EXPECT_TRUE(empty.Status.Ok());
  EXPECT_EQ(empty.Bytes.View(), "");

  const struct {
    std::string path;
    std::uint64_t maxBytes;
    int wantErrno;
  } refused[] = {
      {dir.File("missing"), UINT64_MAX, ENOENT},
      {dir.Path(), UINT64_MAX, EISDIR},
      {dir.File("fifo"), UINT64_MAX, EINVAL},  // never blocks waiting for a writer
      {dir.File("big"), big.size() - 1, EFBIG},
  };
  for (const auto& r : refused) {
    const atomicfile::ReadResult got = ReadWholeFile(r.path, r.maxBytes);
    EXPECT_EQ(got.Status.Errno, r.wantErrno) << r.path << ": " << got.Status.Message;
    EXPECT_NE(got.Status.Message.find(r.path), std::string::npos) << got.Status.Message;
    EXPECT_EQ(got.Bytes.View(), "");
  }
  EXPECT_TRUE(ReadWholeFile(dir.File("big"), big.size()).Status.Ok());
}

}  // namespace
