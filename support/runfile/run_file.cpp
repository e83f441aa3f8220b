/*
 * Writes and reads save files laid out as a header (magic, u32 version, u32 entry count, u64 total
 * length, u64 checksum of the 24 bytes before it), one record per entry, and a trailing u64
 * checksum of every byte before it. Each record is a head of name, type and payload lengths, then
 * the name, the type and the payload. Build checks the entries and lays the file out as views over
 * owned heads and the caller's payloads; Encode joins them and Write hands them to
 * atomicfile::ReplaceFile. Decode checks the header and both checksums before walking the records,
 * and its entries view the input bytes, which Read keeps in the LoadedFile.
 */
#include "runfile/run_file.hpp"

#include <algorithm>
#include <initializer_list>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "checksum/checksum.hpp"

namespace runfile {
namespace {

// Name length, type length, payload length.
constexpr std::size_t kEntryHeadBytes = 4 + 4 + 8;
// The smallest record: its head, a one-byte name and type, no payload.
constexpr std::size_t kSmallestEntry = kEntryHeadBytes + 1 + 1;

std::string Cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const std::string_view p : parts) {
    out += p;
  }
  return out;
}

std::string Num(std::uint64_t v) { return std::to_string(v); }

// An empty text passes, since all_of is true over no elements; callers test emptiness on their
// own.
bool PrintableAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

// The file's pieces in order: the owned header, entry heads and trailer, and the caller's
// payloads.
struct Pieces {
  // The header, one head per entry and the trailer: entries.size() + 2 strings.
  std::vector<std::string> owned;
  // Header, then each entry's head and payload, then trailer: 2 * entries.size() + 2 views in file
  // order.
  std::vector<std::string_view> views;
  FileStatus status;
};

// Used in messages about a name not yet checked, so a name that is not UTF-8 reads as, say, "of 3
// bytes" rather than as its raw bytes.
std::string Quoted(std::string_view name) {
  // Names are checked as UTF-8 before they are quoted; a bad one is shown by its length.
  return IsUtf8(name) ? Cat({"'", name, "'"}) : Cat({"of ", Num(name.size()), " bytes"});
}

Pieces Build(std::span<const EntryRef> entries) {
  Pieces p;
  // The count is stored as a u32 in the header, so no more entries can be recorded.
  if (entries.size() > 0xffffffffU) {
    p.status = Refusal(FileError::kInvalidEntry, "more than 2^32 - 1 entries");
    return p;
  }
  std::vector<std::string_view> names;
  names.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const EntryRef& e = entries[i];
    const std::string where = Cat({"entry ", Num(i), " (name ", Quoted(e.Name), "): "});
    // These limits keep the u32 casts of the name and type lengths below exact once the checks
    // pass.
    if (e.Name.empty() || e.Name.size() > kMaxNameBytes || !IsUtf8(e.Name)) {
      p.status =
          Refusal(FileError::kInvalidEntry, where + "a name must be 1 to 1024 bytes of UTF-8");
      return p;
    }
    if (e.Type.empty() || e.Type.size() > kMaxTypeBytes || !PrintableAscii(e.Type)) {
      p.status = Refusal(FileError::kInvalidEntry,
                         where + "a type must be 1 to 255 printable ASCII characters");
      return p;
    }
    names.push_back(e.Name);
  }
  // Sorting a copy brings equal names next to each other, so adjacent_find finds any duplicate
  // while the entries keep their order in the file.
  std::sort(names.begin(), names.end());
  if (const auto twice = std::adjacent_find(names.begin(), names.end()); twice != names.end()) {
    p.status = Refusal(FileError::kInvalidEntry,
                       "the name '" + std::string(*twice) + "' is given to two entries");
    return p;
  }

  // The total recorded in the header. Example: one entry named "rng" of type "qelt.Generator" with
  // a 44-byte payload adds 16 + 3 + 14 + 44 = 77 bytes to the header and trailer.
  std::uint64_t length = kHeaderBytes + kTrailerBytes;
  for (const EntryRef& e : entries) {
    length += kEntryHeadBytes + e.Name.size() + e.Type.size() + e.Payload.size();
  }
  // Every owned string is made before any view is taken: the vector never reallocates.
  p.owned.reserve(entries.size() + 2);
  p.views.reserve(2 * entries.size() + 2);

  std::string header(kMagic);
  AppendU32(header, kVersion);
  AppendU32(header, static_cast<std::uint32_t>(entries.size()));
  AppendU64(header, length);
  // The header checksum covers the 24 bytes written so far (magic, version, count, length), the
  // range Decode checks against offset 24.
  AppendU64(header, Checksum(header));
  p.owned.push_back(std::move(header));
  for (const EntryRef& e : entries) {
    std::string head;
    head.reserve(kEntryHeadBytes + e.Name.size() + e.Type.size());
    AppendU32(head, static_cast<std::uint32_t>(e.Name.size()));
    AppendU32(head, static_cast<std::uint32_t>(e.Type.size()));
    AppendU64(head, e.Payload.size());
    head += e.Name;
    head += e.Type;
    p.owned.push_back(std::move(head));
  }
  // The digest is fed the pieces in the order they are written, the header with its checksum
  // included, so it covers bytes 0 up to the trailer, the range Decode recomputes.
  checksum::Xxh3Stream whole;
  whole.Update(p.owned[0]);
  p.views.emplace_back(p.owned[0]);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    for (const std::string_view piece : {std::string_view(p.owned[1 + i]), entries[i].Payload}) {
      whole.Update(piece);
      p.views.push_back(piece);
    }
  }
  // The trailer is the last owned string and had room reserved, so the views already taken stay
  // valid.
  std::string trailer;
  AppendU64(trailer, whole.Digest());
  p.owned.push_back(std::move(trailer));
  p.views.emplace_back(p.owned.back());
  return p;
}

// The record of the entry at `at` (no further than `end`), checked for its lengths alone:
// the record's end, or 0 with `why` set when the lengths run past `end`.
std::uint64_t RecordEnd(std::string_view bytes, std::uint64_t at, std::uint64_t end,
                        std::string& why) {
  // The caller keeps at <= end, so the subtraction does not wrap, and a head that does not fit is
  // refused before any of its bytes are read.
  if (end - at < kEntryHeadBytes) {
    why = "truncated entry: " + Num(end - at) + " bytes remain, an entry takes at least " +
          Num(kSmallestEntry);
    return 0;
  }
  const std::uint64_t name = ReadU32(bytes, at);
  const std::uint64_t type = ReadU32(bytes, at + 4);
  const std::uint64_t payload = ReadU64(bytes, at + 8);
  const std::uint64_t room = end - at - kEntryHeadBytes;
  // Each test subtracts only what the one before proved to fit, so no sum of untrusted lengths can
  // overflow: with room 10, name 4 and type 3, any payload above 3 is refused.
  if (name > room || type > room - name || payload > room - name - type) {
    why = "the entry's lengths (name " + Num(name) + ", type " + Num(type) + ", payload " +
          Num(payload) + ") run past the last " + Num(room) + " bytes of entries";
    return 0;
  }
  // A record starts at or after the header, so a real end is never 0 and 0 can mark failure.
  return at + kEntryHeadBytes + name + type + payload;
}

}  // namespace

// Refusals carry no errno; only I/O failures set one.
FileStatus Refusal(FileError code, std::string message) {
  return FileStatus{code, 0, std::move(message)};
}

std::uint64_t Checksum(std::string_view bytes) noexcept { return checksum::Xxh3(bytes); }

// Little-endian, low byte first, as ReadU64 reads it back.
void AppendU64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) {
    out.push_back(static_cast<char>(static_cast<unsigned char>(v >> (8 * i))));
  }
}

void AppendU32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    out.push_back(static_cast<char>(static_cast<unsigned char>(v >> (8 * i))));
  }
}

// Precondition: at + 8 <= in.size(); the index is not checked.
std::uint64_t ReadU64(std::string_view in, std::size_t at) noexcept {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    v |= std::uint64_t{static_cast<unsigned char>(in[at + i])} << (8 * i);
  }
  return v;
}

// Precondition: at + 4 <= in.size(); the index is not checked.
std::uint32_t ReadU32(std::string_view in, std::size_t at) noexcept {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    v |= std::uint32_t{static_cast<unsigned char>(in[at + i])} << (8 * i);
  }
  return v;
}

bool IsUtf8(std::string_view text) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // ASCII bytes stand alone; any other lead byte fixes the sequence length and the range its
    // second byte must fall in.
    const unsigned c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned lo = 0x80;
    unsigned hi = 0xbf;  // the allowed range of the second byte
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      lo = c == 0xe0 ? 0xa0 : 0x80;  // no overlong forms
      hi = c == 0xed ? 0x9f : 0xbf;  // no surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      lo = c == 0xf0 ? 0x90 : 0x80;
      hi = c == 0xf4 ? 0x8f : 0xbf;  // nothing past U+10FFFF
    } else {
      // Continuation bytes (0x80 to 0xbf), the overlong leads 0xc0 and 0xc1, and 0xf5 and above
      // cannot start a sequence.
      return false;
    }
    // The length test comes first, so a sequence cut off by the end of the text is refused without
    // reading past it. Example: E0 80 80 fails here, since after E0 the second byte must be A0 to
    // BF.
    if (n - i < len || s[i + 1] < lo || s[i + 1] > hi) {
      return false;
    }
    // Bytes after the second need only be continuation bytes; the second byte's range already
    // shuts out overlong forms, surrogates and code points past U+10FFFF.
    for (std::size_t k = 2; k < len; ++k) {
      if (s[i + k] < 0x80 || s[i + k] > 0xbf) {
        return false;
      }
    }
    i += len;
  }
  return true;
}

// Summing the sizes first lets the join reserve once; on a refusal Bytes stays empty and the
// message names no path.
EncodeResult Encode(std::span<const EntryRef> entries) {
  Pieces p = Build(entries);
  EncodeResult r;
  if (!p.status.Ok()) {
    r.Status = std::move(p.status);
    return r;
  }
  std::size_t size = 0;
  for (const std::string_view v : p.views) {
    size += v.size();
  }
  r.Bytes.reserve(size);
  for (const std::string_view v : p.views) {
    r.Bytes += v;
  }
  return r;
}

FileStatus Write(const std::string& path, std::span<const EntryRef> entries) {
  Pieces p = Build(entries);
  if (!p.status.Ok()) {
    // Build's messages do not know the path, so it is prefixed here; nothing reaches the disk when
    // Build refuses.
    p.status.Message = path + ": " + p.status.Message;
    return std::move(p.status);
  }
  // The views are written as they are, without first being joined into one string.
  atomicfile::IoStatus io = atomicfile::ReplaceFile(path, p.views);
  if (!io.Ok()) {
    return FileStatus{FileError::kIo, io.Errno, std::move(io.Message)};
  }
  return {};
}

Contents Decode(std::string_view bytes) {
  Contents c;
  // Every failure drops the entries already found, so a refused Contents never holds a partial
  // list.
  const auto fail = [&c](FileError code, std::string message) {
    c.Entries.clear();
    c.Status = Refusal(code, std::move(message));
    return std::move(c);
  };
  const std::uint64_t n = bytes.size();
  const std::string_view lead = bytes.substr(0, kMagic.size());
  // Only the bytes present are compared, so a file shorter than the magic that starts like it is
  // reported as truncated, not foreign.
  if (lead != kMagic.substr(0, lead.size())) {
    return fail(FileError::kForeign,
                "not a save file: bytes 0 to 7 are not the magic \"QELTSAVE\" (offset 0)");
  }
  if (n < kHeaderBytes) {
    return fail(FileError::kTruncated, "truncated at offset " + Num(n) + ": the header takes " +
                                           Num(kHeaderBytes) + " bytes");
  }
  // The header checksum is tested before the version, count and length are trusted.
  if (Checksum(bytes.substr(0, 24)) != ReadU64(bytes, 24)) {
    return fail(FileError::kChecksum,
                "header checksum mismatch: bytes 0 to 23 do not match the checksum at offset 24");
  }
  const std::uint32_t version = ReadU32(bytes, 8);
  if (version != kVersion) {
    return fail(FileError::kUnknownVersion, "unknown format version " + Num(version) +
                                                " at offset 8 (this build reads version " +
                                                Num(kVersion) + ")");
  }
  const std::uint64_t count = ReadU32(bytes, 12);
  const std::uint64_t length = ReadU64(bytes, 16);
  // After this test and the next, n equals length, so every offset below end + 8 lies inside
  // bytes.
  if (n < length) {
    return fail(FileError::kTruncated,
                "truncated at offset " + Num(n) + ": the header records " + Num(length) + " bytes");
  }
  if (n > length) {
    return fail(FileError::kMalformed, "trailing bytes at offset " + Num(length) +
                                           ": the header records " + Num(length) +
                                           " bytes, the file has " + Num(n));
  }
  // Without this test, end = length - kTrailerBytes would wrap below zero.
  if (length < kHeaderBytes + kTrailerBytes) {
    return fail(FileError::kMalformed, "the header at offset 16 records a length of " +
                                           Num(length) + " bytes, below the smallest file's " +
                                           Num(kHeaderBytes + kTrailerBytes));
  }
  const std::uint64_t end = length - kTrailerBytes;  // where the entries must end
  // ReadU64 at end is in range, since end + 8 equals length, which equals n.
  if (Checksum(bytes.substr(0, end)) != ReadU64(bytes, end)) {
    return fail(FileError::kChecksum, "checksum mismatch: bytes 0 to " + Num(end - 1) +
                                          " do not match the file's checksum at offset " +
                                          Num(end) +
                                          " (the file was changed after it was written)");
  }

  // The checksums hold: what follows finds only files written wrongly or forged.
  if (count > (end - kHeaderBytes) / kSmallestEntry) {
    return fail(FileError::kMalformed, "the header at offset 12 records " + Num(count) +
                                           " entries, more than " + Num(end - kHeaderBytes) +
                                           " bytes of entries can hold");
  }
  // The count test bounds this reserve: each record takes at least kSmallestEntry (18) bytes, so
  // 100 bytes of entries admit at most 5, and a forged count cannot ask for a huge allocation.
  c.Entries.reserve(static_cast<std::size_t>(count));
  std::uint64_t at = kHeaderBytes;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::string why;
    // RecordEnd proves the lengths fit before end, so the substr calls below stay inside bytes;
    // the entries view bytes, which must outlive them.
    const std::uint64_t recordEnd = RecordEnd(bytes, at, end, why);
    const std::string where = "entry " + Num(i) + " at offset " + Num(at) + ": ";
    if (recordEnd == 0) {
      return fail(FileError::kMalformed, where + why);
    }
    const std::size_t nameLen = ReadU32(bytes, at);
    const std::size_t typeLen = ReadU32(bytes, at + 4);
    const std::size_t payloadLen = ReadU64(bytes, at + 8);
    const std::size_t nameAt = at + kEntryHeadBytes;
    Entry e{bytes.substr(nameAt, nameLen), bytes.substr(nameAt + nameLen, typeLen),
            bytes.substr(nameAt + nameLen + typeLen, payloadLen), at};
    if (e.Name.empty() || e.Name.size() > kMaxNameBytes || !IsUtf8(e.Name)) {
      return fail(FileError::kMalformed,
                  where + "its name (offset " + Num(nameAt) + ") is not 1 to 1024 bytes of UTF-8");
    }
    if (e.Type.empty() || e.Type.size() > kMaxTypeBytes || !PrintableAscii(e.Type)) {
      return fail(FileError::kMalformed, where + "its type (offset " + Num(nameAt + nameLen) +
                                             ") is not 1 to 255 printable ASCII characters");
    }
    c.Entries.push_back(e);
    at = recordEnd;
  }
  // The records must fill the space exactly up to the trailer.
  if (at != end) {
    return fail(FileError::kMalformed, "trailing bytes at offset " + Num(at) + ": " +
                                           Num(end - at) + " bytes after the last of " +
                                           Num(count) + " entries");
  }
  // Names are paired with offsets so the message can point to the later of two records that share
  // a name.
  std::vector<std::pair<std::string_view, std::uint64_t>> names;
  names.reserve(c.Entries.size());
  for (const Entry& e : c.Entries) {
    names.emplace_back(e.Name, e.Offset);
  }
  std::sort(names.begin(), names.end());
  for (std::size_t i = 1; i < names.size(); ++i) {
    if (names[i].first == names[i - 1].first) {
      const std::uint64_t later = std::max(names[i].second, names[i - 1].second);
      return fail(FileError::kMalformed, "the entry at offset " + Num(later) +
                                             " repeats the name '" + std::string(names[i].first) +
                                             "'");
    }
  }
  return c;
}

// An I/O failure keeps its errno and atomicfile's message.
RawFile ReadRaw(const std::string& path) {
  atomicfile::ReadResult r = atomicfile::ReadWholeFile(path);
  if (!r.Status.Ok()) {
    return RawFile{{}, FileStatus{FileError::kIo, r.Status.Errno, std::move(r.Status.Message)}};
  }
  return RawFile{std::move(r.Bytes), {}};
}

LoadedFile Read(const std::string& path) {
  RawFile raw = ReadRaw(path);
  LoadedFile f;
  if (!raw.Status.Ok()) {
    f.Status = std::move(raw.Status);
    return f;
  }
  // The bytes are moved into f before decoding, so the entries view the storage that f keeps and
  // returns with them.
  f.Bytes = std::move(raw.Bytes);
  Contents c = Decode(f.Bytes.View());
  if (!c.Status.Ok()) {
    c.Status.Message = path + ": " + c.Status.Message;
    // The bytes are dropped on a refusal; no entries refer to them.
    f.Bytes = {};
    f.Status = std::move(c.Status);
    return f;
  }
  f.Entries = std::move(c.Entries);
  return f;
}

const Entry* OnlyEntryOfType(std::span<const Entry> entries, std::string_view type,
                             FileStatus& status) {
  // found ends at the last match but is returned only when there was exactly one; names gathers
  // every match for the ambiguous message.
  const Entry* found = nullptr;
  std::string names;
  int count = 0;
  for (const Entry& e : entries) {
    if (e.Type == type) {
      found = &e;
      names += (count++ == 0 ? "'" : ", '") + std::string(e.Name) + "'";
    }
  }
  if (count == 0) {
    // These messages name no path; callers such as prng::Load prefix it.
    status = Refusal(FileError::kMissing, "the file holds no " + std::string(type) + " (it holds " +
                                              Num(entries.size()) + " entries)");
    return nullptr;
  }
  if (count > 1) {
    status = Refusal(FileError::kAmbiguous, "the file holds " + std::to_string(count) + " " +
                                                std::string(type) + " entries (" + names +
                                                "): load it as a run to choose one");
    return nullptr;
  }
  // status is reset so that a value left from an earlier use does not read as a failure.
  status = {};
  return found;
}

}  // namespace runfile
