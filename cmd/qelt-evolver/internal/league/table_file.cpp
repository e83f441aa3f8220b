#include "league/table_file.hpp"

#include <array>
#include <cstdint>
#include <utility>

namespace league {
namespace {

// As PayoffTable's own limit.
constexpr std::uint64_t kMaxPlayers = std::uint64_t{1} << 24;

TableLoadResult Refused(std::string message) {
  return {std::nullopt, runfile::Refusal(runfile::FileError::kBadPayload, std::move(message))};
}

}  // namespace

std::string TablePayload(const PayoffTable& table) {
  const auto n = static_cast<std::size_t>(table.Size());
  const TableCounts c = table.Counts();
  std::string out(8 + 12 * n * (n > 0 ? n - 1 : 0), '\0');
  // Stored byte by byte, least significant first, into the sized string: the same bytes on
  // every host, and the compiler makes each store one move on a little-endian one.
  const auto store = [&out](std::size_t at, std::uint64_t v) {
    for (std::size_t b = 0; b < 8; ++b) {
      out[at + b] = static_cast<char>(static_cast<unsigned char>(v >> (8 * b)));
    }
  };
  store(0, n);
  std::size_t at = 8;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j, at += 24) {
      store(at, static_cast<std::uint64_t>(c.Wins[i * n + j]));
      store(at + 8, static_cast<std::uint64_t>(c.Wins[j * n + i]));
      store(at + 16, static_cast<std::uint64_t>(c.Draws[i * n + j]));
    }
  }
  return out;
}

TableLoadResult TableFromPayload(std::string_view payload) {
  if (payload.size() < 8) {
    return Refused("truncated at offset " + std::to_string(payload.size()) +
                   ": a table's payload starts with its 8-byte player count");
  }
  const std::uint64_t n = runfile::ReadU64(payload, 0);
  if (n > kMaxPlayers) {
    return Refused("the player count " + std::to_string(n) + " at offset 0 is above 2^24");
  }
  const std::uint64_t want = 8 + 12 * n * (n > 0 ? n - 1 : 0);  // n <= 2^24: no overflow
  if (payload.size() != want) {
    return Refused("a table of " + std::to_string(n) + " players takes " + std::to_string(want) +
                   " bytes, the payload has " + std::to_string(payload.size()) +
                   (payload.size() < want ? " (truncated)" : " (trailing bytes)"));
  }
  PayoffTable table(static_cast<std::int64_t>(n));
  std::size_t at = 8;
  for (std::uint64_t i = 0; i < n; ++i) {
    for (std::uint64_t j = i + 1; j < n; ++j, at += 24) {
      const auto wins = static_cast<std::int64_t>(runfile::ReadU64(payload, at));
      const auto losses = static_cast<std::int64_t>(runfile::ReadU64(payload, at + 8));
      const auto draws = static_cast<std::int64_t>(runfile::ReadU64(payload, at + 16));
      if (wins == 0 && losses == 0 && draws == 0) {
        continue;
      }
      const TableStatus s = table.Record(static_cast<std::int64_t>(i), static_cast<std::int64_t>(j),
                                         wins, losses, draws);
      if (s.Code != TableError::None) {
        return Refused("the counts of players " + std::to_string(i) + " and " + std::to_string(j) +
                       " at offset " + std::to_string(at) + ": " + s.Message);
      }
    }
  }
  return {std::move(table), {}};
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
    status.Message = path + ": " + status.Message;
    return {std::nullopt, std::move(status)};
  }
  TableLoadResult r = TableFromPayload(entry->Payload);
  if (!r.Status.Ok()) {
    r.Status.Message = path + ": entry '" + std::string(entry->Name) + "' at offset " +
                       std::to_string(entry->Offset) + ": " + r.Status.Message;
  }
  return r;
}

}  // namespace league
