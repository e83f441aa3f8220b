// What the save-file tests share: a scratch folder, its listing, and a forked child that runs
// a check (optionally in a mount namespace of its own, where it may mount a small or
// read-only tmpfs) and reports what it found.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace persist_testing {

// A new empty folder under `base` (the system's temporary folder by default), removed with
// its files at the end.
class TempFolder {
 public:
  explicit TempFolder(const std::string& base = "/tmp") {
    std::string pattern = base + "/qelt-persist-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) {
      path = pattern;
    }
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    if (!path.empty()) {
      const std::string command = "rm -rf '" + path + "'";
      (void)std::system(command.c_str());
    }
  }

  [[nodiscard]] const std::string& Path() const { return path; }
  [[nodiscard]] std::string File(const std::string& name) const { return path + "/" + name; }

 private:
  std::string path;
};

// The names in `folder`, without "." and "..", sorted.
inline std::vector<std::string> Listing(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) {
    return names;
  }
  while (const dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") {
      names.push_back(name);
    }
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// The bytes of the file at `path`; "" where it cannot be read (a folder, say).
inline std::string ReadText(const std::string& path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return text;
  }
  char buf[65536];
  ssize_t n = 0;
  while ((n = read(fd, buf, sizeof buf)) > 0) {
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return text;
}

inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// What a check in a child process found.
struct ChildOutcome {
  bool ran = false;     // false: the child could not set up (no mount namespace, say)
  std::string failure;  // empty when the check passed
};

// The answer of a check that cannot run where it is (a mount refused, say): InChild then
// reports ran = false with this text.
inline std::string Unavailable(const std::string& why) { return "unavailable: " + why; }

// Runs `check` in a forked child and waits for its exit status: `check` returns "" when it
// passes, Unavailable(...) when it cannot run here, and the failure otherwise. With `ownMounts`,
// the child first enters a mount namespace of its own with private mounts, so that what it mounts
// disappears with it; where that is refused (no privilege) the outcome has ran = false. The child
// never returns into the test framework.
inline ChildOutcome InChild(const std::function<std::string()>& check, bool ownMounts) {
  int fds[2];
  if (pipe(fds) != 0) {
    return {true, "pipe failed"};
  }
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return {true, "fork failed"};
  }
  if (pid == 0) {
    close(fds[0]);
    if (ownMounts && (unshare(CLONE_NEWNS) != 0 ||
                      mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)) {
      _exit(77);
    }
    std::string failure;
    try {
      failure = check();
    } catch (const std::exception& e) {
      failure = std::string("the check threw: ") + e.what();
    } catch (...) {
      failure = "the check threw";
    }
    ssize_t unused = write(fds[1], failure.data(), failure.size());
    (void)unused;
    _exit(failure.empty() ? 0 : failure.rfind("unavailable: ", 0) == 0 ? 77 : 1);
  }
  close(fds[1]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::string text;
  char buf[512];
  ssize_t n = 0;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) {
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
    return {false, text.empty() ? "no mount namespace" : text};
  }
  if (!WIFEXITED(status) || (WEXITSTATUS(status) != 0 && text.empty())) {
    return {true, "the child ended with status " + std::to_string(status)};
  }
  return {true, text};
}

}  // namespace persist_testing
