// The byte form of a grid: Serialize and Parse (see grid.hpp and the README's table).
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mapelites/grid.hpp"
#include "mapelites/text.hpp"

namespace mapelites {

namespace {

constexpr std::string_view kMagic = "QELTGRID";
constexpr std::uint32_t kVersion = 1;
// Magic, version, size, cell count.
constexpr std::size_t kHeaderBytes = 8 + 4 + 8 + 8;
// Four bins, the ProgramID, the fitness bits.
constexpr std::size_t kCellBytes = std::size_t{6} * 8;

// Writes the low `bytes` bytes of `v` at `at`, least significant first, whatever the host's
// order; the caller has sized `out`.
void PutLittle(std::string& out, std::size_t at, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    out[at + static_cast<std::size_t>(i)] =
        static_cast<char>(static_cast<unsigned char>(v >> (8 * i)));
  }
}

// Reads `bytes` bytes at `at` as a little-endian unsigned integer; the caller has checked the
// length.
std::uint64_t GetLittle(std::string_view in, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) {
    v |= std::uint64_t{static_cast<unsigned char>(in[at + static_cast<std::size_t>(i)])} << (8 * i);
  }
  return v;
}

std::int64_t GetI64(std::string_view in, std::size_t at) {
  return static_cast<std::int64_t>(GetLittle(in, at, 8));  // modular since C++20: no UB
}

using text::Cat;

std::string KeyText(const CellKey& key) {
  return Cat("[", key[0], ",", key[1], ",", key[2], ",", key[3], "]");
}

ParseResult Fail(std::string error) { return {std::nullopt, std::move(error)}; }

}  // namespace

std::string Serialize(const Grid& grid) {
  const std::vector<std::pair<CellKey, Cell>> elites = SortedElites(grid);

  std::string out(kHeaderBytes + kCellBytes * elites.size(), '\0');
  out.replace(0, kMagic.size(), kMagic);
  PutLittle(out, 8, kVersion, 4);
  PutLittle(out, 12, static_cast<std::uint64_t>(grid.Size()), 8);  // two's complement
  PutLittle(out, 20, elites.size(), 8);
  std::size_t at = kHeaderBytes;
  for (const auto& [key, cell] : elites) {
    for (const std::int64_t bin : key) {
      PutLittle(out, at, static_cast<std::uint64_t>(bin), 8);
      at += 8;
    }
    PutLittle(out, at, static_cast<std::uint64_t>(cell.ProgramID), 8);
    PutLittle(out, at + 8, std::bit_cast<std::uint64_t>(cell.Fitness), 8);
    at += 16;
  }
  return out;
}

ParseResult Parse(std::string_view bytes) {
  const std::size_t n = bytes.size();
  if (bytes.substr(0, kMagic.size()) != kMagic.substr(0, std::min(n, kMagic.size()))) {
    return Fail("wrong magic: the bytes do not start with \"QELTGRID\"");
  }
  if (n < kHeaderBytes) {
    return Fail(Cat("truncated: ", n, " bytes, a grid's header takes ", kHeaderBytes));
  }
  const std::uint64_t version = GetLittle(bytes, 8, 4);
  if (version != kVersion) {
    return Fail(Cat("unknown format version ", version, " (this build reads ", kVersion, ")"));
  }
  const std::int64_t size = GetI64(bytes, 12);
  if (size < 1) {
    return Fail(Cat("grid size ", size, " is below 1"));
  }
  const std::uint64_t count = GetLittle(bytes, 20, 8);
  const std::size_t rest = n - kHeaderBytes;
  // Checked before anything is reserved: a forged count cannot ask for more memory than the
  // input's own length justifies.
  if (count > rest / kCellBytes) {
    return Fail(Cat("truncated: the cell count ", count, " needs ", kCellBytes,
                    " bytes a cell, and ", rest, " bytes follow the header"));
  }
  const auto cellCount = static_cast<std::size_t>(count);
  if (rest != cellCount * kCellBytes) {
    return Fail(Cat("trailing bytes: ", rest - cellCount * kCellBytes, " after the last of ", count,
                    " cells"));
  }

  Grid grid(size);
  grid.entries.reserve(cellCount);
  CellKey previous{};
  for (std::size_t i = 0; i < cellCount; ++i) {
    const std::size_t at = kHeaderBytes + i * kCellBytes;
    CellKey key{};
    for (std::size_t d = 0; d < key.size(); ++d) {
      key[d] = GetI64(bytes, at + 8 * d);
      if (key[d] > size) {
        return Fail(Cat("cell ", i, ": bin ", key[d], " of dimension ", d,
                        " lies above the grid's size ", size));
      }
    }
    if (i > 0 && key == previous) {
      return Fail(Cat("cell ", i, " repeats the niche ", KeyText(key)));
    }
    if (i > 0 && key < previous) {
      return Fail(Cat("cell ", i, ": niche ", KeyText(key), " follows the higher niche ",
                      KeyText(previous), "; the cells must ascend by their bins"));
    }
    const Cell cell{GetI64(bytes, at + 32), std::bit_cast<double>(GetLittle(bytes, at + 40, 8)),
                    true};
    grid.entries.emplace_back(key, cell);  // distinct: the keys ascend
    previous = key;
  }
  grid.buildTable();
  return {std::move(grid), {}};
}

}  // namespace mapelites
