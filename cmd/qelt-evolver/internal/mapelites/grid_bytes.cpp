// The byte form of a grid: Serialize and Parse (see grid.hpp and the table in docs/grid.md).
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "mapelites/grid.hpp"
#include "mapelites/text.hpp"

namespace mapelites {

namespace {

constexpr std::string_view kMagic = "QELTGRID";
// Version 1: an unboxed grid. Version 2: a boxed grid, whose header carries its box.
// Versions 3 and 4: the same two with evidence, written only for a grid whose rule is not
// the default or which holds an elite with evidence (a count above 1 or a variance), so that
// every other grid keeps the bytes it had before evidence existed.
constexpr std::uint32_t kVersion = 1;
constexpr std::uint32_t kBoxedVersion = 2;
constexpr std::uint32_t kEvidenceOffset = 2;  // version 1 + 2 = 3, version 2 + 2 = 4
// Magic, version, size, cell count.
constexpr std::size_t kHeaderBytes = 8 + 4 + 8 + 8;
// Magic, version, outside rule, four bin counts, four lower and four upper bounds, cell count.
constexpr std::size_t kBoxedHeaderBytes = 8 + 4 + 4 + 3 * 32 + 8;
constexpr std::size_t kBoxedCountAt = kBoxedHeaderBytes - 8;
// Four bins, then the fields of FieldsOf<Cell> stored in every cell (the ProgramID, the
// fitness bits), in their order.
constexpr std::size_t kCellBytes = std::size_t{4} * 8 + StoredBytes<Cell>(Stored::kCell);
static_assert(kCellBytes == 48, "the cell layout of versions 1 and 2 is pinned");
// Versions 3 and 4: after the header of 1 or 2, the rule (4 bytes), 4 zero bytes and the
// confidence's bits; each cell then carries the evidence fields (the count, the variance's
// bits) after those of version 1.
constexpr std::size_t kRuleBytes = 4 + 4 + 8;
constexpr std::size_t kEvidenceCellBytes = kCellBytes + StoredBytes<Cell>(Stored::kEvidence);
static_assert(kEvidenceCellBytes == 64);

// Whether `cell` carries evidence that versions 1 and 2 cannot hold.
bool HasEvidence(const Cell& cell) { return cell.Count != 1 || !std::isnan(cell.Variance); }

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

// The 8 bytes of a stored field: an int64 in two's complement, a double's IEEE 754 bits.
template <class F>
std::uint64_t FieldBits(const F& v) {
  if constexpr (std::is_same_v<F, double>) {
    return std::bit_cast<std::uint64_t>(v);
  } else {
    return static_cast<std::uint64_t>(v);
  }
}

template <class F>
F FieldOfBits(std::uint64_t bits) {
  if constexpr (std::is_same_v<F, double>) {
    return std::bit_cast<double>(bits);
  } else {
    return static_cast<F>(bits);  // modular since C++20: no UB
  }
}

// Writes the fields of `cell` stored `where`, in FieldsOf<Cell>'s order, from `at`; returns
// the offset after them.
std::size_t PutFields(std::string& out, std::size_t at, const Cell& cell, Stored where) {
  ForEachField<Cell>([&](const auto& field) {
    if (field.Bytes == where) {
      PutLittle(out, at, FieldBits(cell.*field.Member), 8);
      at += 8;
    }
  });
  return at;
}

// Reads the fields stored `where` into `cell`, from `at`; returns the offset after them.
std::size_t GetFields(std::string_view in, std::size_t at, Cell& cell, Stored where) {
  ForEachField<Cell>([&](const auto& field) {
    if (field.Bytes == where) {
      using F = std::remove_cvref_t<decltype(cell.*field.Member)>;
      cell.*field.Member = FieldOfBits<F>(GetLittle(in, at, 8));
      at += 8;
    }
  });
  return at;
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
  const bool evidence = !(grid.Rules() == RuleOptions{}) ||
                        std::any_of(elites.begin(), elites.end(),
                                    [](const auto& e) { return HasEvidence(e.second); });
  const std::size_t base = box ? kBoxedHeaderBytes : kHeaderBytes;
  const std::size_t header = base + (evidence ? kRuleBytes : 0);
  const std::size_t cellBytes = evidence ? kEvidenceCellBytes : kCellBytes;
  const std::uint32_t extra = evidence ? kEvidenceOffset : 0;

  std::string out(header + cellBytes * elites.size(), '\0');
  out.replace(0, kMagic.size(), kMagic);
  if (box) {
    PutLittle(out, 8, kBoxedVersion + extra, 4);
    PutLittle(out, 12, static_cast<std::uint64_t>(box->Rule), 4);
    for (std::size_t d = 0; d < 4; ++d) {
      PutLittle(out, 16 + 8 * d, static_cast<std::uint64_t>(box->Bins[d]), 8);
      PutLittle(out, 48 + 8 * d, std::bit_cast<std::uint64_t>(box->Lower[d]), 8);
      PutLittle(out, 80 + 8 * d, std::bit_cast<std::uint64_t>(box->Upper[d]), 8);
    }
    PutLittle(out, kBoxedCountAt, elites.size(), 8);
  } else {
    PutLittle(out, 8, kVersion + extra, 4);
    PutLittle(out, 12, static_cast<std::uint64_t>(grid.Size()), 8);  // two's complement
    PutLittle(out, 20, elites.size(), 8);
  }
  if (evidence) {
    PutLittle(out, base, static_cast<std::uint64_t>(grid.Rules().Rule), 4);
    PutLittle(out, base + 8, std::bit_cast<std::uint64_t>(grid.Rules().Confidence), 8);
  }
  std::size_t at = header;
  for (const auto& [key, cell] : elites) {
    for (const std::int64_t bin : key) {
      PutLittle(out, at, static_cast<std::uint64_t>(bin), 8);
      at += 8;
    }
    at = PutFields(out, at, cell, Stored::kCell);
    if (evidence) {
      at = PutFields(out, at, cell, Stored::kEvidence);
    }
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
  const std::uint64_t stated = GetLittle(bytes, 8, 4);
  if (stated < kVersion || stated > kBoxedVersion + kEvidenceOffset) {
    return Fail(Cat("unknown format version ", stated, " (this build reads ", kVersion, " to ",
                    kBoxedVersion + kEvidenceOffset, ")"));
  }
  const bool evidence = stated > kBoxedVersion;
  const std::uint64_t version = evidence ? stated - kEvidenceOffset : stated;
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
  const std::size_t cellBytes = evidence ? kEvidenceCellBytes : kCellBytes;
  if (evidence) {
    if (n < header + kRuleBytes) {
      return Fail(Cat("truncated: ", n, " bytes, the header of version ", stated, " takes ",
                      header + kRuleBytes));
    }
    RuleOptions options;
    const std::uint64_t rule = GetLittle(bytes, header, 4);
    if (rule > static_cast<std::uint64_t>(Rule::kConfidence)) {
      return Fail(Cat("unknown rule ", rule, " (0 fitness, 1 adaptive, 2 confidence)"));
    }
    if (GetLittle(bytes, header + 4, 4) != 0) {
      return Fail("rule: the 4 bytes after the rule are not zero");
    }
    options.Rule = static_cast<Rule>(rule);
    options.Confidence = std::bit_cast<double>(GetLittle(bytes, header + 8, 8));
    BoxedResult ruled =
        made->GetBox() ? NewBoxed(*made->GetBox(), options) : New(made->Size(), options);
    if (!ruled.grid) {
      return Fail("rule: " + ruled.error);
    }
    made = std::move(ruled.grid);
    header += kRuleBytes;
  }
  const std::size_t rest = n - header;
  // Checked before anything is reserved: a forged count cannot ask for more memory than the
  // input's own length justifies.
  if (count > rest / cellBytes) {
    return Fail(Cat("truncated: the cell count ", count, " needs ", cellBytes,
                    " bytes a cell, and ", rest, " bytes follow the header"));
  }
  const auto cellCount = static_cast<std::size_t>(count);
  if (rest != cellCount * cellBytes) {
    return Fail(Cat("trailing bytes: ", rest - cellCount * cellBytes, " after the last of ", count,
                    " cells"));
  }

  Grid& grid = *made;
  const bool boxed = grid.GetBox().has_value();
  grid.entries.reserve(cellCount);
  CellKey previous{};
  bool anyEvidence = false;
  for (std::size_t i = 0; i < cellCount; ++i) {
    const std::size_t at = header + i * cellBytes;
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
    Cell cell{.Occupied = true};
    const std::size_t tail = GetFields(bytes, at + 32, cell, Stored::kCell);
    if (evidence) {
      GetFields(bytes, tail, cell, Stored::kEvidence);
      std::string bad = CheckEvidence({cell.Count, cell.Variance}, i);
      if (!bad.empty()) {
        return Fail(Cat("cell ", i, ": ", bad));
      }
      if (std::isnan(cell.Variance) &&
          std::bit_cast<std::uint64_t>(cell.Variance) !=
              std::bit_cast<std::uint64_t>(std::numeric_limits<double>::quiet_NaN())) {
        return Fail(
            Cat("cell ", i, ": the unknown variance is a NaN of other bits than the quiet NaN"));
      }
      anyEvidence = anyEvidence || HasEvidence(cell);
    }
    grid.entries.emplace_back(key, cell);  // distinct: the keys ascend
    previous = key;
  }
  if (evidence && !anyEvidence && grid.Rules() == RuleOptions{}) {
    return Fail(Cat("version ", stated, " holds no evidence and the default rule: version ",
                    version, " writes that grid"));
  }
  grid.buildIndex();
  return {std::move(made), {}};
}

}  // namespace mapelites
