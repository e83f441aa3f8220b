// The byte form of a grid: Serialize and Parse (see grid.hpp and the README's table).
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mapelites/grid.hpp"
#include "mapelites/text.hpp"

namespace mapelites {

namespace {

constexpr std::string_view kMagic = "QELTGRID";
// Version 1: an unboxed grid. Version 2: a boxed grid, whose header carries its box.
constexpr std::uint32_t kVersion = 1;
constexpr std::uint32_t kBoxedVersion = 2;
// Magic, version, size, cell count.
constexpr std::size_t kHeaderBytes = 8 + 4 + 8 + 8;
// Magic, version, outside rule, four bin counts, four lower and four upper bounds, cell count.
constexpr std::size_t kBoxedHeaderBytes = 8 + 4 + 4 + 3 * 32 + 8;
constexpr std::size_t kBoxedCountAt = kBoxedHeaderBytes - 8;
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
  const std::optional<Box>& box = grid.GetBox();
  const std::size_t header = box ? kBoxedHeaderBytes : kHeaderBytes;

  std::string out(header + kCellBytes * elites.size(), '\0');
  out.replace(0, kMagic.size(), kMagic);
  if (box) {
    PutLittle(out, 8, kBoxedVersion, 4);
    PutLittle(out, 12, static_cast<std::uint64_t>(box->Rule), 4);
    for (std::size_t d = 0; d < 4; ++d) {
      PutLittle(out, 16 + 8 * d, static_cast<std::uint64_t>(box->Bins[d]), 8);
      PutLittle(out, 48 + 8 * d, std::bit_cast<std::uint64_t>(box->Lower[d]), 8);
      PutLittle(out, 80 + 8 * d, std::bit_cast<std::uint64_t>(box->Upper[d]), 8);
    }
    PutLittle(out, kBoxedCountAt, elites.size(), 8);
  } else {
    PutLittle(out, 8, kVersion, 4);
    PutLittle(out, 12, static_cast<std::uint64_t>(grid.Size()), 8);  // two's complement
    PutLittle(out, 20, elites.size(), 8);
  }
  std::size_t at = header;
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
  if (version != kVersion && version != kBoxedVersion) {
    return Fail(Cat("unknown format version ", version, " (this build reads ", kVersion, " and ",
                    kBoxedVersion, ")"));
  }
  std::optional<Grid> made;
  std::size_t header = kHeaderBytes;
  std::uint64_t count = 0;
  if (version == kBoxedVersion) {
    if (n < kBoxedHeaderBytes) {
      return Fail(Cat("truncated: ", n, " bytes, a boxed grid's header takes ", kBoxedHeaderBytes));
    }
    const std::uint64_t rule = GetLittle(bytes, 12, 4);
    if (rule > static_cast<std::uint64_t>(Outside::kRefuse)) {
      return Fail(Cat("unknown outside rule ", rule, " (0 clip, 1 refuse)"));
    }
    Box box;
    box.Rule = static_cast<Outside>(rule);
    for (std::size_t d = 0; d < 4; ++d) {
      box.Bins[d] = GetI64(bytes, 16 + 8 * d);
      box.Lower[d] = std::bit_cast<double>(GetLittle(bytes, 48 + 8 * d, 8));
      box.Upper[d] = std::bit_cast<double>(GetLittle(bytes, 80 + 8 * d, 8));
    }
    BoxedResult boxed = NewBoxed(box);
    if (!boxed.grid) {
      return Fail("box: " + boxed.error);
    }
    made = std::move(boxed.grid);
    header = kBoxedHeaderBytes;
    count = GetLittle(bytes, kBoxedCountAt, 8);
  } else {
    const std::int64_t size = GetI64(bytes, 12);
    if (size < 1) {
      return Fail(Cat("grid size ", size, " is below 1"));
    }
    made = Grid(size);
    count = GetLittle(bytes, 20, 8);
  }
  const std::size_t rest = n - header;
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

  Grid& grid = *made;
  const bool boxed = grid.GetBox().has_value();
  grid.entries.reserve(cellCount);
  CellKey previous{};
  for (std::size_t i = 0; i < cellCount; ++i) {
    const std::size_t at = header + i * kCellBytes;
    CellKey key{};
    for (std::size_t d = 0; d < key.size(); ++d) {
      key[d] = GetI64(bytes, at + 8 * d);
      if (boxed && (key[d] < 0 || key[d] >= grid.Bins()[d])) {
        return Fail(Cat("cell ", i, ": bin ", key[d], " of dimension ", d,
                        " lies outside the box's bins 0..", grid.Bins()[d] - 1));
      }
      if (!boxed && key[d] > grid.Size()) {
        return Fail(Cat("cell ", i, ": bin ", key[d], " of dimension ", d,
                        " lies above the grid's size ", grid.Size()));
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
  grid.buildIndex();
  return {std::move(made), {}};
}

}  // namespace mapelites
