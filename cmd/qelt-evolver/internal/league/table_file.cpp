/*
 * Saves a payoff table as the single "table" entry of a save file and loads it back. Save writes
 * TablePayload's bytes through runfile::Write. Load reads the file, takes its only entry of
 * kTableFileType, and decodes it with TableFromPayload. Failure messages are prefixed with the
 * path, and a bad payload also gets the entry's name and offset.
 */
#include "league/table_file.hpp"

#include <array>
#include <utility>

namespace league {

std::string TablePayload(const PayoffTable& table) { return table.ToBytes(); }

TableLoadResult TableFromPayload(std::string_view payload) {
  TableParse parsed = PayoffTable::FromBytes(payload);
  if (!parsed.Table) {
    return {std::nullopt,
            runfile::Refusal(runfile::FileError::kBadPayload, std::move(parsed.Error))};
  }
  return {std::move(parsed.Table), {}};
}

runfile::FileStatus Save(const PayoffTable& table, const std::string& path) {
  const std::string payload = TablePayload(table);
  const std::array<runfile::EntryRef, 1> entries = {
      runfile::EntryRef{"table", kTableFileType, payload}};
  return runfile::Write(path, entries);
}

TableLoadResult Load(const std::string& path) {
  runfile::LoadedFile file = runfile::Read(path);
  if (!file.Status.Ok()) {
    return {std::nullopt, std::move(file.Status)};
  }
  runfile::FileStatus status;
  const runfile::Entry* entry = runfile::OnlyEntryOfType(file.Entries, kTableFileType, status);
  if (entry == nullptr) {
    // OnlyEntryOfType is not given the path, so the path is prepended here.
    status.Message = path + ": " + status.Message;
    return {std::nullopt, std::move(status)};
  }
  TableLoadResult r = TableFromPayload(entry->Payload);
  // Only a failure gets the location prefix; a decoded table passes through unchanged.
  if (!r.Status.Ok()) {
    r.Status.Message = path + ": entry '" + std::string(entry->Name) + "' at offset " +
                       std::to_string(entry->Offset) + ": " + r.Status.Message;
  }
  return r;
}

}  // namespace league
