#include "atomicfile/atomic_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <climits>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace atomicfile {
namespace {

IoStatus Failure(int err, const std::string& path, const char* step) {
  const int code = err == 0 ? EIO : err;
  return IoStatus{code, path + ": " + step + ": " + std::strerror(code)};
}

// The folder and the name of `path`: "a/b/c" gives "a/b" and "c", "c" gives "." and "c",
// "/c" gives "/" and "c".
std::pair<std::string, std::string> SplitPath(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    return {".", path};
  }
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// 64 bits for a temporary file's name: from the kernel's generator, or the clock where that
// fails (O_EXCL keeps the name unique either way; the bits only make a clash unlikely).
std::uint64_t NameBits() {
  std::uint64_t bits = 0;
  if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    bits = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  return bits;
}

int OpenRetrying(const char* path, int flags, mode_t mode = 0) {
  for (;;) {
    const int fd = ::open(path, flags, mode);
    if (fd >= 0 || errno != EINTR) {
      return fd;
    }
  }
}

// Closes `fd`; on Linux the descriptor is gone even when close reports EINTR, so it is never
// retried. Returns 0 or the errno.
int CloseReporting(int fd) { return ::close(fd) == 0 || errno == EINTR ? 0 : errno; }

// Writes every byte of `pieces` to `fd` with writev, continuing after short writes and
// retrying EINTR. Returns 0 or the errno.
int WriteAll(int fd, std::span<const std::string_view> pieces) {
  std::vector<iovec> vec;
  vec.reserve(pieces.size());
  for (const std::string_view p : pieces) {
    if (!p.empty()) {
      // writev only reads through iov_base; the cast drops const for its signature.
      vec.push_back(iovec{const_cast<char*>(p.data()), p.size()});  // NOLINT
    }
  }
  std::size_t first = 0;
  while (first < vec.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(vec.size() - first, IOV_MAX));
    const ssize_t n = ::writev(fd, vec.data() + first, count);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    if (n == 0) {
      return EIO;  // no progress and no error: never loop for ever
    }
    auto left = static_cast<std::size_t>(n);
    while (first < vec.size() && left >= vec[first].iov_len) {
      left -= vec[first].iov_len;
      ++first;
    }
    if (left > 0) {
      vec[first].iov_base = static_cast<char*>(vec[first].iov_base) + left;
      vec[first].iov_len -= left;
    }
  }
  return 0;
}

int SyncRetrying(int fd) {
  for (;;) {
    if (::fsync(fd) == 0) {
      return 0;
    }
    if (errno != EINTR) {
      return errno;
    }
  }
}

// What a file of mode `mode` is, for a message: "a FIFO", "a character device", ...
const char* KindOf(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFDIR:
      return "a folder";
    case S_IFCHR:
      return "a character device";
    case S_IFBLK:
      return "a block device";
    case S_IFIFO:
      return "a FIFO";
    case S_IFSOCK:
      return "a socket";
    default:
      return "not a regular file";
  }
}

// The file a save of `path` replaces, as a load reads it: `path` itself where nothing or a
// regular file is there, the regular file a symbolic link at `path` leads to (the link
// stays), or a refusal for anything else (a folder, a device, a FIFO, a socket, a link to one
// of those or to nothing). Where `path` cannot be examined at all (a folder part missing or
// not searchable), `path` is returned and the step that creates the temporary file reports
// the system's reason.
struct Destination {
  std::string target;
  IoStatus refusal;
};

Destination DestinationOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) {
    return {path, {}};
  }
  const auto refuse = [&](int err, const std::string& what) {
    return Destination{{},
                       IoStatus{err, path + ": " + what +
                                         "; a save replaces only a regular "
                                         "file or writes a new one"}};
  };
  if (S_ISDIR(st.st_mode)) {
    return refuse(EISDIR, "a folder");
  }
  if (!S_ISLNK(st.st_mode)) {
    return refuse(EINVAL, KindOf(st.st_mode));
  }
  struct stat target {};
  if (::stat(path.c_str(), &target) != 0) {
    const int err = errno;
    return refuse(
        err, std::string("a symbolic link that leads to no file (") + std::strerror(err) + ")");
  }
  if (!S_ISREG(target.st_mode)) {
    return refuse(S_ISDIR(target.st_mode) ? EISDIR : EINVAL,
                  std::string("a symbolic link to ") + KindOf(target.st_mode));
  }
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (real == nullptr) {
    return {{}, Failure(errno, path, "resolving the symbolic link")};
  }
  return {real.get(), {}};
}

}  // namespace

IoStatus ReplaceFile(const std::string& path, std::span<const std::string_view> pieces) {
  if (path.empty()) {
    return IoStatus{ENOENT, "the path is empty"};
  }
  if (const auto [folder, name] = SplitPath(path); name.empty() || name == "." || name == "..") {
    return IoStatus{EISDIR, path + ": names a folder, not a file"};
  }
  // Messages name `path`, as the caller wrote it; the bytes go to `target`.
  Destination dest = DestinationOf(path);
  if (!dest.refusal.Ok()) {
    return dest.refusal;
  }
  const std::string& target = dest.target;
  const auto [folder, name] = SplitPath(target);
  // Keep the temporary name within NAME_MAX (255) whatever the file's name: a long name is
  // cut (the bytes of a Linux file name need not be whole UTF-8 characters).
  const std::string stem = "." + name.substr(0, 200) + ".tmp." + std::to_string(::getpid()) + ".";

  // The permission bits of the file being replaced, so that a save keeps them.
  mode_t mode = 0666;
  bool keepMode = false;
  struct stat old {};
  if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    mode = old.st_mode & 07777;
    keepMode = true;
  }

  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    char bits[17];
    std::snprintf(bits, sizeof bits, "%016llx", static_cast<unsigned long long>(NameBits()));
    temp = folder == "/" ? std::string() : folder;
    temp += "/";
    temp += stem;
    temp += bits;
    fd = OpenRetrying(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) {
      return Failure(errno, path, "creating the temporary file");
    }
  }
  if (fd < 0) {
    return Failure(EEXIST, path, "creating the temporary file");
  }

  const auto abandon = [&](int err, const char* step) {
    if (fd >= 0) {
      (void)CloseReporting(fd);
    }
    (void)::unlink(temp.c_str());
    return Failure(err, path, step);
  };
  // open() applied the umask; the old file's bits are restored exactly.
  if (keepMode && ::fchmod(fd, mode) != 0) {
    return abandon(errno, "setting the temporary file's permissions");
  }
  if (const int err = WriteAll(fd, pieces); err != 0) {
    return abandon(err, "writing the temporary file");
  }
  if (const int err = SyncRetrying(fd); err != 0) {
    return abandon(err, "syncing the temporary file");
  }
  const int closeErr = CloseReporting(fd);
  fd = -1;
  if (closeErr != 0) {
    return abandon(closeErr, "closing the temporary file");
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    return abandon(errno, "renaming the temporary file over it");
  }

  const int dir = OpenRetrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    return Failure(errno, path, "opening the folder to sync it (the file was replaced)");
  }
  int err = SyncRetrying(dir);
  (void)CloseReporting(dir);
  // Some file systems cannot sync a folder at all (EINVAL): the rename is as durable there as
  // the file system makes it.
  if (err == EINVAL || err == ENOTSUP) {
    err = 0;
  }
  if (err != 0) {
    return Failure(err, path, "syncing the folder (the file was replaced)");
  }
  return {};
}

IoStatus ReplaceFile(const std::string& path, std::string_view bytes) {
  return ReplaceFile(path, std::span<const std::string_view>(&bytes, 1));
}

ReadResult ReadWholeFile(const std::string& path, std::uint64_t maxBytes) {
  ReadResult r;
  const int fd = OpenRetrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    r.Status = Failure(errno, path, "opening");
    return r;
  }
  const auto fail = [&](int err, const char* step) {
    (void)CloseReporting(fd);
    r.Status = Failure(err, path, step);
    return std::move(r);
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return fail(errno, "reading its status");
  }
  if (S_ISDIR(st.st_mode)) {
    return fail(EISDIR, "opening");
  }
  if (!S_ISREG(st.st_mode)) {
    (void)CloseReporting(fd);
    r.Status = IoStatus{EINVAL, path + ": not a regular file"};
    return r;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > maxBytes) {
    return fail(EFBIG, "reading");
  }
  // Uninitialised: read() fills it.
  auto capacity = static_cast<std::size_t>(size);
  std::unique_ptr<char[]> data(new char[capacity == 0 ? 1 : capacity]);
  std::size_t done = 0;
  for (;;) {
    if (done == capacity) {
      // The file may have grown since fstat: look for more, 64 KiB at a time.
      char probe[65536];
      const ssize_t more = ::read(fd, probe, sizeof probe);
      if (more < 0 && errno == EINTR) {
        continue;
      }
      if (more < 0) {
        return fail(errno, "reading");
      }
      if (more == 0) {
        break;
      }
      const auto got = static_cast<std::size_t>(more);
      if (got > maxBytes - done) {
        return fail(EFBIG, "reading");
      }
      std::unique_ptr<char[]> larger(new char[capacity + got]);
      std::memcpy(larger.get(), data.get(), done);
      std::memcpy(larger.get() + done, probe, got);
      data = std::move(larger);
      capacity += got;
      done += got;
      continue;
    }
    const ssize_t n = ::read(fd, data.get() + done, capacity - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail(errno, "reading");
    }
    if (n == 0) {
      break;  // the file shrank since fstat: what is there is the file
    }
    done += static_cast<std::size_t>(n);
  }
  if (const int err = CloseReporting(fd); err != 0) {
    r.Status = Failure(err, path, "closing");
    return r;
  }
  r.Bytes = FileBytes(std::move(data), done);
  return r;
}

}  // namespace atomicfile
