// A generator's state saved to a file and loaded back, as the one entry of a save file
// (runfile/run_file.hpp): a run resumed from it draws the same numbers as one that never
// stopped.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "prng/generator.hpp"
#include "runfile/run_file.hpp"

namespace prng {

// The type tag of a generator's entry in a save file; its payload is Serialize(rng).
inline constexpr std::string_view kGeneratorFileType = "qelt.Generator";

// Writes `rng`'s state to `path` as a save file of one entry, named "rng" (runfile::Write:
// the old file stays as it was unless the new one is complete and synced).
[[nodiscard]] runfile::FileStatus Save(const Generator& rng, const std::string& path);

// A generator read from a file, or none and the reason (the message names the path).
struct GeneratorLoadResult {
  std::optional<Generator> Value;
  runfile::FileStatus Status;
};

// Reads the only qelt.Generator entry of the save file at `path` (kMissing, kAmbiguous
// otherwise; kBadPayload when the entry is not ParseGenerator's byte form).
[[nodiscard]] GeneratorLoadResult Load(const std::string& path);

}  // namespace prng
