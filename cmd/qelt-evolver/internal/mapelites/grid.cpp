// The grid's niches: the bins of descriptors (plain and boxed), placing candidates one by one
// and in batches (with the journal that undoes them), and reading cells back. Merging is in
// grid_merge.cpp, the figures and draws in grid_query.cpp, evidence in grid_evidence.cpp, the
// byte form in grid_bytes.cpp. See grid.hpp.
#include "mapelites/grid.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "mapelites/text.hpp"
#include "prng/splitmix.hpp"

namespace mapelites {

namespace {

// A grid holds at most 3 * 2^30 niches: the hash table has at most 2^32 slots (a position
// + 1 must fit a slot's 32 bits) and keeps at most 3/4 of them filled.
constexpr std::size_t kMaxNiches = (std::size_t{1} << 32) / 4 * 3;

// The most replacements whose room a grid keeps between batches (64 MiB of journal).
constexpr std::size_t kSpareJournal = std::size_t{1} << 21;
// The most niches a batch makes room for at once in a dense grid (3.5 MiB of entries).
constexpr std::size_t kBatchRoom = std::size_t{1} << 16;

using detail::Home;
using detail::kAbsent;
using detail::Probe;

// The capacity the dense entries grow to from `n`: a fifth more (at least one), not double,
// so that a hashed grid never holds more than about 80 bytes a niche, table included (56
// bytes an entry, at most 1.2 entries' room a niche; at most 2.7 table slots of 4 bytes a
// niche). A dense grid holds 4 bytes per niche of its box on top (see niche_index.hpp).
std::size_t NextCapacity(std::size_t n) { return std::max(n + 1, n + n / 5); }

// Whether an offer took its niche (one that needs evaluations did not).
bool Taken(PlaceStatus s) noexcept {
  return s == PlaceStatus::kImproved || s == PlaceStatus::kNewNiche;
}

}  // namespace

Grid New(std::int64_t size) { return Grid(std::max<std::int64_t>(size, 1)); }

namespace {

// The lower edge of bin k of a range cut into bins of width `step` (k < bins), numpy.linspace's
// double: the product and the sum each rounded, no fused multiply-add.
double BoxEdge(double lower, double step, std::int64_t k) noexcept {
  return static_cast<double>(k) * step + lower;
}

}  // namespace

std::string CheckBox(const Box& box) {
  for (std::size_t d = 0; d < 4; ++d) {
    const std::string_view name = kDescriptorNames[d];
    const std::int64_t n = box.Bins[d];
    const double lo = box.Lower[d];
    const double hi = box.Upper[d];
    if (n < 1 || n > kMaxBoxBins) {
      return text::Cat("bins: dimension ", d, " (", name, ") has ", n, " bins, want 1 to ",
                       kMaxBoxBins);
    }
    if (!std::isfinite(lo) || !std::isfinite(hi)) {
      return text::Cat("ranges: dimension ", d, " (", name, ") has the range [", lo, ", ", hi,
                       "], want finite bounds");
    }
    if (!(lo < hi)) {
      return text::Cat("ranges: dimension ", d, " (", name, ") has the range [", lo, ", ", hi,
                       "], want lower < upper");
    }
    const double width = hi - lo;
    if (!std::isfinite(width) || !std::isfinite(width * static_cast<double>(n))) {
      return text::Cat("ranges: dimension ", d, " (", name, ") has the range [", lo, ", ", hi,
                       "], whose width times its ", n, " bins overflows a double");
    }
  }
  if (box.Rule != Outside::kClip && box.Rule != Outside::kRefuse) {
    return text::Cat("outside: rule ", static_cast<int>(box.Rule), ", want clip (0) or refuse (1)");
  }
  return {};
}

Grid::Grid(const Box& box)
    : size(0),
      bins(box.Bins),
      box(box),
      index(bins, detail::BoxCells(bins, detail::kDenseCells) <= detail::kDenseCells) {
  if (bins[0] == bins[1] && bins[0] == bins[2] && bins[0] == bins[3]) {
    size = bins[0];
  }
  for (std::size_t d = 0; d < 4; ++d) {
    width[d] = box.Upper[d] - box.Lower[d];
  }
}

BoxedResult NewBoxed(const Box& box) {
  std::string error = CheckBox(box);
  if (!error.empty()) {
    return {std::nullopt, std::move(error)};
  }
  return {Grid(box), {}};
}

double Grid::Edge(int dim, std::int64_t k) const noexcept {
  const auto d = static_cast<std::size_t>(dim) % 4;
  const std::int64_t n = bins[d];
  k = std::clamp<std::int64_t>(k, 0, n);
  if (!box) {
    return static_cast<double>(k) / static_cast<double>(n);
  }
  return k == n ? box->Upper[d] : BoxEdge(box->Lower[d], width[d] / static_cast<double>(n), k);
}

inline std::int64_t Grid::boxBin(std::size_t d, double v) const noexcept {
  const double lo = box->Lower[d];
  const std::int64_t last = bins[d] - 1;
  if (!(v >= lo && v <= box->Upper[d])) [[unlikely]] {
    if (std::isnan(v) || box->Rule == Outside::kRefuse) {
      return -1;
    }
    return v < lo ? 0 : last;
  }
  // floor(Bins * (v - lo) / width), each step rounded, in this order: v - lo lies in
  // 0..width, so t lies in 0..Bins (CheckBox keeps Bins * width finite) and truncation is
  // the floor; -0 gives bin 0.
  const double t = static_cast<double>(bins[d]) * (v - lo) / width[d];
  return t < static_cast<double>(last) ? static_cast<std::int64_t>(t) : last;
}

bool Grid::inside(const CellKey& key) const noexcept {
  return static_cast<int>(0 <= key[0] && key[0] < bins[0]) &
         static_cast<int>(0 <= key[1] && key[1] < bins[1]) &
         static_cast<int>(0 <= key[2] && key[2] < bins[2]) &
         static_cast<int>(0 <= key[3] && key[3] < bins[3]);
}

Grid& Grid::operator=(const Grid& other) {
  // The entries' keys are const, so they cannot be assigned over: copy, then move in.
  if (this != &other) {
    Grid copy(other);
    *this = std::move(copy);
  }
  return *this;
}

std::size_t CellKeyHash::operator()(const CellKey& key) const noexcept {
  std::uint64_t h = 0;
  for (const std::int64_t k : key) {
    h = prng::SplitMix64Finalize(h ^ static_cast<std::uint64_t>(k));
  }
  return static_cast<std::size_t>(h);
}

inline std::int64_t Grid::dimBin(double v) const {
  const double t = v * static_cast<double>(size);
  // -2^63 is exact in a double; at or below it the integer conversion would be undefined.
  constexpr double kLowest = -0x1p63;
  if (!(t > kLowest)) [[unlikely]] {
    return std::isnan(t) ? size : std::numeric_limits<std::int64_t>::min();
  }
  // The cap as a double may round (sizes past 2^53), but any double below it converts to at
  // most size - 1, and t >= cap takes the integer cap itself. Selected without a branch:
  // uniform descriptors reach the last bin too often for a branch to be predicted.
  const auto cap = static_cast<double>(size - 1);
  const bool high = !(t < cap);
  const double below = high ? 0.0 : t;  // within (-2^63, cap): the conversion is defined
  // floor(below) without a library call (baseline x86-64 has no rounding instruction): the
  // conversion truncates toward zero, which for a negative non-integer is one too high.
  // Exact: a value of magnitude 2^52 or more is integral and converts back to itself.
  auto bin = static_cast<std::int64_t>(below);
  bin -= static_cast<std::int64_t>(static_cast<double>(bin) > below);
  return high ? size - 1 : bin;
}

#if defined(__SSE2__)
namespace {

// The four bins at once, two lanes a step, for sizes below 2^31 and products above -2^31
// (which rules out NaN): then every floor(t) fits an int32, which SSE2 converts in packed
// form (it has no packed conversion to int64). The same rule as dimBin: min(t, size - 1)
// (exact, and integral, as a double), truncated, one less where truncation rounded up.
// Returns false, leaving `out` alone, when a product lies outside that range.
[[gnu::always_inline]] inline bool PackedBins(const std::array<double, 4>& v, std::int64_t size,
                                              CellKey& out) {
  const __m128d scale = _mm_set1_pd(static_cast<double>(size));
  const __m128d cap = _mm_set1_pd(static_cast<double>(size - 1));
  const __m128d lowest = _mm_set1_pd(-0x1p31);
  __m128d t01 = _mm_mul_pd(_mm_loadu_pd(v.data()), scale);
  __m128d t23 = _mm_mul_pd(_mm_loadu_pd(v.data() + 2), scale);
  if (_mm_movemask_pd(_mm_and_pd(_mm_cmpgt_pd(t01, lowest), _mm_cmpgt_pd(t23, lowest))) != 3) {
    return false;
  }
  t01 = _mm_min_pd(t01, cap);  // t < cap ? t : cap, no NaN left
  t23 = _mm_min_pd(t23, cap);
  const __m128i i01 = _mm_cvttpd_epi32(t01);
  const __m128i i23 = _mm_cvttpd_epi32(t23);
  // All-ones (-1) in the lanes whose truncation lies above the product.
  const __m128 up = _mm_shuffle_ps(_mm_castpd_ps(_mm_cmpgt_pd(_mm_cvtepi32_pd(i01), t01)),
                                   _mm_castpd_ps(_mm_cmpgt_pd(_mm_cvtepi32_pd(i23), t23)),
                                   _MM_SHUFFLE(2, 0, 2, 0));
  const __m128i bins = _mm_add_epi32(_mm_unpacklo_epi64(i01, i23), _mm_castps_si128(up));
  // Sign-extended to int64 and stored as two 16-byte halves: the callers read the key back at
  // once, in 16-byte loads, and a load that spans several narrower stores cannot be forwarded
  // from them (it stalled until they reached the cache: half of a batch add's time).
  const __m128i sign = _mm_cmpgt_epi32(_mm_setzero_si128(), bins);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data()), _mm_unpacklo_epi32(bins, sign));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data() + 2), _mm_unpackhi_epi32(bins, sign));
  return true;
}

// A boxed grid's four bins at once, two lanes a step: boxBin's rule for every row whose
// values are numbers, lying in their ranges or (under kClip) clamped into them first, which
// gives the edge bins boxBin gives (Lower to bin 0; Upper, as Bins * width / width, to at
// least Bins - 1, capped). The same correctly rounded subtraction, product and quotient as
// boxBin, so the same bins. The counts are at most 2^20, so every bin fits an int32.
// Returns false, leaving `out` alone, for a row with a NaN, or under kRefuse with a value
// outside its range: boxBin refuses those.
[[gnu::always_inline]] inline bool PackedBoxBins(const std::array<double, 4>& v, const Box& box,
                                                 const std::array<double, 4>& width, CellKey& out) {
  const __m128d lo01 = _mm_loadu_pd(box.Lower.data());
  const __m128d lo23 = _mm_loadu_pd(box.Lower.data() + 2);
  const __m128d hi01 = _mm_loadu_pd(box.Upper.data());
  const __m128d hi23 = _mm_loadu_pd(box.Upper.data() + 2);
  __m128d v01 = _mm_loadu_pd(v.data());
  __m128d v23 = _mm_loadu_pd(v.data() + 2);
  if (box.Rule == Outside::kClip) {
    // Clamped without a branch on the values (descriptors leave their ranges too often for
    // one to be predicted); a NaN, which the clamp would hide, leaves to boxBin.
    const __m128d nan = _mm_or_pd(_mm_cmpunord_pd(v01, v01), _mm_cmpunord_pd(v23, v23));
    if (_mm_movemask_pd(nan) != 0) {
      return false;
    }
    v01 = _mm_min_pd(_mm_max_pd(v01, lo01), hi01);  // no NaN: the clamp is exact
    v23 = _mm_min_pd(_mm_max_pd(v23, lo23), hi23);
  } else {
    const __m128d in01 = _mm_and_pd(_mm_cmpge_pd(v01, lo01), _mm_cmple_pd(v01, hi01));
    const __m128d in23 = _mm_and_pd(_mm_cmpge_pd(v23, lo23), _mm_cmple_pd(v23, hi23));
    if (_mm_movemask_pd(_mm_and_pd(in01, in23)) != 3) {
      return false;  // NaN or outside: refused
    }
  }
  const __m128d n01 =
      _mm_set_pd(static_cast<double>(box.Bins[1]), static_cast<double>(box.Bins[0]));
  const __m128d n23 =
      _mm_set_pd(static_cast<double>(box.Bins[3]), static_cast<double>(box.Bins[2]));
  const __m128d one = _mm_set1_pd(1.0);
  __m128d t01 = _mm_div_pd(_mm_mul_pd(n01, _mm_sub_pd(v01, lo01)), _mm_loadu_pd(width.data()));
  __m128d t23 = _mm_div_pd(_mm_mul_pd(n23, _mm_sub_pd(v23, lo23)), _mm_loadu_pd(width.data() + 2));
  t01 = _mm_min_pd(t01, _mm_sub_pd(n01, one));  // t >= 0 (or -0): truncation is the floor
  t23 = _mm_min_pd(t23, _mm_sub_pd(n23, one));
  const __m128i bins = _mm_unpacklo_epi64(_mm_cvttpd_epi32(t01), _mm_cvttpd_epi32(t23));
  // Every bin is 0 or more: widened with zeros, stored as two 16-byte halves (see PackedBins:
  // four 8-byte stores read back in 16-byte loads stalled the batch's loop).
  const __m128i zero = _mm_setzero_si128();
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data()), _mm_unpacklo_epi32(bins, zero));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data() + 2), _mm_unpackhi_epi32(bins, zero));
  return true;
}

}  // namespace
#endif

// BehaviorToCell itself, inlined into the batch's loop (as an out-of-line call it was a
// quarter of a boxed batch's time).
[[gnu::always_inline]] inline CellKey Grid::cellOf(double aggression, double economy,
                                                   double exploration, double formation) const {
  if (box) {
    const std::array<double, 4> v{aggression, economy, exploration, formation};
    CellKey key;
#if defined(__SSE2__)
    if (PackedBoxBins(v, *box, width, key)) {
      return key;
    }
#endif
    for (std::size_t d = 0; d < 4; ++d) {
      const std::int64_t k = boxBin(d, v[d]);
      key[d] = k < 0 ? bins[d] : k;  // refused: one past the last bin
    }
    return key;
  }
#if defined(__SSE2__)
  CellKey key;
  if (size <= std::numeric_limits<std::int32_t>::max() &&
      PackedBins({aggression, economy, exploration, formation}, size, key)) {
    return key;
  }
#endif
  return {dimBin(aggression), dimBin(economy), dimBin(exploration), dimBin(formation)};
}

std::array<std::int64_t, 4> Grid::BehaviorToCell(double aggression, double economy,
                                                 double exploration, double formation) const {
  return cellOf(aggression, economy, exploration, formation);
}

Location Grid::Locate(double aggression, double economy, double exploration,
                      double formation) const {
  Location where{BehaviorToCell(aggression, economy, exploration, formation), -1, 0};
  if (box) {
    const std::array<double, 4> v{aggression, economy, exploration, formation};
    for (std::size_t d = 0; d < 4; ++d) {
      if (where.Key[d] == bins[d]) {
        where.Refused = static_cast<int>(d);
        where.Value = v[d];
        break;
      }
    }
  }
  return where;
}

std::string Grid::refusedRow(std::span<const double> behaviours) const {
  const std::size_t rows = behaviours.size() / 4;
  const bool clip = box->Rule == Outside::kClip;
  // Blocks of rows checked without a branch a value (clip refuses NaN only, refuse anything
  // outside the range, NaN included); only a block with a refused value is scanned for it.
  constexpr std::size_t kBlock = 64;
  std::size_t first = rows;
  for (std::size_t start = 0; start < rows && first == rows; start += kBlock) {
    const std::size_t stop = std::min(rows, start + kBlock);
    int bad = 0;
    for (std::size_t i = start; i < stop; ++i) {
      for (std::size_t d = 0; d < 4; ++d) {
        const double v = behaviours[4 * i + d];
        const int nan = static_cast<int>(std::isnan(v));
        const int out = static_cast<int>(v < box->Lower[d]) | static_cast<int>(v > box->Upper[d]);
        bad |= clip ? nan : (nan | out);
      }
    }
    first = bad != 0 ? start : rows;
  }
  for (std::size_t i = first; i < rows; ++i) {
    for (std::size_t d = 0; d < 4; ++d) {
      const double v = behaviours[4 * i + d];
      if (!(v >= box->Lower[d] && v <= box->Upper[d]) &&
          (std::isnan(v) || box->Rule == Outside::kRefuse)) {
        return text::Cat("behaviors: row ", i, ", dimension ", d, " (", kDescriptorNames[d],
                         "): ", RefusalText(*this, static_cast<int>(d), v));
      }
    }
  }
  return {};
}

std::string RefusalText(const Grid& grid, int dim, double value) {
  if (std::isnan(value)) {
    return "NaN is refused (no bin holds it)";
  }
  const auto d = static_cast<std::size_t>(dim) % 4;
  const double lo = grid.GetBox() ? grid.GetBox()->Lower[d] : 0.0;
  const double hi = grid.GetBox() ? grid.GetBox()->Upper[d] : 1.0;
  return text::Cat(value, " lies outside the range [", lo, ", ", hi, "], which this grid refuses");
}

void Grid::Undo(const Journal& journal) noexcept {
  programs.Valid = false;
  // Newest first, so that a niche replaced twice gets its first elite back.
  for (std::size_t k = journal.Replaced.size(); k > 0; --k) {
    const auto& [entry, elite] = journal.Replaced[k - 1];
    entries[entry].second = elite;
    index.SetFitness(entries[entry].first, elite.Fitness);
  }
  if (entries.size() > journal.Filled) {
    index.Truncate(journal.Filled, entries);
    while (entries.size() > journal.Filled) {
      entries.pop_back();  // the niches filled since the mark are the newest entries
    }
  }
}

// Appends `cell` under `key`, which `at` (the index's answer for it from `home`) shows
// absent. Throws std::bad_alloc, or std::length_error past 3 * 2^30 niches, with the grid
// unchanged.
void Grid::insert(const CellKey& key, const Home& home, Probe at, const Cell& cell) {
  const std::size_t n = entries.size();
  if (n >= kMaxNiches) {
    throw std::length_error("mapelites::Grid: more than 3 * 2^30 niches");
  }
  // Everything that may throw comes first, so that a failure leaves the grid as it was.
  if (n == entries.capacity()) {
    // Within a batch, a dense grid grows its entries once for the niches the batch may still
    // fill (at most its box's), not a fifth at a time: a fresh grid's first batch otherwise
    // copied its entries some 50 times over. The room never passes the box.
    std::size_t room = NextCapacity(n);
    if (const std::uint64_t cells = index.DenseCells(); batchRoom > 0 && n < cells) {
      room = std::max(room, static_cast<std::size_t>(
                                std::min<std::uint64_t>(cells, n + std::uint64_t{batchRoom})));
    }
    entries.reserve(room);
  }
  index.Reserve(key, home, at, entries);
  entries.emplace_back(key, cell);  // within the reserved capacity: cannot throw
  index.Set(home, at, static_cast<std::uint32_t>(n), cell.Fitness);
  programs.Valid = false;
}

namespace {

// The growth out of line, so that the batch loop around an offer keeps only the store.
[[gnu::noinline]] void RecordGrowing(Journal& journal, std::uint32_t entry, const Cell& elite) {
  journal.Replaced.emplace_back(entry, elite);
}

[[gnu::always_inline]] inline void Record(Journal& journal, std::uint32_t entry,
                                          const Cell& elite) {
  if (journal.Replaced.size() == journal.Replaced.capacity()) [[unlikely]] {
    RecordGrowing(journal, entry, elite);
  } else {
    journal.Replaced.emplace_back(entry, elite);
  }
}

}  // namespace

// What the offer did, and in `met` the elite before it (the zero cell for an empty niche;
// without kWholeMet only met.Fitness is set when the niche was filled); TryPlace, Offer and
// Add share it. The index mirrors each elite's fitness: every change of an elite goes
// through here, Merge or Undo, which tell the index and drop the program lookup.
// With a journal, a replacement is recorded there first.
template <bool kWholeMet>
[[gnu::always_inline]] inline PlaceStatus Grid::place(const CellKey& key, const Home& home,
                                                      const Cell& candidate, Cell& met,
                                                      Journal* journal) {
  const Probe at = index.Find(key, home, entries);
  if (at.entry == kAbsent) [[unlikely]] {
    insert(key, home, at, candidate);
    met = Cell{};
    return PlaceStatus::kNewNiche;
  }
  if (rules.Rule != Rule::kFitness) [[unlikely]] {
    // The other rules weigh the elite's evidence, which only its entry holds.
    const Cell& current = entries[at.entry].second;
    met = current;
    if (const PlaceStatus verdict = weigh(candidate, current); verdict != PlaceStatus::kImproved) {
      return verdict;
    }
  } else {
    // The index knows the elite's fitness: an offer that does not win, whose caller wants no
    // more of the elite than that, reads nothing of the entry.
    if constexpr (kWholeMet) {
      met = entries[at.entry].second;
    } else {
      met.Fitness = at.fitness;
    }
    if (!(candidate.Fitness > at.fitness)) {
      return PlaceStatus::kNotPlaced;
    }
  }
  Cell& elite = entries[at.entry].second;
  if (journal != nullptr) {
    Record(*journal, at.entry, elite);  // may throw: nothing changed yet
  }
  elite = candidate;
  index.SetFitness(at, candidate.Fitness);
  programs.Valid = false;
  return PlaceStatus::kImproved;
}

std::pair<Placement, bool> Grid::TryPlace(std::int64_t id, double fitness, double aggression,
                                          double economy, double exploration, double formation) {
  const CellKey key = cellOf(aggression, economy, exploration, formation);
  if (box && !inside(key)) {
    return {Placement{key[0], key[1], key[2], key[3]}, false};  // a refused descriptor
  }
  Cell met;
  const PlaceStatus status =
      place<false>(key, index.HomeOf(key),
                   Cell{.ProgramID = id, .Fitness = fitness, .Occupied = true}, met, nullptr);
  return {Placement{key[0], key[1], key[2], key[3]}, Taken(status)};
}

OfferResult Grid::Offer(std::int64_t id, double fitness, double aggression, double economy,
                        double exploration, double formation) {
  const CellKey key = BehaviorToCell(aggression, economy, exploration, formation);
  OfferResult result;
  result.Placement = Placement{key[0], key[1], key[2], key[3]};
  if (box && !inside(key)) {
    return result;  // a refused descriptor: not offered, nothing met
  }
  result.Status =
      place<true>(key, index.HomeOf(key),
                  Cell{.ProgramID = id, .Fitness = fitness, .Occupied = true}, result.Met, nullptr);
  return result;
}

OfferResult Grid::Offer(std::int64_t id, double fitness, double aggression, double economy,
                        double exploration, double formation, Journal& journal) {
  const CellKey key = BehaviorToCell(aggression, economy, exploration, formation);
  OfferResult result;
  result.Placement = Placement{key[0], key[1], key[2], key[3]};
  if (box && !inside(key)) {
    return result;
  }
  result.Status = place<true>(key, index.HomeOf(key),
                              Cell{.ProgramID = id, .Fitness = fitness, .Occupied = true},
                              result.Met, &journal);
  return result;
}

namespace {

// The cell of a candidate and its evidence (checked): the quiet NaN for an unknown variance,
// so that equal evidence has equal bits.
Cell CandidateCell(std::int64_t id, double fitness, std::int64_t count, double variance) {
  return Cell{
      .ProgramID = id,
      .Fitness = fitness,
      .Occupied = true,
      .Count = count,
      .Variance = std::isnan(variance) ? std::numeric_limits<double>::quiet_NaN() : variance};
}

}  // namespace

OfferResult Grid::Offer(std::int64_t id, double fitness, const Evidence& evidence,
                        double aggression, double economy, double exploration, double formation,
                        Journal* journal) {
  const CellKey key = BehaviorToCell(aggression, economy, exploration, formation);
  OfferResult result;
  result.Placement = Placement{key[0], key[1], key[2], key[3]};
  if (box && !inside(key)) {
    return result;
  }
  result.Status = place<true>(key, index.HomeOf(key),
                              CandidateCell(id, fitness, evidence.Count, evidence.Variance),
                              result.Met, journal);
  return result;
}

std::pair<OfferResult, std::string> Grid::TryPlace(std::int64_t id, double fitness,
                                                   const Evidence& evidence, double aggression,
                                                   double economy, double exploration,
                                                   double formation) {
  std::string error = CheckEvidence(evidence, 0);
  if (!error.empty()) {
    return {OfferResult{}, std::move(error)};
  }
  return {Offer(id, fitness, evidence, aggression, economy, exploration, formation, nullptr), {}};
}

AddResult Grid::Add(std::span<const std::int64_t> programIDs, std::span<const double> fitness,
                    std::span<const double> behaviours) {
  AddResult result;
  const std::size_t n = programIDs.size();
  std::vector<std::int8_t> status(n);
  result.Value.resize(n);
  BatchOutcome outcome = AddInto(programIDs, fitness, behaviours, status, result.Value);
  if (outcome.End != BatchEnd::kDone) {
    result.Error = std::move(outcome.Error);
    result.Value.clear();
    return result;
  }
  result.Status.resize(n);
  std::transform(status.begin(), status.end(), result.Status.begin(),
                 [](std::int8_t s) { return static_cast<PlaceStatus>(s); });
  return result;
}

std::string Grid::batchShape(std::size_t ids, std::size_t fitness, std::size_t behaviours,
                             std::size_t outputs, const char* outputName) {
  if (fitness != ids) {
    return text::Cat("fitness: ", fitness, " values for ", ids, " program_ids, want one each");
  }
  if (behaviours % 4 != 0 || behaviours / 4 != ids) {
    return text::Cat("behaviors: ", behaviours, " values for ", ids,
                     " program_ids, want 4 each (a row of aggression, economy, exploration, "
                     "formation per candidate)");
  }
  if (outputs != ids) {
    return text::Cat(outputName, ": ", outputs, " entries for ", ids, " program_ids");
  }
  return {};
}

// Offers the candidates of a checked batch in order, recording in a journal, asking
// `stop` every kStopChunk candidates; `sink(i, status, met)` gets each offer's outcome.
template <class Sink>
BatchOutcome Grid::offerAll(std::span<const std::int64_t> programIDs,
                            std::span<const double> fitness, std::span<const double> behaviours,
                            std::span<const std::int64_t> counts, std::span<const double> variances,
                            const StopFn& stop, Sink sink) {
  const std::size_t n = programIDs.size();
  Journal journal = Mark();
  // The journal's storage is the grid's own, kept from batch to batch (empty between them):
  // a batch's replacements then grow no vector and fault in no new pages once the grid has
  // run a batch as large (a fresh vector per call was a cold cost of every call).
  journal.Replaced.swap(spareJournal);
  batchRoom = std::min(n, kBatchRoom);
  struct GiveBack {
    Journal& journal;
    std::vector<std::pair<std::uint32_t, Cell>>& spare;
    std::size_t& room;
    ~GiveBack() {
      journal.Replaced.clear();
      if (journal.Replaced.capacity() <= kSpareJournal) {
        journal.Replaced.swap(spare);
      }
      room = 0;
    }
  } giveBack{journal, spareJournal, batchRoom};
  // Software pipelining: the keys of the next kAhead candidates are computed early and their
  // home slots prefetched; half way there, the entry a home slot names is prefetched too. The
  // prefetches only warm the caches: each candidate is still placed in order, against the
  // index as it stands, exactly as TryPlace would.
  constexpr std::size_t kAhead = 16;
  std::array<CellKey, kAhead> keys{};
  std::array<Home, kAhead> homes{};
  const auto stage = [&](std::size_t j) __attribute__((always_inline)) {
    const double* row = behaviours.data() + 4 * j;
    const CellKey key = cellOf(row[0], row[1], row[2], row[3]);
    keys[j % kAhead] = key;
    homes[j % kAhead] = index.HomeOf(key);
    index.Prefetch(homes[j % kAhead]);
  };
  for (std::size_t j = 0; j < std::min(n, kAhead); ++j) {
    stage(j);
  }
  try {
    for (std::size_t i = 0; i < n; ++i) {
      if (i % kStopChunk == 0 && stop && stop()) {
        Undo(journal);
        return {BatchEnd::kStopped, {}};
      }
      const CellKey key = keys[i % kAhead];
      const Home home = homes[i % kAhead];
      if (i + kAhead < n) {
        stage(i + kAhead);
      }
      if (i + kAhead / 2 < n) {
        index.PrefetchEntry(homes[(i + kAhead / 2) % kAhead], entries);
      }
      Cell met;
      const std::int64_t count = counts.empty() ? 1 : counts[i];
      const double variance =
          variances.empty() ? std::numeric_limits<double>::quiet_NaN() : variances[i];
      const PlaceStatus placed = place<false>(
          key, home, CandidateCell(programIDs[i], fitness[i], count, variance), met, &journal);
      sink(i, placed, met);
    }
  } catch (...) {
    Undo(journal);  // a failed allocation: the batch leaves no trace
    throw;
  }
  return {};
}

BatchOutcome Grid::AddInto(std::span<const std::int64_t> programIDs,
                           std::span<const double> fitness, std::span<const double> behaviours,
                           std::span<std::int8_t> status, std::span<double> value,
                           const StopFn& stop) {
  return AddInto(programIDs, fitness, behaviours, {}, {}, status, value, {}, stop);
}

BatchOutcome Grid::AddInto(std::span<const std::int64_t> programIDs,
                           std::span<const double> fitness, std::span<const double> behaviours,
                           std::span<const std::int64_t> counts, std::span<const double> variances,
                           std::span<std::int8_t> status, std::span<double> value,
                           std::span<std::int64_t> needed, const StopFn& stop) {
  const std::size_t n = programIDs.size();
  const bool withEvidence = !counts.empty() || !variances.empty() || !needed.empty();
  std::string error = batchShape(n, fitness.size(), behaviours.size(), status.size(), "status");
  if (error.empty() && value.size() != n) {
    error = text::Cat("value: ", value.size(), " entries for ", n, " program_ids");
  }
  if (error.empty() && withEvidence) {
    error = evidenceShape(n, counts, variances, needed.size());
  }
  for (std::size_t i = 0; i < n && error.empty(); ++i) {
    if (std::isnan(fitness[i])) {
      error = text::Cat("fitness: row ", i,
                        " is NaN, which is refused (a NaN elite would hold its niche for ever)");
    }
  }
  if (error.empty() && box) {
    error = refusedRow(behaviours);
  }
  if (!error.empty()) {
    return {BatchEnd::kRefused, std::move(error)};
  }
  // The spans by value: a store through the int8 array may alias any memory the compiler
  // cannot see, which would make it reload spans held by reference after every candidate.
  if (!withEvidence) {
    return offerAll(programIDs, fitness, behaviours, {}, {}, stop,
                    [status, value, fitness](std::size_t i, PlaceStatus placed, const Cell& met) {
                      status[i] = static_cast<std::int8_t>(placed);
                      value[i] =
                          placed == PlaceStatus::kNewNiche ? fitness[i] : fitness[i] - met.Fitness;
                    });
  }
  return offerAll(
      programIDs, fitness, behaviours, counts, variances, stop,
      [status, value, fitness, needed, counts](std::size_t i, PlaceStatus placed, const Cell& met) {
        status[i] = static_cast<std::int8_t>(placed);
        value[i] = placed == PlaceStatus::kNewNiche ? fitness[i] : fitness[i] - met.Fitness;
        needed[i] = placed == PlaceStatus::kNeedsEvaluations
                        ? Needed(met, counts.empty() ? 1 : counts[i])
                        : 0;
      });
}

BatchOutcome Grid::TryPlaceMany(std::span<const std::int64_t> programIDs,
                                std::span<const double> fitness, std::span<const double> behaviours,
                                std::span<bool> placed, const StopFn& stop) {
  std::string error =
      batchShape(programIDs.size(), fitness.size(), behaviours.size(), placed.size(), "placed");
  if (error.empty() && box) {
    error = refusedRow(behaviours);
  }
  if (!error.empty()) {
    return {BatchEnd::kRefused, std::move(error)};
  }
  return offerAll(
      programIDs, fitness, behaviours, {}, {}, stop,
      [placed](std::size_t i, PlaceStatus status, const Cell&) { placed[i] = Taken(status); });
}

Cell Grid::Get(std::int64_t x, std::int64_t y, std::int64_t z, std::int64_t w) const {
  const CellKey key{x, y, z, w};
  const Probe at = index.Find(key, index.HomeOf(key), entries);
  return at.entry == kAbsent ? Cell{} : entries[at.entry].second;
}

CellsResult Grid::GetMany(std::span<const double> behaviours) const {
  CellsResult result;
  if (behaviours.size() % 4 != 0) {
    result.Error = text::Cat("behaviors: ", behaviours.size(),
                             " values, not a whole number of rows of 4 (aggression, economy, "
                             "exploration, formation)");
    return result;
  }
  result.Cells.resize(behaviours.size() / 4);
  for (std::size_t i = 0; i < result.Cells.size(); ++i) {
    const double* row = behaviours.data() + 4 * i;
    const auto [x, y, z, w] = BehaviorToCell(row[0], row[1], row[2], row[3]);
    result.Cells[i] = Get(x, y, z, w);
  }
  return result;
}

void Grid::buildIndex() {
  if (entries.size() > kMaxNiches) {
    throw std::length_error("mapelites::Grid: more than 3 * 2^30 niches");
  }
  index.Build(entries);
  programs.Valid = false;
}

}  // namespace mapelites
