// The save file's container: entries round-trip exactly, bad entries are refused when
// written, and every damaged, truncated, foreign or forged file is refused when read, with
// the fault and its offset named.
#include "runfile/run_file.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "../persist/persist_fixtures.hpp"

namespace {

using runfile::Decode;
using runfile::Encode;
using runfile::EntryRef;
using runfile::FileError;

const std::string kBinary("\0\1\2\xff payload", 12);

std::vector<EntryRef> ThreeEntries() {
  return {EntryRef{"grid", "qelt.Grid", kBinary}, EntryRef{"generation", "int", "\x0c"},
          EntryRef{"n\xc3\xa4me", "none", ""}};
}

std::string Small() {
  runfile::EncodeResult r = Encode(ThreeEntries());
  EXPECT_TRUE(r.Status.Ok()) << r.Status.Message;
  return r.Bytes;
}

// The bytes of a file whose header records `count` entries and `length` bytes, with `body`
// after the header, and every checksum made to match: a forged file, as only a writer that
// means harm (or has a bug) makes one.
std::string Forged(std::uint32_t count, std::uint64_t length, const std::string& body) {
  std::string out(runfile::kMagic);
  runfile::AppendU32(out, runfile::kVersion);
  runfile::AppendU32(out, count);
  runfile::AppendU64(out, length);
  runfile::AppendU64(out, runfile::Checksum(out));
  out += body;
  runfile::AppendU64(out, runfile::Checksum(out));
  return out;
}

// A header that records `length` bytes, and nothing after it.
std::string HeaderOnly(std::uint64_t length) {
  std::string out(runfile::kMagic);
  runfile::AppendU32(out, runfile::kVersion);
  runfile::AppendU32(out, 0);
  runfile::AppendU64(out, length);
  runfile::AppendU64(out, runfile::Checksum(out));
  return out;
}

// One entry's record.
std::string Record(std::uint32_t nameLen, std::uint32_t typeLen, std::uint64_t payloadLen,
                   const std::string& rest) {
  std::string r;
  runfile::AppendU32(r, nameLen);
  runfile::AppendU32(r, typeLen);
  runfile::AppendU64(r, payloadLen);
  r += rest;
  return r;
}

TEST(RunFile, EntriesRoundTripWithTheirOffsetsAndTheBytesAreCanonical) {
  const std::string bytes = Small();
  const runfile::Contents c = Decode(bytes);
  ASSERT_TRUE(c.Status.Ok()) << c.Status.Message;
  const std::vector<EntryRef> want = ThreeEntries();
  ASSERT_EQ(c.Entries.size(), want.size());
  std::uint64_t at = runfile::kHeaderBytes;
  std::vector<EntryRef> again;
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(c.Entries[i].Name, want[i].Name);
    EXPECT_EQ(c.Entries[i].Type, want[i].Type);
    EXPECT_EQ(c.Entries[i].Payload, want[i].Payload);
    EXPECT_EQ(c.Entries[i].Offset, at);
    at += 16 + want[i].Name.size() + want[i].Type.size() + want[i].Payload.size();
    again.push_back(EntryRef{c.Entries[i].Name, c.Entries[i].Type, c.Entries[i].Payload});
  }
  EXPECT_EQ(bytes.size(), at + runfile::kTrailerBytes);
  EXPECT_EQ(Encode(again).Bytes, bytes);

  // No entries at all is a file too.
  const runfile::EncodeResult empty = Encode({});
  ASSERT_TRUE(empty.Status.Ok());
  EXPECT_EQ(empty.Bytes.size(), runfile::kHeaderBytes + runfile::kTrailerBytes);
  EXPECT_TRUE(Decode(empty.Bytes).Status.Ok());
  EXPECT_TRUE(Decode(empty.Bytes).Entries.empty());
}

TEST(RunFile, EncodeRefusesNamesAndTypesAFileCannotCarry) {
  const std::string longName(runfile::kMaxNameBytes + 1, 'n');
  const std::string longType(runfile::kMaxTypeBytes + 1, 't');
  const struct {
    std::vector<EntryRef> entries;
    const char* want;
  } cases[] = {
      {{{"", "int", ""}}, "name"},
      {{{longName, "int", ""}}, "name"},
      {{{"bad\xff", "int", ""}}, "UTF-8"},
      {{{"\xed\xa0\x80", "int", ""}}, "UTF-8"},  // a surrogate
      {{{"a", "int", ""}, {"b", "int", ""}, {"a", "str", ""}}, "'a' is given to two"},
      {{{"a", "", ""}}, "type"},
      {{{"a", longType, ""}}, "type"},
      {{{"a", "in\tt", ""}}, "printable ASCII"},
  };
  for (const auto& c : cases) {
    const runfile::EncodeResult r = Encode(c.entries);
    EXPECT_EQ(r.Status.Code, FileError::kInvalidEntry) << c.want;
    EXPECT_NE(r.Status.Message.find(c.want), std::string::npos) << r.Status.Message;
    EXPECT_EQ(r.Bytes, "");
  }
  // The longest allowed name and type are fine.
  const std::string name(runfile::kMaxNameBytes, 'n');
  const std::string type(runfile::kMaxTypeBytes, 't');
  EXPECT_TRUE(Encode(std::vector<EntryRef>{{name, type, ""}}).Status.Ok());
}

TEST(RunFile, EverySingleBitFlipIsRefusedNamingAnOffset) {
  const std::string good = Small();
  for (std::size_t i = 0; i < good.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string bad = good;
      bad[i] = static_cast<char>(bad[i] ^ (1 << bit));
      const runfile::Contents c = Decode(bad);
      ASSERT_FALSE(c.Status.Ok()) << "byte " << i << " bit " << bit;
      EXPECT_TRUE(c.Entries.empty());
      EXPECT_NE(c.Status.Message.find("offset"), std::string::npos) << c.Status.Message;
      // A flip in the magic makes a foreign file; every other one fails a checksum.
      EXPECT_EQ(c.Status.Code, i < 8 ? FileError::kForeign : FileError::kChecksum)
          << "byte " << i << ": " << c.Status.Message;
    }
  }
}

TEST(RunFile, EveryTruncationAndAnyAppendedByteIsRefused) {
  const std::string good = Small();
  for (std::size_t n = 0; n < good.size(); ++n) {
    const runfile::Contents c = Decode(std::string_view(good).substr(0, n));
    ASSERT_FALSE(c.Status.Ok()) << n;
    EXPECT_EQ(c.Status.Code, FileError::kTruncated) << n << ": " << c.Status.Message;
    EXPECT_NE(c.Status.Message.find("offset " + std::to_string(n)), std::string::npos)
        << c.Status.Message;
  }
  const runfile::Contents longer = Decode(good + '\0');
  EXPECT_EQ(longer.Status.Code, FileError::kMalformed);
  EXPECT_NE(longer.Status.Message.find("trailing bytes at offset " + std::to_string(good.size())),
            std::string::npos)
      << longer.Status.Message;
}

TEST(RunFile, ForeignFilesAndOtherVersionsAreRefusedAsSuch) {
  const std::string good = Small();
  EXPECT_EQ(Decode("PK\3\4 a zip archive, say").Status.Code, FileError::kForeign);
  EXPECT_EQ(Decode(std::string("QELTGRID") + std::string(40, '\0')).Status.Code,
            FileError::kForeign);
  // A later version, its header checksum made to match.
  std::string later = good;
  later[8] = 2;
  const std::uint64_t sum = runfile::Checksum(std::string_view(later).substr(0, 24));
  for (std::size_t i = 0; i < 8; ++i) {
    later[24 + i] = static_cast<char>(sum >> (8 * i));
  }
  const runfile::Contents c = Decode(later);
  EXPECT_EQ(c.Status.Code, FileError::kUnknownVersion);
  EXPECT_NE(c.Status.Message.find("version 2 at offset 8"), std::string::npos) << c.Status.Message;
}

// Files whose checksums all match but whose structure no writer makes: each refused before
// anything is allocated for the lengths it claims (a forged count or length would otherwise
// ask for gigabytes, which the sanitizer build would not survive).
TEST(RunFile, ForgedLengthsAreRefusedWithoutAllocatingWhatTheyClaim) {
  const std::string ok = Record(1, 3, 0, "aint");
  const auto length = [](const std::string& body) {
    return runfile::kHeaderBytes + body.size() + runfile::kTrailerBytes;
  };
  const struct {
    std::string bytes;
    const char* want;
  } cases[] = {
      {Forged(0xffffffffU, length(ok), ok), "4294967295 entries"},
      {Forged(1, length(Record(1, 3, std::uint64_t{1} << 60, "aint")),
              Record(1, 3, std::uint64_t{1} << 60, "aint")),
       "run past"},
      {Forged(1, length(Record(0xffffffffU, 3, 0, "aint")), Record(0xffffffffU, 3, 0, "aint")),
       "run past"},
      {Forged(2, length(ok + ok), ok + ok), "repeats the name 'a'"},
      {Forged(1, length(ok + "xyz"), ok + "xyz"), "trailing bytes at offset"},
      {Forged(1, length(Record(0, 3, 0, "int")), Record(0, 3, 0, "int")), "name"},
      {Forged(1, length(Record(1, 3, 0, "ai\nt")), Record(1, 3, 0, "ai\nt")), "type"},
      {HeaderOnly(runfile::kHeaderBytes), "length of 32"},
  };
  for (const auto& c : cases) {
    const runfile::Contents got = Decode(c.bytes);
    EXPECT_EQ(got.Status.Code, FileError::kMalformed) << c.want << ": " << got.Status.Message;
    EXPECT_NE(got.Status.Message.find(c.want), std::string::npos) << got.Status.Message;
  }
  // The forger's own check: the same construction with honest lengths decodes.
  EXPECT_TRUE(Decode(Forged(1, length(ok), ok)).Status.Ok());
}

TEST(RunFile, Utf8IsCheckedStrictly) {
  const struct {
    std::string_view text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80", true},  // 2, 3 and 4 bytes
      {"\xf4\x8f\xbf\xbf", true},                      // U+10FFFF
      {"\xc0\xaf", false},                             // overlong
      {"\xe0\x80\xaf", false},                         // overlong
      {"\xed\xa0\x80", false},                         // surrogate
      {"\xf4\x90\x80\x80", false},                     // past U+10FFFF
      {"\xc3", false},                                 // cut short
      {"\x80", false},                                 // a continuation byte alone
      {"\xe2\x82", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runfile::IsUtf8(c.text), c.valid) << c.text;
  }
}

TEST(RunFile, WriteAndReadGoThroughTheFileAndNameThePath) {
  persist_testing::TempFolder dir;
  const std::string path = dir.File("run.qelt");
  ASSERT_TRUE(runfile::Write(path, ThreeEntries()).Ok());
  EXPECT_EQ(persist_testing::ReadText(path), Small());
  const runfile::LoadedFile f = runfile::Read(path);
  ASSERT_TRUE(f.Status.Ok()) << f.Status.Message;
  ASSERT_EQ(f.Entries.size(), 3U);
  EXPECT_EQ(f.Entries[0].Payload, kBinary);

  const runfile::FileStatus refused = runfile::Write(path, std::vector<EntryRef>{{"", "int", ""}});
  EXPECT_EQ(refused.Code, FileError::kInvalidEntry);
  EXPECT_EQ(persist_testing::ReadText(path), Small());  // untouched

  const runfile::LoadedFile missing = runfile::Read(dir.File("none"));
  EXPECT_EQ(missing.Status.Code, FileError::kIo);
  EXPECT_EQ(missing.Status.Errno, ENOENT);
  persist_testing::WriteText(dir.File("cut"), Small().substr(0, 50));
  const runfile::LoadedFile cut = runfile::Read(dir.File("cut"));
  EXPECT_EQ(cut.Status.Code, FileError::kTruncated);
  EXPECT_EQ(cut.Status.Message.rfind(dir.File("cut") + ": truncated at offset 50", 0), 0U)
      << cut.Status.Message;
}

}  // namespace
