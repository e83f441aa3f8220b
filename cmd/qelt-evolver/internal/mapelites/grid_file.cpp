/*
 * Saves a grid as the one "grid" entry of a save file, and reads a grid back from either that form
 * or the grid's bare byte form. Load reads the whole file and hands its bytes to LoadBytes.
 * LoadBytes parses the bytes directly when they open with the bare magic. Otherwise it decodes the
 * save file, takes its one entry of kGridFileType and parses that entry's payload. Every refusal's
 * message starts with `where`, which Load sets to the path.
 */
#include "mapelites/grid_file.hpp"

#include <array>
#include <utility>

namespace mapelites {
namespace {

constexpr std::string_view kBareMagic = "QELTGRID";

GridLoadResult Refused(runfile::FileStatus status) { return {std::nullopt, std::move(status)}; }

}  // namespace

runfile::FileStatus Save(const Grid& grid, const std::string& path) {
  const std::string bytes = Serialize(grid);
  const std::array<runfile::EntryRef, 1> entries = {
      runfile::EntryRef{"grid", kGridFileType, bytes}};
  return runfile::Write(path, entries);
}

GridLoadResult LoadBytes(std::string_view bytes, const std::string& where) {
  // An input shorter than the magic gives a shorter prefix, which cannot equal it, so that input
  // falls through to the save-file decode.
  if (bytes.substr(0, kBareMagic.size()) == kBareMagic) {
    ParseResult parsed = Parse(bytes);
    if (!parsed.grid) {
      return Refused(runfile::Refusal(runfile::FileError::kBadPayload,
                                      where + ": a grid's byte form: " + parsed.error));
    }
    return {std::move(*parsed.grid), {}};
  }
  runfile::Contents contents = runfile::Decode(bytes);
  if (!contents.Status.Ok()) {
    contents.Status.Message = where + ": " + contents.Status.Message;
    return Refused(std::move(contents.Status));
  }
  runfile::FileStatus status;
  const runfile::Entry* entry = runfile::OnlyEntryOfType(contents.Entries, kGridFileType, status);
  if (entry == nullptr) {
    status.Message = where + ": " + status.Message;
    return Refused(std::move(status));
  }
  ParseResult parsed = Parse(entry->Payload);
  if (!parsed.grid) {
    return Refused(runfile::Refusal(runfile::FileError::kBadPayload,
                                    where + ": entry '" + std::string(entry->Name) +
                                        "' at offset " + std::to_string(entry->Offset) + ": " +
                                        parsed.error));
  }
  return {std::move(*parsed.grid), {}};
}

GridLoadResult Load(const std::string& path) {
  runfile::RawFile raw = runfile::ReadRaw(path);
  if (!raw.Status.Ok()) {
    return Refused(std::move(raw.Status));
  }
  return LoadBytes(raw.Bytes.View(), path);
}

}  // namespace mapelites
