// The byte form of a payoff table: ToBytes and FromBytes (see payoff_table.hpp and
// docs/league.md for the layout).
#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "checksum/checksum.hpp"
#include "league/payoff_table.hpp"

namespace league {
namespace {

constexpr std::string_view kMagic = "QELTPTAB";
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kPlayersAt = 12;
constexpr std::size_t kMarksAt = 20;
constexpr std::size_t kPairBytes = 40;

// Stores the low `bytes` bytes of `v` at `to`, little-endian: one store on a little-endian
// machine (the compilers leave a loop of byte stores as it is: 8 stores a word).
void storeLittle(char* to, std::uint64_t v, int bytes) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(to, &v, static_cast<std::size_t>(bytes));
  } else {
    for (int i = 0; i < bytes; ++i) {
      to[i] = static_cast<char>(static_cast<unsigned char>(v >> (8 * i)));
    }
  }
}

std::uint64_t getLittle(std::string_view in, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) {
    v |= std::uint64_t{static_cast<unsigned char>(in[at + static_cast<std::size_t>(i)])} << (8 * i);
  }
  return v;
}

std::int64_t getI64(std::string_view in, std::size_t at) {
  return static_cast<std::int64_t>(getLittle(in, at, 8));  // modular since C++20
}

// Asks for huge pages for the whole 2 MiB pages within [data, data + size): a large table's
// bytes then fault in 2 MiB at a time instead of 4 KiB, which on a fresh buffer of 20 MB
// costs more than filling it. Advice only: where the system has none, nothing changes.
void adviseHugePages(char* data, std::size_t size) {
  constexpr std::size_t kHuge = std::size_t{1} << 21;
  const std::size_t skip = (kHuge - reinterpret_cast<std::uintptr_t>(data) % kHuge) % kHuge;
  if (size > skip && (size - skip) / kHuge > 0) {
    (void)::madvise(data + skip, (size - skip) / kHuge * kHuge, MADV_HUGEPAGE);
  }
}

TableParse fail(std::string error) { return {std::nullopt, std::move(error)}; }

}  // namespace

std::string PayoffTable::ToBytes() const {
  // Sized once and filled in place: a table of 1000 players is 20 MB, and growing the string
  // a byte at a time cost three times the rest of a save, its writes and syncs included.
  std::size_t pairs = 0;
  for (std::int64_t i = 0; i < size_; ++i) {
    const std::int64_t* row = games_.data() + at(i, 0);
    for (std::int64_t j = i + 1; j < size_; ++j) {
      pairs += row[j] > 0 ? 1 : 0;
    }
  }
  const auto count = static_cast<std::size_t>(size_);
  const std::size_t pairsAt = kMarksAt + count;
  std::string out;
  const std::size_t size = pairsAt + 8 + pairs * kPairBytes + 8;
  out.reserve(size);
  adviseHugePages(out.data(), size);
  out.resize(size);
  char* const base = out.data();
  std::memcpy(base, kMagic.data(), kMagic.size());
  storeLittle(base + 8, kVersion, 4);
  storeLittle(base + kPlayersAt, static_cast<std::uint64_t>(size_), 8);
  if (count > 0) {  // an empty table's marks may have no storage at all
    std::memcpy(base + kMarksAt, active_.data(), count);
  }
  storeLittle(base + pairsAt, pairs, 8);
  char* next = base + pairsAt + 8;
  for (std::int64_t i = 0; i < size_; ++i) {
    const std::size_t row = at(i, 0);
    for (std::int64_t j = i + 1; j < size_; ++j) {
      if (games_[row + static_cast<std::size_t>(j)] > 0) {
        for (const std::int64_t v : {i, j, wins_[row + static_cast<std::size_t>(j)],
                                     wins_[at(j, i)], draws_[row + static_cast<std::size_t>(j)]}) {
          storeLittle(next, static_cast<std::uint64_t>(v), 8);
          next += 8;
        }
      }
    }
  }
  storeLittle(next, checksum::Xxh3(std::string_view(base, out.size() - 8)), 8);
  return out;
}

TableParse PayoffTable::FromBytes(std::string_view bytes) {
  const std::size_t n = bytes.size();
  if (bytes.substr(0, kMagic.size()) != kMagic.substr(0, std::min(n, kMagic.size()))) {
    return fail("wrong magic: the bytes do not start with \"QELTPTAB\"");
  }
  if (n < kMarksAt) {
    return fail("truncated: " + std::to_string(n) + " bytes, a table's header takes " +
                std::to_string(kMarksAt + 16));
  }
  const std::uint64_t version = getLittle(bytes, 8, 4);
  if (version != kVersion) {
    return fail("unknown format version " + std::to_string(version) + " (this build reads " +
                std::to_string(kVersion) + ")");
  }
  const std::int64_t players = getI64(bytes, kPlayersAt);
  if (players < 0 || players > kMaxPlayers) {
    return fail("the player count " + std::to_string(players) + " is outside 0..2^24");
  }
  const auto count = static_cast<std::size_t>(players);
  // The fixed part: marks, pair count and checksum, before anything is read from them.
  if (n < kMarksAt + count + 16) {
    return fail("truncated: " + std::to_string(n) + " bytes, a table of " +
                std::to_string(players) + " players takes at least " +
                std::to_string(kMarksAt + count + 16));
  }
  const std::size_t pairsAt = kMarksAt + count;
  const std::uint64_t pairs = getLittle(bytes, pairsAt, 8);
  const std::size_t rest = n - pairsAt - 16;
  if (pairs > rest / kPairBytes) {
    return fail("truncated: the pair count " + std::to_string(pairs) + " needs " +
                std::to_string(kPairBytes) + " bytes a pair, and " + std::to_string(rest) +
                " bytes follow the header");
  }
  const auto pairCount = static_cast<std::size_t>(pairs);
  if (rest != pairCount * kPairBytes) {
    return fail("trailing bytes: " + std::to_string(rest - pairCount * kPairBytes) +
                " between the last of " + std::to_string(pairs) + " pairs and the checksum");
  }
  const std::size_t body = n - 8;
  const std::uint64_t stored = checksum::ReadLittle64(bytes, body);
  if (stored != checksum::Xxh3(bytes.substr(0, body))) {
    return fail("checksum mismatch: the bytes are corrupt");
  }
  for (std::size_t i = 0; i < count; ++i) {
    const auto mark = static_cast<unsigned char>(bytes[kMarksAt + i]);
    if (mark > 1) {
      return fail("player " + std::to_string(i) + ": active mark " + std::to_string(mark) +
                  " is neither 0 nor 1");
    }
  }
  // Checked before the table is made: the pairs' order and range, counts and totals.
  std::int64_t prevI = -1;
  std::int64_t prevJ = -1;
  for (std::size_t p = 0; p < pairCount; ++p) {
    const std::size_t at = pairsAt + 8 + p * kPairBytes;
    const std::int64_t i = getI64(bytes, at);
    const std::int64_t j = getI64(bytes, at + 8);
    const std::string which =
        "pair " + std::to_string(p) + " (" + std::to_string(i) + ", " + std::to_string(j) + ")";
    if (i < 0 || j <= i || j >= players) {
      return fail(which + ": not two players 0 <= i < j < " + std::to_string(players));
    }
    if (i == prevI && j == prevJ) {
      return fail(which + " repeats the pair before it; each pair is stored once");
    }
    if (i < prevI || (i == prevI && j < prevJ)) {
      return fail(which + " does not follow pair (" + std::to_string(prevI) + ", " +
                  std::to_string(prevJ) + "); the pairs must ascend");
    }
    prevI = i;
    prevJ = j;
    std::int64_t total = 0;
    for (int c = 0; c < 3; ++c) {
      const std::int64_t v = getI64(bytes, at + 16 + 8 * static_cast<std::size_t>(c));
      if (v < 0) {
        return fail(which + ": a negative count (" + std::to_string(v) + ")");
      }
      if (__builtin_add_overflow(total, v, &total)) {
        return fail(which + ": more games than an int64 holds");
      }
    }
    if (total == 0) {
      return fail(which + ": a pair with no games is not stored");
    }
  }
  PayoffTable t(players);
  for (std::size_t i = 0; i < count; ++i) {
    t.active_[i] = static_cast<std::uint8_t>(bytes[kMarksAt + i]);
  }
  for (std::size_t p = 0; p < pairCount; ++p) {
    const std::size_t at = pairsAt + 8 + p * kPairBytes;
    // Accepted: each pair once, counts checked above.
    (void)t.Record(getI64(bytes, at), getI64(bytes, at + 8), getI64(bytes, at + 16),
                   getI64(bytes, at + 24), getI64(bytes, at + 32));
  }
  return {std::move(t), {}};
}

}  // namespace league
