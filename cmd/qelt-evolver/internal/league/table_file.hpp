// A payoff table saved to a file and loaded back, as the one entry of a save file
// (runfile/run_file.hpp), written atomically and checked by its checksums when read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "league/payoff_table.hpp"
#include "runfile/run_file.hpp"

namespace league {

// The type tag of a table's entry in a save file; its payload is TablePayload(table).
inline constexpr std::string_view kTableFileType = "qelt.PayoffTable";

// A table's payload in a save file: its byte form, PayoffTable::ToBytes() (versioned and
// checksummed on its own, with every player's active mark). Cost: O(N + played pairs).
[[nodiscard]] std::string TablePayload(const PayoffTable& table);

// A table read from a payload or a file, or no table and the reason.
struct TableLoadResult {
  std::optional<PayoffTable> Value;
  runfile::FileStatus Status;
};

// The table of a payload that TablePayload wrote (PayoffTable::FromBytes); kBadPayload with
// FromBytes' message naming the fault otherwise. Lengths are checked before the table is
// made, so memory stays in proportion to the payload.
[[nodiscard]] TableLoadResult TableFromPayload(std::string_view payload);

// Writes `table` to `path` as a save file of one entry, named "table" (see runfile::Write).
[[nodiscard]] runfile::FileStatus Save(const PayoffTable& table, const std::string& path);

// Reads the only qelt.PayoffTable entry of the save file at `path` (kMissing, kAmbiguous
// otherwise; see runfile::Read for the faults of the file). Messages name the path.
[[nodiscard]] TableLoadResult Load(const std::string& path);

}  // namespace league
