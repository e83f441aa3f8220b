// Where a grid finds a niche's elite: the index from a niche's four bins to the position of
// its entry in the grid's array of filled niches. An internal part of Grid (grid.hpp), kept
// apart so that the grid's rules (what a cell holds, when a candidate takes a niche) and the
// storage of its niches change independently.
//
// Two storages, one answer. A grid whose box holds at most kDenseCells niches keeps a dense
// directory, one 16-byte slot per niche of the box numbered row-major over the bins (entry
// index + 1, 0 when empty, and a copy of the elite's fitness): a lookup is the cell number
// and one load, no hashing, and an offer that does not win reads nothing else. Its niches
// outside the box (an unboxed grid's negative bins and NaN's bin) go to a small hash table
// beside it. A larger grid keeps only the hash table: open addressing with linear probing,
// as few as 2.7 slots of 4 bytes a niche, memory in proportion to the niches filled, not to
// the box. The index reads an entry's key (`.first`) and its fitness (`.second.Fitness`),
// nothing else of a cell; the grid tells it of every change of an elite's fitness (SetFitness).
// The storage changes no result: the entries, and so Elites(), the bytes, the
// figures and every status, are the same whichever a grid uses.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace mapelites::detail {

using Key = std::array<std::int64_t, 4>;

// The largest box, in niches, that a grid indexes densely: 2^20 (a 16 MiB directory; 32 bins
// a dimension). Measured on TryPlace of uniform random candidates into grids of 10, 20, 32,
// 40 and 56 bins a dimension filled about one niche in ten (bench/grid_bench.cpp,
// BM_GridDenseLimit): dense against hashed 16 against 35 ns at 10 bins, 24 against 89 at 20,
// 141 against 175 at 32, then 289 against 219 at 40 and 636 against 554 at 56, where the
// directory has outgrown the caches and the table of the niches filled is the smaller.
inline constexpr std::uint64_t kDenseCells = std::uint64_t{1} << 20;

// The largest directory an index keeps whatever it is asked (a test's choice of storage):
// 2^28 slots, 4 GiB.
inline constexpr std::uint64_t kMaxDirectory = std::uint64_t{1} << 28;

// The number of niches of a box of `bins` (each taken as 1 or more), or cap + 1 when it
// exceeds `cap` (at most 2^32, so the product never overflows).
inline std::uint64_t BoxCells(const Key& bins, std::uint64_t cap) noexcept {
  std::uint64_t cells = 1;
  for (const std::int64_t b : bins) {
    const auto n = static_cast<std::uint64_t>(std::max<std::int64_t>(b, 1));
    if (n > cap || cells * n > cap) {
      return cap + 1;
    }
    cells *= n;
  }
  return cells;
}

// The table's hash of a key: the four bins multiplied by odd constants and summed (one
// independent multiply each), then folded and multiplied once more, so that every bin bit
// reaches the top bits that pick a key's home slot. Cheaper than four dependent finaliser
// rounds, and strong enough that the grid's regular keys (neighbouring bins) spread evenly.
inline std::uint64_t Mix(const Key& key) noexcept {
  std::uint64_t h = static_cast<std::uint64_t>(key[0]) * 0x9e3779b97f4a7c15ULL +
                    static_cast<std::uint64_t>(key[1]) * 0xc2b2ae3d27d4eb4fULL +
                    static_cast<std::uint64_t>(key[2]) * 0x165667b19e3779f9ULL +
                    static_cast<std::uint64_t>(key[3]) * 0xd6e8feb86659fd93ULL;
  h ^= h >> 32U;
  h *= 0xff51afd7ed558ccdULL;
  return h ^ (h >> 29U);
}

// Key equality as four compares folded without branches (std::array's == becomes a call of
// memcmp, the largest cost of a probe).
inline bool SameKey(const Key& a, const Key& b) noexcept {
  return static_cast<int>(a[0] == b[0]) & static_cast<int>(a[1] == b[1]) &
         static_cast<int>(a[2] == b[2]) & static_cast<int>(a[3] == b[3]);
}

// Where a key's lookup starts (NicheIndex::HomeOf): its cell number in the directory, or its
// hash for the table.
struct Home {
  std::uint64_t value = 0;
  bool dense = false;
};

// Where a key is, or where it would go: its entry's index (kAbsent when the niche is empty),
// the directory or table slot that holds it or that it would take, and (when it is there)
// its elite's fitness.
struct Probe {
  std::uint32_t entry = 0;
  std::size_t slot = 0;
  bool dense = false;
  double fitness = 0;
};

// A directory slot: the niche's entry index + 1 (0 when empty) and its elite's fitness.
struct DenseSlot {
  double fitness = 0;
  std::uint32_t entry = 0;
};
inline constexpr std::uint32_t kAbsent = 0xffffffffU;

// The index over a grid's entries (a vector of Entry, each with its key in `.first`), in the
// order the grid appended them. The grid owns both and keeps them in step: every append goes
// through Reserve then Set, every truncation through Truncate, a wholesale fill through Build.
template <class Entry>
class NicheIndex {
 public:
  using Entries = std::vector<Entry>;

  // An index for a box of `bins`, dense when `dense` and the box has at most kMaxDirectory
  // niches (see kDenseCells: the grid decides, and a test may choose either storage for the
  // same box). Allocates nothing.
  NicheIndex(const Key& bins, bool dense) noexcept
      : bins(bins),
        cells(BoxCells(bins, kMaxDirectory)),
        dense(dense && cells <= kMaxDirectory),
        scanLimit(this->dense ? 0 : kScanLimit) {}

  [[nodiscard]] bool Dense() const noexcept { return dense; }

  // The niches of the box when the index is dense (every niche a dense grid can hold but its
  // outside ones), else 0.
  [[nodiscard]] std::uint64_t DenseCells() const noexcept { return dense ? cells : 0; }

  // Where `key`'s lookup starts. Constant time, touches no slot.
  [[nodiscard]] Home HomeOf(const Key& key) const noexcept {
    if (dense && Inside(key)) {
      const auto k = [&key](std::size_t d) { return static_cast<std::uint64_t>(key[d]); };
      const auto b = [this](std::size_t d) { return static_cast<std::uint64_t>(bins[d]); };
      return {((k(0) * b(1) + k(1)) * b(2) + k(2)) * b(3) + k(3), true};
    }
    return {Mix(key), false};
  }

  // Where `key` (whose HomeOf is `home`) is in `entries`, or where it would go.
  [[nodiscard, gnu::always_inline]] Probe Find(const Key& key, const Home& home,
                                               const Entries& entries) const noexcept {
    if (home.dense) {
      // An empty slot holds 0, so the entry is kAbsent (0 - 1) there and before any fill.
      const DenseSlot slot =
          directory.empty() ? DenseSlot{} : directory[static_cast<std::size_t>(home.value)];
      return {slot.entry - 1U, static_cast<std::size_t>(home.value), true, slot.fitness};
    }
    if (table.empty()) [[unlikely]] {
      for (std::size_t i = 0; i < hashed; ++i) {  // few hashed niches: every one is an entry
        if (SameKey(entries[i].first, key)) {
          return {static_cast<std::uint32_t>(i), 0, false, entries[i].second.Fitness};
        }
      }
      return {kAbsent, 0, false};
    }
    const std::size_t mask = table.size() - 1;
    const auto low = static_cast<std::uint32_t>(mask);
    const std::uint32_t tag = static_cast<std::uint32_t>(home.value) & ~low;
    // At most 3/4 of the slots are filled: the probe always meets an empty one.
    for (auto at = static_cast<std::size_t>(home.value >> tableShift);; at = (at + 1) & mask) {
      const std::uint32_t slot = table[at];
      if (slot == 0) {
        return {kAbsent, at, false};
      }
      if ((slot & ~low) == tag) {
        const std::uint32_t entry = EntryAt((slot & low) - 1);
        if (SameKey(entries[entry].first, key)) {
          return {entry, at, false, entries[entry].second.Fitness};
        }
      }
    }
  }

  // Warms the caches for a lookup from `home`, and (`entry`) for the entry its slot names.
  void Prefetch(const Home& home) const noexcept {
    if (home.dense) {
      if (!directory.empty()) {
        __builtin_prefetch(&directory[static_cast<std::size_t>(home.value)]);
      }
    } else if (!table.empty()) {
      __builtin_prefetch(&table[static_cast<std::size_t>(home.value >> tableShift)]);
    }
  }
  void PrefetchEntry(const Home& home, const Entries& entries) const noexcept {
    std::uint32_t entry = 0;
    if (home.dense) {
      entry = directory.empty() ? 0 : directory[static_cast<std::size_t>(home.value)].entry;
    } else if (!table.empty()) {
      const std::uint32_t slot = table[static_cast<std::size_t>(home.value >> tableShift)];
      const std::uint32_t position = slot & static_cast<std::uint32_t>(table.size() - 1);
      entry = position == 0 ? 0 : EntryAt(position - 1) + 1;
    }
    if (entry != 0) {
      __builtin_prefetch(&entries[entry - 1]);
    }
  }

  // Makes room for one more niche under `key`, absent at `at` (Find's answer, updated when
  // the table grows), before the grid appends it at `entries.size()`. Everything that may
  // throw (std::bad_alloc) is here, before anything changes but the room.
  void Reserve(const Key& key, const Home& home, Probe& at, const Entries& entries) {
    if (at.dense) {
      if (directory.empty()) {
        directory.assign(static_cast<std::size_t>(cells), DenseSlot{});
      }
      return;
    }
    if (dense && outside.size() == outside.capacity()) {
      outside.reserve(std::max<std::size_t>(16, 2 * outside.size()));
    }
    if (hashed + 1 > scanLimit && (hashed + 1) * 4 > table.size() * 3) {
      Grow(SlotsFor(hashed + 1), entries);
      at = Find(key, home, entries);  // the key is absent: its empty slot in the new table
    }
  }

  // Records that entry `entry` (just appended, its elite's fitness `fitness`) holds the key
  // that Reserve made room for at `at`, whose HomeOf is `home`. Never throws.
  void Set(const Home& home, const Probe& at, std::uint32_t entry, double fitness) noexcept {
    if (at.dense) {
      directory[at.slot] = DenseSlot{fitness, entry + 1};
      return;
    }
    if (dense) {
      outside.push_back(entry);  // within the room Reserve made
    }
    ++hashed;
    if (!table.empty()) {
      const auto low = static_cast<std::uint32_t>(table.size() - 1);
      table[at.slot] = (static_cast<std::uint32_t>(home.value) & ~low) |
                       static_cast<std::uint32_t>(hashed);  // position + 1
    }
  }

  // Records the new fitness of the elite found at `at` (a niche that is there).
  void SetFitness(const Probe& at, double fitness) noexcept {
    if (at.dense) {
      directory[at.slot].fitness = fitness;
    }
  }

  // The same for the elite of `key`'s niche (filled), looked up afresh.
  void SetFitness(const Key& key, double fitness) noexcept {
    const Home home = HomeOf(key);
    if (home.dense) {
      directory[static_cast<std::size_t>(home.value)].fitness = fitness;
    }
  }

  // Forgets the entries from `count` on, which the grid is about to remove (the newest ones).
  // Allocates nothing: the table keeps its size and is refilled, O(entries) for the table,
  // one store per forgotten dense niche.
  void Truncate(std::size_t count, const Entries& entries) noexcept {
    if (count >= entries.size()) {
      return;
    }
    bool hashedGone = false;
    for (std::size_t i = count; i < entries.size(); ++i) {
      const Home home = HomeOf(entries[i].first);
      if (home.dense) {
        directory[static_cast<std::size_t>(home.value)] = DenseSlot{};
      } else {
        hashedGone = true;
      }
    }
    if (!hashedGone) {
      return;
    }
    if (dense) {
      while (!outside.empty() && outside.back() >= count) {
        outside.pop_back();  // appended in entry order: the forgotten ones are the last
      }
      hashed = outside.size();
    } else {
      hashed = count;
    }
    if (!table.empty()) {
      std::fill(table.begin(), table.end(), 0U);
      Fill(table, tableShift, entries);
    }
  }

  // Indexes `entries` from nothing (a parsed grid, or a test's change of storage). Throws
  // std::bad_alloc, leaving the index empty.
  void Build(const Entries& entries) {
    directory.clear();
    outside.clear();
    table.clear();
    tableShift = 64;
    hashed = 0;
    std::size_t outsideCount = 0;
    for (const Entry& entry : entries) {
      outsideCount += HomeOf(entry.first).dense ? 0 : 1;
    }
    try {
      if (outsideCount < entries.size()) {
        directory.assign(static_cast<std::size_t>(cells), DenseSlot{});
      }
      if (dense) {
        outside.reserve(outsideCount);
      }
      for (std::size_t i = 0; i < entries.size(); ++i) {
        const Home home = HomeOf(entries[i].first);
        if (home.dense) {
          directory[static_cast<std::size_t>(home.value)] =
              DenseSlot{entries[i].second.Fitness, static_cast<std::uint32_t>(i + 1)};
        } else if (dense) {
          outside.push_back(static_cast<std::uint32_t>(i));
        }
      }
      hashed = outsideCount;
      if (hashed > scanLimit) {
        Grow(SlotsFor(hashed), entries);
      }
    } catch (...) {
      *this = NicheIndex(bins, dense);
      throw;
    }
  }

  // The heap bytes the index holds.
  [[nodiscard]] std::size_t Bytes() const noexcept {
    return sizeof(DenseSlot) * directory.capacity() + 4 * (table.capacity() + outside.capacity());
  }

 private:
  // Up to this many niches a scan of the entries finds a key; past it the index keeps a
  // table (whose smallest size, 16 slots, would cost more than the scan saves). A dense
  // index keeps a table from its first hashed niche, whose entries are not the first ones.
  static constexpr std::size_t kScanLimit = 8;
  static constexpr std::size_t kFirstTableSlots = 16;

  // The table size for `count` niches: the smallest power of two, 16 or more, at most 3/4
  // full.
  static std::size_t SlotsFor(std::size_t count) noexcept {
    std::size_t slots = kFirstTableSlots;
    while (count * 4 > slots * 3) {
      slots *= 2;
    }
    return slots;
  }

  // Whether `key` lies in the box (each bin d in 0..bins[d]-1).
  [[nodiscard]] bool Inside(const Key& key) const noexcept {
    const auto in = [&](std::size_t d) {
      return static_cast<int>(static_cast<std::uint64_t>(key[d]) <
                              static_cast<std::uint64_t>(bins[d]));
    };
    return (in(0) & in(1) & in(2) & in(3)) != 0;
  }

  // The entry of the table's `position`-th hashed niche: the entry itself when every niche is
  // hashed, else the position's entry in `outside`.
  [[nodiscard]] std::uint32_t EntryAt(std::uint32_t position) const noexcept {
    return dense ? outside[position] : position;
  }

  // Fills the empty slots of `slots` (a power of two of them, more than the hashed niches)
  // with the hashed niches, each at its home slot (the hash's top bits, `shift` = 64 - log2 of
  // the size) or the next free one.
  void Fill(std::span<std::uint32_t> slots, int shift, const Entries& entries) const noexcept {
    const std::size_t mask = slots.size() - 1;
    const auto low = static_cast<std::uint32_t>(mask);
    for (std::size_t p = 0; p < hashed; ++p) {
      const std::uint64_t hash = Mix(entries[EntryAt(static_cast<std::uint32_t>(p))].first);
      auto at = static_cast<std::size_t>(hash >> shift);
      while (slots[at] != 0) {
        at = (at + 1) & mask;
      }
      slots[at] = (static_cast<std::uint32_t>(hash) & ~low) | static_cast<std::uint32_t>(p + 1);
    }
  }

  void Grow(std::size_t slots, const Entries& entries) {
    std::vector<std::uint32_t> fresh(slots, 0);
    const int shift = 64 - std::countr_zero(slots);
    Fill(fresh, shift, entries);
    table.swap(fresh);
    tableShift = shift;
  }

  Key bins;
  std::uint64_t cells;  // the niches of the box (at most kMaxDirectory + 1)
  bool dense;
  std::size_t scanLimit;
  // Dense: one slot per niche of the box; empty until the first niche of the box is filled.
  std::vector<DenseSlot> directory;
  // Dense: the entries of the hashed niches (those outside the box), in entry order.
  std::vector<std::uint32_t> outside;
  // The hashed niches: a power-of-two number of slots (none while few niches are hashed and
  // the index is not dense, which a scan of the entries finds). A slot is 0 when empty;
  // otherwise its bits below log2(slots) hold the niche's position among the hashed ones + 1
  // and the bits above hold the same bits of the key's hash, a tag that spares most probes a
  // key comparison.
  std::vector<std::uint32_t> table;
  int tableShift = 64;     // 64 - log2(table.size()): a hash's top bits pick its home slot
  std::size_t hashed = 0;  // the hashed niches
};

// Grid::Reevaluate's lookup from program to niches: (ProgramID, entry) pairs ascending by program,
// then by niche, and a hash table over them (Slots: open addressing, linear probing, a power
// of two at least twice the pairs; each slot 0 or 1 + the position of a program's first pair).
// Built by the first Reevaluate that needs it and dropped (Valid false) by every change of which
// program an entry holds: a placement or a new niche (place, insert), a merge and an undo; a
// re-evaluation changes only evidence and keeps it. A copy, and so a parsed or corrected grid,
// starts without one.
struct ProgramLookup {
  std::vector<std::pair<std::int64_t, std::uint32_t>> ByProgram;
  std::vector<std::uint32_t> Slots;
  bool Valid = false;

  ProgramLookup() = default;
  ProgramLookup(const ProgramLookup& /*other*/) noexcept {}
  ProgramLookup(ProgramLookup&& other) noexcept
      : ByProgram(std::move(other.ByProgram)),
        Slots(std::move(other.Slots)),
        Valid(std::exchange(other.Valid, false)) {}
  ProgramLookup& operator=(const ProgramLookup& other) noexcept {
    if (this != &other) {
      ByProgram.clear();
      Slots.clear();
      Valid = false;
    }
    return *this;
  }
  ProgramLookup& operator=(ProgramLookup&& other) noexcept {
    ByProgram = std::move(other.ByProgram);
    Slots = std::move(other.Slots);
    Valid = std::exchange(other.Valid, false);
    return *this;
  }
  ~ProgramLookup() = default;

  // The slot where program `id`'s probe starts.
  [[nodiscard]] std::size_t HomeOf(std::int64_t id) const noexcept {
    auto h = static_cast<std::uint64_t>(id) * 0x9E3779B97F4A7C15ULL;
    h ^= h >> 29U;
    return static_cast<std::size_t>(h) & (Slots.size() - 1);
  }

  // The position in ByProgram of program `id`'s first pair, or ByProgram.size() for none.
  [[nodiscard]] std::size_t First(std::int64_t id) const noexcept {
    for (std::size_t s = HomeOf(id);; s = (s + 1) & (Slots.size() - 1)) {
      const std::uint32_t slot = Slots[s];
      if (slot == 0) {
        return ByProgram.size();
      }
      if (ByProgram[slot - 1].first == id) {
        return slot - 1;
      }
    }
  }

  // Fills Slots from ByProgram (sorted). Throws std::bad_alloc with Slots empty.
  void Hash() {
    std::size_t n = 2;
    while (n < 2 * ByProgram.size()) {
      n *= 2;
    }
    Slots.assign(n, 0);
    for (std::size_t i = 0; i < ByProgram.size(); ++i) {
      if (i > 0 && ByProgram[i - 1].first == ByProgram[i].first) {
        continue;
      }
      std::size_t s = HomeOf(ByProgram[i].first);
      while (Slots[s] != 0) {
        s = (s + 1) & (Slots.size() - 1);
      }
      Slots[s] = static_cast<std::uint32_t>(i + 1);
    }
  }
};

}  // namespace mapelites::detail
