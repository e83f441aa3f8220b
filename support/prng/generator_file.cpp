/*
 * Saves a generator as a save file holding one entry of type kGeneratorFileType whose payload is
 * Serialize's byte form. Load reads it back through runfile::Read, OnlyEntryOfType and
 * ParseGenerator, returning the first refusal met.
 */
#include "prng/generator_file.hpp"

#include <array>
#include <utility>

namespace prng {

runfile::FileStatus Save(const Generator& rng, const std::string& path) {
  const std::string bytes = Serialize(rng);
  const std::array<runfile::EntryRef, 1> entries = {
      runfile::EntryRef{"rng", kGeneratorFileType, bytes}};
  return runfile::Write(path, entries);
}

GeneratorLoadResult Load(const std::string& path) {
  runfile::LoadedFile file = runfile::Read(path);
  if (!file.Status.Ok()) {
    return {std::nullopt, std::move(file.Status)};
  }
  runfile::FileStatus status;
  const runfile::Entry* entry = runfile::OnlyEntryOfType(file.Entries, kGeneratorFileType, status);
  // OnlyEntryOfType's messages do not name the file, so the path is added here; Read's messages
  // already carry it.
  if (entry == nullptr) {
    status.Message = path + ": " + status.Message;
    return {std::nullopt, std::move(status)};
  }
  GeneratorParseResult parsed = ParseGenerator(entry->Payload);
  if (!parsed.Value) {
    // A payload that ParseGenerator refuses becomes kBadPayload, located by the entry's name and
    // its byte offset in the file.
    return {std::nullopt,
            runfile::Refusal(runfile::FileError::kBadPayload,
                             path + ": entry '" + std::string(entry->Name) + "' at offset " +
                                 std::to_string(entry->Offset) + ": " + parsed.Error)};
  }
  return {*parsed.Value, {}};
}

}  // namespace prng
