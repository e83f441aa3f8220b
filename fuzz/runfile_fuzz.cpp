// Drives the save file's reader: Decode of the input itself, then of the input with its
// checksums made to match (as a forger would), so that the structural checks behind the
// checksums are reached too (a fixed header length that matches the input's is found by the
// fuzzer from the corpus); and the typed readers (grid, payoff table, generator) on every
// entry. A file that decodes encodes back to itself, and an entry that parses serializes
// back to its payload.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.hpp"
#include "league/table_file.hpp"
#include "mapelites/grid.hpp"
#include "mapelites/grid_file.hpp"
#include "prng/generator.hpp"
#include "prng/generator_file.hpp"
#include "runfile/run_file.hpp"

namespace {

using fuzz::Check;

void PutU64(std::string& bytes, std::size_t at, std::uint64_t v) {
  for (std::size_t i = 0; i < 8; ++i) {
    bytes[at + i] = static_cast<char>(static_cast<unsigned char>(v >> (8 * i)));
  }
}

// `bytes` with its two checksums rewritten to match (the header's count and length are left
// as they are).
std::string WithChecksumsFixed(std::string bytes) {
  if (bytes.size() < runfile::kHeaderBytes + runfile::kTrailerBytes) {
    return bytes;
  }
  PutU64(bytes, 24, runfile::Checksum(std::string_view(bytes).substr(0, 24)));
  const std::size_t end = bytes.size() - runfile::kTrailerBytes;
  PutU64(bytes, end, runfile::Checksum(std::string_view(bytes).substr(0, end)));
  return bytes;
}

void CheckEntry(const runfile::Entry& e) {
  if (e.Type == mapelites::kGridFileType) {
    const mapelites::ParseResult r = mapelites::Parse(e.Payload);
    Check(!r.grid || mapelites::Serialize(*r.grid) == e.Payload, "grid entry: canonical");
  } else if (e.Type == league::kTableFileType) {
    const league::TableLoadResult r = league::TableFromPayload(e.Payload);
    Check(r.Value.has_value() == r.Status.Ok(), "table entry: a table or a reason");
    Check(!r.Value || league::TablePayload(*r.Value) == e.Payload, "table entry: canonical");
  } else if (e.Type == prng::kGeneratorFileType) {
    const prng::GeneratorParseResult r = prng::ParseGenerator(e.Payload);
    Check(r.Value.has_value() == r.Error.empty(), "generator entry: a generator or a reason");
    Check(!r.Value || prng::Serialize(*r.Value) == e.Payload, "generator entry: canonical");
  }
}

void CheckDecode(std::string_view bytes) {
  const runfile::Contents c = runfile::Decode(bytes);
  Check(c.Status.Ok() || c.Entries.empty(), "Decode: entries only when the file is sound");
  Check(c.Status.Ok() || c.Status.Message.find("offset") != std::string::npos,
        "Decode: a refusal names an offset");
  if (!c.Status.Ok()) {
    return;
  }
  std::vector<runfile::EntryRef> refs;
  for (const runfile::Entry& e : c.Entries) {
    Check(e.Offset < bytes.size(), "Decode: an entry's offset lies in the file");
    refs.push_back(runfile::EntryRef{e.Name, e.Type, e.Payload});
    CheckEntry(e);
  }
  const runfile::EncodeResult again = runfile::Encode(refs);
  Check(again.Status.Ok() && again.Bytes == bytes, "Decode: a file that decodes encodes back");
  const mapelites::GridLoadResult grid = mapelites::LoadBytes(bytes, "fuzz");
  Check(grid.Value.has_value() == grid.Status.Ok(), "LoadBytes: a grid or a reason");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  CheckDecode(bytes);
  CheckDecode(WithChecksumsFixed(std::string(bytes)));
  const mapelites::GridLoadResult bare = mapelites::LoadBytes(bytes, "fuzz");
  Check(
      !bare.Value || bytes.substr(0, 8) != "QELTGRID" || mapelites::Serialize(*bare.Value) == bytes,
      "LoadBytes: a bare grid that loads serializes back");
  return 0;
}
