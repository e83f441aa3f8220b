// Files replaced atomically, and files read whole. A reader of a path that ReplaceFile writes
// sees either the old file or the new one, complete, whatever happens to the writer (a crash,
// SIGKILL, a full disk): never a torn or half-written file.
//
// Linux (POSIX) only. Thread-safe: the functions share no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace atomicfile {

// What a file operation did. Errno 0 and an empty Message when it succeeded; otherwise the
// errno of the call that failed (never 0) and a one-line Message naming the path, the step
// and the system's reason, as "/runs/a.qelt: writing the temporary file: No space left on
// device".
struct IoStatus {
  int Errno = 0;
  std::string Message;

  [[nodiscard]] bool Ok() const noexcept { return Errno == 0; }
};

// Replaces the file at `path` with the concatenation of `pieces`, atomically and durably:
//   1. a new temporary file in the same folder, `.<name>.tmp.<pid>.<random>`, created with
//      O_EXCL (a unique name; never an existing file), with the permission bits of the file
//      it replaces (or 0666 less the umask for a new file);
//   2. every piece written in full (short writes continued, EINTR retried), then fsync;
//   3. renamed over `path` (rename(2) is atomic: a reader sees the old or the new file);
//   4. the folder fsync'ed, so that the rename itself survives a power loss.
// A failure in steps 1-3 (a folder that does not exist or is read-only, a full disk, a file
// size limit, a directory at `path`) returns its errno and message, removes the temporary
// file and leaves the file at `path` exactly as it was. A failure to sync the folder (step
// 4) is reported too, but the rename has happened: the file then holds the new content, which
// a power loss may still undo. A writer killed between steps 1 and 3 leaves its temporary file
// behind (nothing reads it; it may be deleted). Cost: one pass over the bytes, two fsyncs.
//
// What may be at `path` is what ReadWholeFile reads: nothing (a new file), a regular file, or
// a symbolic link that leads (through any number of links) to a regular file; that file is
// then the one replaced, in its own folder, and the link stays as it was, so that a load of
// `path` reads what the save wrote. Anything else is refused before anything is written, the
// message naming `path` and what is there: EISDIR for a folder or a link to one, EINVAL for a
// FIFO, a device, a socket or a link to one of them, the link's errno (ENOENT, ELOOP, ...) for
// a link that leads to no file.
[[nodiscard]] IoStatus ReplaceFile(const std::string& path,
                                   std::span<const std::string_view> pieces);

// ReplaceFile with one piece.
[[nodiscard]] IoStatus ReplaceFile(const std::string& path, std::string_view bytes);

// The bytes of a file read whole, in a heap buffer of their own that is never zero-filled
// first (for a large file that fill costs as much as the read). Moving it keeps View()'s
// pointer: views into the bytes stay valid while the bytes live.
class FileBytes {
 public:
  FileBytes() = default;
  FileBytes(std::unique_ptr<char[]> data, std::size_t size) noexcept
      : data(std::move(data)), size(size) {}

  [[nodiscard]] std::string_view View() const noexcept { return {data.get(), size}; }

 private:
  std::unique_ptr<char[]> data;
  std::size_t size = 0;
};

// A whole file's bytes, or why there are none.
struct ReadResult {
  FileBytes Bytes;  // empty when Status is not Ok
  IoStatus Status;
};

// Reads the regular file at `path` whole (short reads continued, EINTR retried). Refused with
// EISDIR for a directory and EINVAL for anything else that is not a regular file (a FIFO or a
// device could block or never end), and with EFBIG for a file larger than `maxBytes`. The
// buffer is sized from the file's length, so memory stays in proportion to the file; a file
// that grows or shrinks while it is read is read to its end, up to `maxBytes`.
[[nodiscard]] ReadResult ReadWholeFile(
    const std::string& path, std::uint64_t maxBytes = std::numeric_limits<std::uint64_t>::max());

}  // namespace atomicfile
