// A grid saved to a file and loaded back: the grid's byte form (Serialize) as the one entry
// of a save file (runfile/run_file.hpp), written atomically and checked by its checksums
// when read. See docs/persistence.md for the layout and how to resume a run.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "mapelites/grid.hpp"
#include "runfile/run_file.hpp"

namespace mapelites {

// The type tag of a grid's entry in a save file; its payload is Serialize(grid).
inline constexpr std::string_view kGridFileType = "qelt.Grid";

// Writes `grid` to `path` as a save file of one entry, named "grid" (runfile::Write: the old
// file stays as it was unless the new one is complete and synced). kIo with the errno and
// message of the failed step otherwise. Cost: Serialize, one write, two fsyncs.
[[nodiscard]] runfile::FileStatus Save(const Grid& grid, const std::string& path);

// The grid read from `path`, or no grid and the reason (whose message names the path, the
// fault and its offset).
struct GridLoadResult {
  std::optional<Grid> Value;
  runfile::FileStatus Status;
};

// Reads a grid from `path`: a save file's only qelt.Grid entry (kMissing when it has none,
// kAmbiguous when it has several: read such a run with runfile::Read), or a file that holds
// the bare byte form (Serialize's bytes, written before save files existed; it has no
// checksum, so only damage that breaks its structure is found). Every fault of the file is
// refused (see runfile::Decode and Parse). Memory: the file's bytes and the grid.
[[nodiscard]] GridLoadResult Load(const std::string& path);

// The grid of a whole file's bytes, as Load reads them; `where` prefixes the messages.
[[nodiscard]] GridLoadResult LoadBytes(std::string_view bytes, const std::string& where);

}  // namespace mapelites
