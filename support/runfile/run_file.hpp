// The save file: a checksummed container of named, typed byte strings (a training run's grid,
// payoff table, generator and plain values side by side), written atomically. Its layout is
// in docs/persistence.md; every integer is little-endian, every checksum XXH3-64 (seed 0).
//
//   header   "QELTSAVE", version (u32) 1, entry count (u32), file length (u64), and the
//            checksum of those 24 bytes (u64)
//   entries  each: name length (u32), type length (u32), payload length (u64), the name
//            (UTF-8), the type (printable ASCII), the payload
//   trailer  the checksum of every byte before it (u64)
//
// The container knows nothing of the types: a type is a tag such as "qelt.Grid", and the
// payload is that object's own byte form. The header's checksum lets a reader trust the
// recorded length (so a short file is told as truncated, not as damaged); the trailer's
// covers every byte. Decoding checks the whole file before it returns any entry, and every length
// against the bytes that are there before anything is allocated, so a forged length cannot make it
// allocate more than the file's size.
//
// Thread-safe: the functions share no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "atomicfile/atomic_file.hpp"

namespace runfile {

inline constexpr std::string_view kMagic = "QELTSAVE";
inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::size_t kHeaderBytes = 32;
inline constexpr std::size_t kTrailerBytes = 8;
// The longest name and type an entry may have, in bytes.
inline constexpr std::size_t kMaxNameBytes = 1024;
inline constexpr std::size_t kMaxTypeBytes = 255;

// Why a file could not be written or read.
enum class FileError {
  kNone,            // it worked
  kIo,              // the system refused (Errno says why): no such file, no space, ...
  kTruncated,       // the file ends before the length it records (or before its header)
  kForeign,         // not a save file: the magic is missing
  kUnknownVersion,  // a save file of a version this build does not read
  kChecksum,        // a checksum does not match: the bytes were changed after writing
  kMalformed,       // the checksums match but the structure is impossible (a forged file)
  kInvalidEntry,    // writing: an entry's name or type is not allowed (see Encode)
  kMissing,         // a typed load: the file holds no entry of that type
  kAmbiguous,       // a typed load: the file holds more than one entry of that type
  kBadPayload,      // a typed load: the entry's payload is not that type's byte form
};

// The outcome of a write or a read: Code kNone and an empty Message when it worked;
// otherwise the reason and a one-line Message that names the fault and its byte offset in
// the file (and the path, for the calls that take one). Errno is set for kIo only.
struct FileStatus {
  FileError Code = FileError::kNone;
  int Errno = 0;
  std::string Message;

  [[nodiscard]] bool Ok() const noexcept { return Code == FileError::kNone; }
};

// One entry to write: views the caller keeps alive for the call.
struct EntryRef {
  std::string_view Name;
  std::string_view Type;
  std::string_view Payload;
};

// One entry of a decoded file: views into the decoded bytes, and the offset of its record.
struct Entry {
  std::string_view Name;
  std::string_view Type;
  std::string_view Payload;
  std::uint64_t Offset = 0;
};

// The save file of `entries`, in their order. Refused (kInvalidEntry, no bytes) for a name
// that is empty, longer than kMaxNameBytes, not valid UTF-8 or given twice, a type that is
// empty, longer than kMaxTypeBytes or not printable ASCII, or more than 2^32 - 1 entries.
// Cost: one copy of the payloads and one checksum pass.
struct EncodeResult {
  std::string Bytes;
  FileStatus Status;
};
[[nodiscard]] EncodeResult Encode(std::span<const EntryRef> entries);

// Writes the save file of `entries` to `path` with atomicfile::ReplaceFile: the payloads are
// written from the caller's memory, not copied. Refused as Encode refuses, or kIo with the
// errno and message of the failed step; then the file at `path` is as it was.
[[nodiscard]] FileStatus Write(const std::string& path, std::span<const EntryRef> entries);

// The entries of a save file's bytes, views into `bytes`, or a status that names the first
// fault and its offset: truncated, foreign, unknown version, a header or entry checksum, the
// file's checksum, a length beyond the file, a name that is not UTF-8 or repeats, a type
// that is not printable ASCII, bytes after the last entry. Every byte string gives one of
// the two, and a string that decodes is exactly Encode of its entries. Allocates only the
// entry list, bounded by the length of `bytes`. Cost: one checksum pass over the bytes.
struct Contents {
  std::vector<Entry> Entries;
  FileStatus Status;
};
[[nodiscard]] Contents Decode(std::string_view bytes);

// A save file read from disk: its bytes, and its entries as views into them (moving the
// result keeps the views valid).
struct LoadedFile {
  atomicfile::FileBytes Bytes;
  std::vector<Entry> Entries;
  FileStatus Status;  // the Message names the path
};

// Reads and decodes the save file at `path`: kIo when it cannot be read (the errno of the
// failed call), or Decode's answer. Memory: the file's bytes and the entry list.
[[nodiscard]] LoadedFile Read(const std::string& path);

// Reads the file at `path` whole: kIo with the errno when it cannot be read.
struct RawFile {
  atomicfile::FileBytes Bytes;
  FileStatus Status;
};
[[nodiscard]] RawFile ReadRaw(const std::string& path);

// The single entry of type `type` among `entries`: nullptr with kMissing when there is none,
// with kAmbiguous (naming them) when there are several.
[[nodiscard]] const Entry* OnlyEntryOfType(std::span<const Entry> entries, std::string_view type,
                                           FileStatus& status);

// A status of `code` whose message is `message`.
[[nodiscard]] FileStatus Refusal(FileError code, std::string message);

// XXH3-64 with seed 0 of `bytes`: the checksum of the save file.
[[nodiscard]] std::uint64_t Checksum(std::string_view bytes) noexcept;

// Little-endian fixed-width integers, for the payloads of the typed entries.
void AppendU64(std::string& out, std::uint64_t v);
void AppendU32(std::string& out, std::uint32_t v);
// The integer at `at`; the caller has checked that the bytes are there.
[[nodiscard]] std::uint64_t ReadU64(std::string_view in, std::size_t at) noexcept;
[[nodiscard]] std::uint32_t ReadU32(std::string_view in, std::size_t at) noexcept;

// Whether `text` is valid UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
[[nodiscard]] bool IsUtf8(std::string_view text) noexcept;

}  // namespace runfile
