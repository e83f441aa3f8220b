// The niche grid: a MAP-Elites archive over four behaviour descriptors (aggression, economy,
// exploration, formation). Each descriptor is cut into equal bins; the grid keeps, for every
// cell reached so far, the single fittest program seen there (its elite).
//
// Two kinds of grid share the type. New(size) makes an unboxed grid: `size` bins of width
// 1/size per descriptor, with no lower cap, so descriptors below 0 reach negative niches
// ("outside" niches, which the statistics report apart). NewBoxed(box) makes a boxed grid:
// its own bin count and closed range per descriptor, and a rule for values outside the range
// (clip to the edge bins, or refuse the candidate); a boxed grid only ever holds niches inside
// its box.
//
// Grids travel and merge: Merge folds one grid's elites into another's (an island model
// keeps a grid per worker and merges them), and Serialize / Parse give a grid a stable,
// versioned byte form that equal grids share.
//
// Thread safety: none inside. A grid must not be used from two threads at once while one of
// them may call TryPlace.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mapelites/fields.hpp"
#include "mapelites/niche_index.hpp"
#include "prng/generator.hpp"

namespace mapelites {

namespace detail {
struct StorageAccess;
}  // namespace detail

// The number of behaviour dimensions.
inline constexpr std::int64_t NumDims = 4;

// One niche's elite and the evidence behind it. The zero cell {} stands for an empty niche;
// every stored cell has Occupied set. Its stored fields are listed once, in FieldsOf<Cell>.
//
// Evidence: Fitness is the mean of Count evaluations (1 or more), and Variance their sample
// variance, NaN when Count is 1 or the caller gave none. A cell that never saw a count holds
// Count 1 and the quiet NaN, and the grid then behaves, and serializes, exactly as a grid
// without evidence.
struct Cell {
  std::int64_t ProgramID = 0;
  double Fitness = 0;
  bool Occupied = false;
  std::int64_t Count = 1;
  double Variance = std::numeric_limits<double>::quiet_NaN();
};

template <>
struct FieldsOf<Cell> {
  static constexpr std::tuple kList{
      Field<Cell, std::int64_t>{"program_id", &Cell::ProgramID, Stored::kCell},
      Field<Cell, double>{"fitness", &Cell::Fitness, Stored::kCell},
      Field<Cell, std::int64_t>{"count", &Cell::Count, Stored::kEvidence, true, 1},
      Field<Cell, double>{"variance", &Cell::Variance, Stored::kEvidence, true,
                          std::numeric_limits<double>::quiet_NaN()},
  };
};

// The same elite: Occupied and every field alike (SameFields: a NaN fitness equals a NaN of
// the same bits, -0 differs from +0), the equality that grids compare their cells by.
inline bool operator==(const Cell& a, const Cell& b) noexcept {
  return a.Occupied == b.Occupied && SameFields(a, b);
}

// A cell's coordinates for aggression, economy, exploration and formation.
struct Placement {
  std::int64_t X = 0;
  std::int64_t Y = 0;
  std::int64_t Z = 0;
  std::int64_t W = 0;

  friend bool operator==(const Placement&, const Placement&) = default;
};

template <>
struct FieldsOf<Placement> {
  static constexpr std::tuple kList{
      Field<Placement, std::int64_t>{"x", &Placement::X},
      Field<Placement, std::int64_t>{"y", &Placement::Y},
      Field<Placement, std::int64_t>{"z", &Placement::Z},
      Field<Placement, std::int64_t>{"w", &Placement::W},
  };
};

// A cell's key: its bins for aggression, economy, exploration and formation.
using CellKey = std::array<std::int64_t, 4>;

// A hash of a cell key for a caller's own maps (or a benchmark's): splitmix64's finaliser
// folded over the four bins, so that neighbouring cells spread over the whole word. The grid
// itself probes its table with a cheaper mix of its own. Pinned: its values never change.
// Never throws.
struct CellKeyHash {
  std::size_t operator()(const CellKey& key) const noexcept;
};

class Grid;
struct ParseResult;
struct BoxedResult;

// What a boxed grid does with a descriptor outside its range [Lower, Upper].
enum class Outside : std::uint8_t {
  kClip = 0,    // takes the nearest edge bin: below Lower bin 0, above Upper the last bin
  kRefuse = 1,  // refuses the candidate (TryPlace places nothing, Add refuses the batch)
};

// A boxed grid's bins and ranges: dimension d (0 aggression, 1 economy, 2 exploration,
// 3 formation) has Bins[d] bins over the closed range [Lower[d], Upper[d]], and Rule says what
// happens to a value outside it. A NaN descriptor is refused under either rule. Valid (see
// CheckBox) when every count is 1..kMaxBoxBins and every range finite with Lower < Upper and a
// width Upper - Lower that, times its count, is a finite double (docs/grid.md states the rule).
struct Box {
  std::array<std::int64_t, 4> Bins{};
  std::array<double, 4> Lower{};
  std::array<double, 4> Upper{};
  Outside Rule = Outside::kClip;

  // The same bins, the same range bits (-0 differs from +0) and the same rule.
  friend bool operator==(const Box& a, const Box& b) noexcept {
    for (std::size_t d = 0; d < 4; ++d) {
      if (a.Bins[d] != b.Bins[d] ||
          std::bit_cast<std::uint64_t>(a.Lower[d]) != std::bit_cast<std::uint64_t>(b.Lower[d]) ||
          std::bit_cast<std::uint64_t>(a.Upper[d]) != std::bit_cast<std::uint64_t>(b.Upper[d])) {
        return false;
      }
    }
    return a.Rule == b.Rule;
  }
};

// The most bins a boxed grid has in one dimension (2^20), far past any archive's.
inline constexpr std::int64_t kMaxBoxBins = std::int64_t{1} << 20;

// Why `box` cannot make a grid, naming the dimension and the field ("" when it can): a count
// outside 1..kMaxBoxBins, a bound that is not finite, Lower >= Upper, a range whose width
// (Upper - Lower), or its width times its bin count, overflows a double, or an unknown rule.
// Constant time.
[[nodiscard]] std::string CheckBox(const Box& box);

// A new empty boxed grid of `box`, or the reason CheckBox gives (then no grid).
[[nodiscard]] BoxedResult NewBoxed(const Box& box);

// The descriptor names by dimension: "aggression", "economy", "exploration", "formation".
inline constexpr std::array<std::string_view, 4> kDescriptorNames = {"aggression", "economy",
                                                                     "exploration", "formation"};

// How a grid weighs a challenger against a niche's elite (docs/grid.md, "Rules that weigh
// the evidence", has the table of statuses and values).
enum class Rule : std::uint8_t {
  kFitness = 0,     // the higher mean wins, whatever the counts: the grid's original rule
  kAdaptive = 1,    // a better mean with fewer evaluations than the elite's needs more first
  kConfidence = 2,  // the higher lower confidence bound wins (see LowerBound)
};

// A grid's rule and, for Rule::kConfidence, the two-sided confidence of its bounds, in (0, 1).
// Valid (CheckRule) for a known rule and a confidence in (0, 1). The default is today's grid.
struct RuleOptions {
  mapelites::Rule Rule = Rule::kFitness;
  double Confidence = 0.95;

  // The same rule and the same confidence bits.
  friend bool operator==(const RuleOptions& a, const RuleOptions& b) noexcept {
    return a.Rule == b.Rule &&
           std::bit_cast<std::uint64_t>(a.Confidence) == std::bit_cast<std::uint64_t>(b.Confidence);
  }
};

// Why `options` cannot make a grid ("" when they can): an unknown rule, or a confidence that
// is not in (0, 1).
[[nodiscard]] std::string CheckRule(const RuleOptions& options);

// The rule's name: "fitness", "adaptive" or "confidence" (Python's `rule`), "" for none.
[[nodiscard]] std::string_view RuleName(Rule rule) noexcept;

// The evidence of one offer: the mean is the fitness offered; `Count` evaluations (1 or more)
// stand behind it, with sample variance `Variance` (NaN: none given, or Count 1).
struct Evidence {
  std::int64_t Count = 1;
  double Variance = std::numeric_limits<double>::quiet_NaN();
};

// Why evidence row `row` is refused ("" when it is fine): a count below 1, a variance that is
// negative or infinite.
[[nodiscard]] std::string CheckEvidence(const Evidence& evidence, std::size_t row);

// The lower confidence bound Rule::kConfidence compares, at two-sided confidence `z` (the
// normal quantile of the interval): with a variance, the normal bound
// mean - z * sqrt(variance / count); without one, for a mean in [0, 1] (a rate of games) the
// Wilson score bound of the mean on `count` evaluations (the arena's interval); otherwise -inf
// (no spread known, no confidence). NaN for a NaN mean.
[[nodiscard]] double LowerBound(double mean, std::int64_t count, double variance, double z);

// The normal quantile z with P(|N(0, 1)| <= z) = confidence, for confidence in (0, 1):
// 1.959963984540054 for 0.95. By bisection on std::erfc: the same double on every build.
[[nodiscard]] double ZOfConfidence(double confidence);

// Where four descriptors fall (Grid::Locate): their cell, or the first dimension the grid
// refuses.
struct Location {
  CellKey Key{};     // as BehaviorToCell gives it
  int Refused = -1;  // -1, or the first dimension (0..3) whose value is refused
  double Value = 0;  // the refused value (when Refused >= 0)
};

// A read-only view of a grid's filled niches, in the order their niches were first filled
// (a parsed grid: ascending niche order): each element binds as `const auto& [key, cell]`,
// with `key` the niche's four bins (aggression, economy, exploration, formation) and `cell`
// its elite. The elements lie in one contiguous array of the grid's own, so a pass walks
// memory in order; the view copies nothing.
//
// Invalidation: the view, its iterators and references to its elements stay valid until the
// grid fills a niche that was empty (TryPlace, Add or Merge placing into a new niche), is
// assigned to, moved from or destroyed. Replacing the elite of a filled niche rewrites its
// cell in place: references stay valid and read the new elite. A refused offer, and every
// const operation, change nothing.
class EliteRange {
 public:
  using value_type = std::pair<const CellKey, Cell>;
  using const_iterator = std::vector<value_type>::const_iterator;
  using iterator = const_iterator;

  [[nodiscard]] const_iterator begin() const noexcept { return first; }
  [[nodiscard]] const_iterator end() const noexcept { return last; }

 private:
  friend class Grid;
  EliteRange(const_iterator first, const_iterator last) noexcept : first(first), last(last) {}

  const_iterator first;
  const_iterator last;
};

// A new empty grid with `size` bins per dimension, owned by the caller. A `size` below 1 is
// taken as 1 (every descriptor then falls in bin 0 or below). Touches no cell, allocates
// nothing.
[[nodiscard]] Grid New(std::int64_t size);

// New(size) and NewBoxed(box) under the rule of `options`; no grid (and CheckRule's or
// CheckBox's reason) for options or a box they refuse.
[[nodiscard]] BoxedResult New(std::int64_t size, const RuleOptions& options);
[[nodiscard]] BoxedResult NewBoxed(const Box& box, const RuleOptions& options);

// What Grid::Merge did: merged, or refused because the grids' sizes differ (two unboxed
// grids) or their boxes do (a boxed grid and any other of other bins or ranges, an unboxed
// grid included), or their rules do (RuleOptions, confidence included).
enum class MergeStatus { kMerged, kSizeMismatch, kBoxMismatch, kRuleMismatch };

// What one offer did to the grid. The values are those of Python's `Grid.add` status array.
enum class PlaceStatus : std::int8_t {
  kNotPlaced = 0,         // the niche's elite stayed (a tie, a lower or NaN fitness, a NaN elite)
  kImproved = 1,          // the candidate replaced the niche's elite
  kNewNiche = 2,          // the candidate filled an empty niche
  kNeedsEvaluations = 3,  // Rule::kAdaptive: a better mean on fewer evaluations, not placed
};

// What Grid::Add did, one entry per candidate in input order (both empty when refused).
struct AddResult {
  std::vector<PlaceStatus> Status;
  // kNewNiche: the candidate's fitness; kImproved and kNotPlaced: its fitness minus the
  // fitness of the niche's elite before it (so NaN where either is NaN).
  std::vector<double> Value;
  // kNeedsEvaluations: how many more evaluations of the candidate the rule wants (the
  // elite's count minus its own); 0 for every other status.
  std::vector<std::int64_t> Needed;
  // Empty when the batch ran; otherwise what is wrong with which argument, and nothing was
  // placed.
  std::string Error;
};

// What one offer to the grid met and did (Grid::Offer).
struct OfferResult {
  mapelites::Placement Placement;  // the candidate's cell
  Cell Met;  // the niche's elite before the offer; the zero cell when the niche was empty
  PlaceStatus Status = PlaceStatus::kNotPlaced;
};

// How a batch call ended (Grid::AddInto, Grid::TryPlaceMany, Grid::SampleElites with a stop
// callback, the gate's batch).
enum class BatchEnd : std::uint8_t {
  kDone,     // every candidate was offered (every draw made)
  kRefused,  // an argument was refused before anything changed; the error says which
  kStopped,  // the stop callback asked to stop: the call undid what it had done
};

// What a batch call that writes into the caller's arrays did.
struct BatchOutcome {
  BatchEnd End = BatchEnd::kDone;
  std::string Error;  // kRefused: what is wrong with which argument; otherwise empty
};

// A long call's stop callback: asked before every kStopChunk candidates (or draws), from
// the calling thread; once it answers true the call undoes its work and ends kStopped. An
// empty function never stops.
using StopFn = std::function<bool()>;
inline constexpr std::size_t kStopChunk = 4096;

// The record of a run of offers that Grid::Undo takes back: made by Grid::Mark, filled by
// the offers that are given it. Owned by the caller and tied to the grid that made it:
// between Mark and Undo, every change to that grid must go through an offer that records
// in this journal. Holds one entry per replaced elite (48 bytes each); filled niches cost
// nothing, being the grid's newest ones.
struct Journal {
  std::size_t Filled = 0;                                // niches filled at the mark
  std::vector<std::pair<std::uint32_t, Cell>> Replaced;  // entry, elite it held; in order
};

// The cells of a batch of behaviour rows (Grid::GetMany), or the reason there are none.
struct CellsResult {
  std::vector<Cell> Cells;  // the elite of each row's niche, the zero cell where it is empty
  std::string Error;        // empty unless the behaviours were refused (then no cells)
};

// How Grid::Reevaluated reduces an elite's fresh evaluations to its fitness.
enum class Reduce : std::uint8_t { kMean, kMedian };

// The evaluation Grid::Reevaluated calls: one fitness in fitness[i] for program ids[i].
using EvaluateFn =
    std::function<void(std::span<const std::int64_t> ids, std::span<double> fitness)>;

// What Grid::Reevaluate did, one entry per program ID (all empty when refused).
struct ReevaluateResult {
  std::vector<std::uint8_t> Found;  // 1 when the program is an elite of some niche
  std::vector<double> Fitness;      // its mean after this row's evidence (NaN when not found)
  std::vector<std::int64_t> Count;  // its count after this row's evidence (0 when not found)
  std::string Error;                // why the call was refused (then nothing changed)
};

// Drawn elites (Grid::SampleElites), or the reason there are none.
struct SampleResult {
  std::vector<std::pair<CellKey, Cell>> Elites;  // one per draw, in draw order
  std::string Error;  // empty unless the call was refused (then the generator is untouched)
  BatchEnd End = BatchEnd::kDone;  // kRefused with Error; kStopped: no elites, rng untouched
};

// A grid's progress figures (Grid::Stats). Every figure but the last two is taken over the
// same niches, the grid's elites: filled niches inside the box (each bin d in 0..Bins()[d]-1)
// whose fitness is a number. BestElite, SampleElites and the heat map use the same set.
struct ArchiveStats {
  std::int64_t NumElites = 0;  // the elites
  // NumElites over the number of niches in the box, the product of the four bin counts (a
  // double, computed as (b0*b1)*(b2*b3) with the counts as doubles; finite for every grid).
  double Coverage = 0;
  // The sum, over the elites, of (fitness - qdOffset), each difference rounded to a double and
  // the sum rounded once (what Python's math.fsum gives for those differences; NaN where
  // infinities of both signs meet, an infinity where the exact sum passes the double range).
  // 0 when there is no elite.
  double QDScore = 0;
  double NormQDScore = 0;  // QDScore over the number of niches in the box (as in Coverage)
  // Over the elites: the largest fitness (+0 over -0), and the exactly rounded sum of their
  // fitness over their count. NaN when there is no elite.
  double ObjMax = 0;
  double ObjMean = 0;
  // Filled niches outside the box (a negative bin, or NaN's bin one past the last), which
  // only an unboxed grid holds, whatever their fitness.
  std::int64_t NumOutside = 0;
  // Filled niches inside the box whose elite's fitness is NaN (which only TryPlace, Merge and
  // Parse can give). NumElites + NumOutside + NumNaN == Count().
  std::int64_t NumNaN = 0;
};

template <>
struct FieldsOf<ArchiveStats> {
  using S = ArchiveStats;
  static constexpr std::tuple kList{
      Field<S, std::int64_t>{"num_elites", &S::NumElites},
      Field<S, double>{"coverage", &S::Coverage},
      Field<S, double>{"qd_score", &S::QDScore},
      Field<S, double>{"norm_qd_score", &S::NormQDScore},
      Field<S, double>{"obj_max", &S::ObjMax},
      Field<S, double>{"obj_mean", &S::ObjMean},
      Field<S, std::int64_t>{"num_outside", &S::NumOutside},
      Field<S, std::int64_t>{"num_nan", &S::NumNaN},
  };
};

class Grid {
 public:
  Grid(const Grid& other) = default;
  Grid(Grid&& other) noexcept = default;
  // Copies `other`'s niches (in their order), size and box; the old ranges of Elites() end.
  Grid& operator=(const Grid& other);
  Grid& operator=(Grid&& other) noexcept = default;
  ~Grid() = default;

  // The cell of four descriptors: each one's bin, in argument order. A value v falls in bin
  // floor(v * size), capped at size - 1, with no lower cap: a value from 1 up (+inf included)
  // is in bin size - 1, a value below 0 in a negative bin, and a value so far below 0 that
  // the bin would lie below the smallest 64-bit integer (-inf included) in bin INT64_MIN.
  // A NaN descriptor falls in bin `size`, one past the last, which no number reaches, so a
  // NaN never lands in or evicts the elite of an ordinary niche.
  //
  // A boxed grid: a value v of dimension d in [Lower, Upper] falls in bin
  // floor(Bins * (v - Lower) / (Upper - Lower)), each operation rounded in that order, capped
  // at Bins - 1, with no tolerance (pyribs' rule with epsilon 0; over [0, 1] exactly New(n)'s).
  // Under Outside::kClip a value below Lower is in bin 0 and one above Upper in the last; a
  // value the grid refuses (NaN, and under kRefuse any value outside the range) gives bin
  // Bins[d], one past the last, a niche a boxed grid never stores. docs/grid.md ("Two kinds
  // of grid") has the table and why.
  //
  // Does not change the grid; touches no cell. The floor is taken by a truncating
  // conversion and a correction, not a library call: the same integers for every double.
  [[nodiscard]] std::array<std::int64_t, 4> BehaviorToCell(double aggression, double economy,
                                                           double exploration,
                                                           double formation) const;

  // Offers program `id` with `fitness` to the cell of the four descriptors. It takes the
  // cell when the cell is empty or `fitness` is strictly greater than the elite's (a tie, a
  // NaN fitness against an elite, and any fitness against a NaN elite all leave the elite).
  // Returns the cell and whether the program was placed. One probe of the niche table, and
  // when it fills a new niche one append (amortised constant; see EliteRange for what that
  // invalidates). Throws std::bad_alloc, or std::length_error past 3 * 2^30 niches, with the
  // grid unchanged.
  //
  // This is the niche rule for direct callers, NaN included: a NaN fitness fills an empty
  // niche (and then holds it for ever, as nothing is greater than NaN). The batch calls (Add,
  // and the gate) refuse a NaN fitness instead. On a boxed grid, a candidate whose
  // descriptors the grid refuses (see Locate) is not placed: the result is BehaviorToCell's
  // cell, outside the box, and false, with the grid unchanged.
  std::pair<Placement, bool> TryPlace(std::int64_t id, double fitness, double aggression,
                                      double economy, double exploration, double formation);
  // TryPlace of a candidate whose fitness is the mean of `evidence` (placed means kImproved or
  // kNewNiche under the grid's rule), or nothing with CheckEvidence's reason and the grid
  // unchanged.
  [[nodiscard]] std::pair<OfferResult, std::string> TryPlace(std::int64_t id, double fitness,
                                                             const Evidence& evidence,
                                                             double aggression, double economy,
                                                             double exploration, double formation);

  // TryPlace that also returns the elite the candidate met: the cell, a copy of the niche's
  // elite as it was before this offer (the zero cell when the niche was empty), and what the
  // offer did (kNewNiche, kImproved or kNotPlaced). The same single probe as TryPlace, where
  // BehaviorToCell, Get and TryPlace in turn would find the niche twice. On a boxed grid a
  // candidate whose descriptors the grid refuses is not offered, as TryPlace: kNotPlaced,
  // the zero cell as met, the grid unchanged. Throws as TryPlace.
  [[nodiscard]] OfferResult Offer(std::int64_t id, double fitness, double aggression,
                                  double economy, double exploration, double formation);
  // Offer that records in `journal` (see Mark) what it changes, so that Undo can take it
  // back. Throws as Offer (a full journal included), with the grid and the journal as they
  // were.
  [[nodiscard]] OfferResult Offer(std::int64_t id, double fitness, double aggression,
                                  double economy, double exploration, double formation,
                                  Journal& journal);

  // Offer of a candidate with its evidence (the gate's: its series' games as the count),
  // recording in `journal` when one is given. The evidence must pass CheckEvidence (the
  // caller's to check). Throws as Offer.
  [[nodiscard]] OfferResult Offer(std::int64_t id, double fitness, const Evidence& evidence,
                                  double aggression, double economy, double exploration,
                                  double formation, Journal* journal);

  // How many more evaluations Rule::kAdaptive wants of a candidate that met `elite` and was
  // not placed for want of them (kNeedsEvaluations): the elite's count minus `count`.
  [[nodiscard]] static std::int64_t Needed(const Cell& elite, std::int64_t count) noexcept {
    return elite.Count - count;
  }

  // A journal of the grid as it stands, for offers to record in. Constant time.
  [[nodiscard]] Journal Mark() const noexcept { return Journal{entries.size(), {}}; }

  // Takes back every change recorded in `journal` since Mark: afterwards the grid equals
  // (operator==, and its Elites() order) the grid at the mark. Allocates nothing. Cost: one
  // step per recorded replacement and, when niches were filled since the mark, a refill of
  // the niche table, O(Count) (the table keeps its size).
  void Undo(const Journal& journal) noexcept;

  // The cell of four descriptors (as BehaviorToCell), and on a boxed grid the first dimension
  // whose value it refuses: NaN under either rule, a value outside [Lower, Upper] under
  // Outside::kRefuse. An unboxed grid refuses nothing. Touches no cell.
  [[nodiscard]] Location Locate(double aggression, double economy, double exploration,
                                double formation) const;

  // Offers a batch of candidates, exactly as TryPlace(programIDs[i], fitness[i],
  // behaviours[4i], ..., behaviours[4i+3]) for i = 0, 1, ... in order would: candidate i
  // sees the elites that candidates before it left. `behaviours` holds one row of four
  // descriptors per candidate, row after row. Returns each candidate's status and value (see
  // AddResult). Refused, with `Error` naming the argument (and the row and dimension) and
  // nothing placed, unless `fitness` has one entry per program ID and `behaviours` four, when
  // a fitness is NaN (corrupt evidence: TryPlace would let it hold its niche for ever), and on
  // a boxed grid when a row has a descriptor the grid refuses (see Locate). Cost: one pass
  // over the fitness (and on a boxed grid the behaviours) to check them, one TryPlace per
  // candidate without the call (the table slots and entries of the candidates ahead are
  // prefetched), and the two result arrays. A failed allocation while the batch runs undoes
  // it and throws (std::bad_alloc, or std::length_error past 3 * 2^30 niches): the grid is
  // as it was.
  [[nodiscard]] AddResult Add(std::span<const std::int64_t> programIDs,
                              std::span<const double> fitness, std::span<const double> behaviours);

  // Add into the caller's arrays: status[i] gets the PlaceStatus of candidate i as its
  // integer (2, 1 or 0) and value[i] its value, as in AddResult. kDone when the batch ran;
  // kRefused with the reason, naming the argument (status and value must have one entry per
  // program ID too), when nothing was placed or written; kStopped when `stop` (asked before
  // every kStopChunk candidates) answered true: every placement of the batch is undone
  // (the grid equals the grid before the call; the arrays hold what was written). For
  // callers that own their output arrays (numpy's): a large batch then faults in no second
  // copy. Allocates only the journal of replaced elites (see Journal). A failed allocation
  // undoes the batch and throws, as Add.
  [[nodiscard]] BatchOutcome AddInto(std::span<const std::int64_t> programIDs,
                                     std::span<const double> fitness,
                                     std::span<const double> behaviours,
                                     std::span<std::int8_t> status, std::span<double> value,
                                     const StopFn& stop = {});

  // Add with evidence: candidate i's fitness is the mean of counts[i] evaluations (every
  // count 1 when `counts` is empty), with sample variance variances[i] (every one NaN when
  // `variances` is empty); needed[i] gets AddResult's Needed. The grid's rule decides each
  // offer. Refused as AddInto, and also for a count below 1, a negative or infinite variance,
  // a variance other than NaN with a count of 1 (one evaluation has no sample variance), or
  // `counts`, `variances` (when given) or `needed` of another length. With every count 1 and
  // no variance, the same statuses, values and grid as AddInto, bit for bit.
  [[nodiscard]] BatchOutcome AddInto(std::span<const std::int64_t> programIDs,
                                     std::span<const double> fitness,
                                     std::span<const double> behaviours,
                                     std::span<const std::int64_t> counts,
                                     std::span<const double> variances,
                                     std::span<std::int8_t> status, std::span<double> value,
                                     std::span<std::int64_t> needed, const StopFn& stop = {});

  // New evaluations of elites already in the grid: row i is the mean fitness[i] of counts[i]
  // evaluations (every count 1 when `counts` is empty) of program programIDs[i], with sample
  // variance variances[i] (NaN when `variances` is empty). Each row's evidence is merged into
  // that of every niche whose elite is the program, exactly and in the given order: counts
  // add, the means and the sums of squared deviations combine by the pairwise update
  // (n = na + nb, d = mb - ma, mean = ma + d * nb / n, M2 = M2a + M2b + d * d * na * nb / n,
  // each step rounded in that order, M2 of one evaluation 0 and of an unknown variance NaN),
  // and the variance is M2 / (n - 1). So a batch split in any way gives the same doubles. The
  // niche keeps its elite, whatever the rule (re-evaluation never moves an elite). A program
  // that is no niche's elite changes nothing and is reported not found; a program in several
  // niches takes the row in each, the result reporting its first niche in ascending order.
  // Refused, with nothing changed, for arrays of other lengths, a fitness that is not
  // finite, evidence CheckEvidence refuses, a count that would pass INT64_MAX, and a merge
  // whose mean or variance would pass the double range. Cost: a probe a row of a lookup by
  // program, which the first call after a placement, merge or undo builds by a sort of the
  // elites, O(Count log Count) (at most 32 bytes an elite, kept with the grid).
  [[nodiscard]] ReevaluateResult Reevaluate(std::span<const std::int64_t> programIDs,
                                            std::span<const double> fitness,
                                            std::span<const std::int64_t> counts,
                                            std::span<const double> variances);
  // Reevaluate with a stop callback (asked every kStopChunk rows): kDone; kStopped, the grid
  // as it was and `result` empty, when `stop` answers true; kRefused with the reason in
  // `result.Error`. A failed allocation undoes the call and throws std::bad_alloc.
  [[nodiscard]] BatchEnd ReevaluateWith(std::span<const std::int64_t> programIDs,
                                        std::span<const double> fitness,
                                        std::span<const std::int64_t> counts,
                                        std::span<const double> variances, const StopFn& stop,
                                        ReevaluateResult& result);

  // The corrected archive: a copy of this grid (box, rule, niches, programs) in which every
  // filled niche's fitness is the `reduce` of `samples` fresh evaluations of its elite, its
  // Count `samples` and its Variance their sample variance (NaN for one sample). `evaluate`
  // is called once a sample, with every filled niche's ProgramID in ascending niche order
  // (SortedElites'), and writes one fitness each; the mean is their sum in sample order over
  // `samples`, the median the middle one (the mean of the two middle ones for an even
  // count). No grid, and the reason, for samples below 1 or an answer that is not finite; an
  // exception of `evaluate` propagates. This grid never changes. Cost: samples * Count
  // doubles and a sort a niche for the median.
  [[nodiscard]] BoxedResult Reevaluated(const EvaluateFn& evaluate, std::int64_t samples,
                                        Reduce reduce = Reduce::kMean) const;

  // The grid's rule and confidence, as New or NewBoxed fixed them. Constant time.
  [[nodiscard]] const RuleOptions& Rules() const noexcept { return rules; }

  // TryPlace of each candidate in turn, into the caller's array: placed[i] is true when
  // candidate i was placed when its turn came (a later, fitter one may have replaced it
  // since). The niche rule is TryPlace's, NaN fitness included. Refused (kRefused,
  // nothing placed or written) for arrays of other lengths (placed too) and, on a boxed
  // grid, a row with a descriptor the grid refuses; stopped and undone as AddInto.
  [[nodiscard]] BatchOutcome TryPlaceMany(std::span<const std::int64_t> programIDs,
                                          std::span<const double> fitness,
                                          std::span<const double> behaviours,
                                          std::span<bool> placed, const StopFn& stop = {});

  // A copy of the elite stored at (x, y, z, w), or the zero cell when none is. One probe.
  [[nodiscard]] Cell Get(std::int64_t x, std::int64_t y, std::int64_t z, std::int64_t w) const;

  // The elite of each row of `behaviours` (four descriptors a row, row after row), as Get of
  // BehaviorToCell of the row: the zero cell where the niche is empty. Refused, with no
  // cells, when the length is not a multiple of 4. One probe per row.
  [[nodiscard]] CellsResult GetMany(std::span<const double> behaviours) const;

  // The number of filled niches: 0 for a new grid, one more for each TryPlace that fills an
  // empty niche (a replacement keeps the count). Constant time.
  [[nodiscard]] std::int64_t Count() const noexcept {
    return static_cast<std::int64_t>(entries.size());
  }

  // The filled niches, each once, in the order they were first filled (see EliteRange, also
  // for when a range is invalidated). Copies nothing and allocates nothing; iterating walks
  // one contiguous array. Not callable on a temporary grid, whose niches would be gone before
  // the loop.
  [[nodiscard]] EliteRange Elites() const& noexcept { return {entries.begin(), entries.end()}; }
  EliteRange Elites() const&& = delete;

  // The bins per dimension, as New fixed it (1 or more); for a boxed grid the count its four
  // dimensions share, or 0 when they differ (Bins gives all four). Constant time.
  [[nodiscard]] std::int64_t Size() const noexcept { return size; }

  // The bins of each dimension: {size, size, size, size} for an unboxed grid, Box::Bins for
  // a boxed one. Constant time.
  [[nodiscard]] const std::array<std::int64_t, 4>& Bins() const noexcept { return bins; }

  // The box of a boxed grid, or nothing for an unboxed one. Constant time.
  [[nodiscard]] const std::optional<Box>& GetBox() const noexcept { return box; }

  // The nominal lower edge of bin k of dimension `dim` (k = Bins()[dim] gives the upper
  // end), for axes and labels: on a boxed grid k * ((Upper - Lower) / Bins) + Lower, each
  // step rounded, and Upper itself for the last (numpy.linspace's doubles, pyribs'
  // `boundaries`); on an unboxed grid k / size. A value within a rounding of an edge may lie
  // on either side of it: BehaviorToCell's rule decides. `dim` is taken modulo 4 and k
  // clamped to 0..Bins()[dim]. Constant time.
  [[nodiscard]] double Edge(int dim, std::int64_t k) const noexcept;

  // The grid's progress figures, with QD-score offset `qdOffset` (see ArchiveStats). Equal
  // grids give bit-identical figures, whatever order they were built in. Cost: one pass over
  // the niches with an exact accumulation per numeric elite; no allocation.
  [[nodiscard]] ArchiveStats Stats(double qdOffset = 0.0) const;

  // The elite (see ArchiveStats: inside the box, fitness a number) with the highest fitness
  // (-0 and +0 equal), the lower ProgramID among equal fitness, then the lower niche
  // (ascending bins): one answer whatever the build order. Nothing when there is no elite
  // (an empty grid, or only NaN and outside niches). One pass over the niches.
  [[nodiscard]] std::optional<std::pair<CellKey, Cell>> BestElite() const;

  // `n` elites drawn uniformly with replacement from the elites (see ArchiveStats: inside
  // the box, fitness a number; outside and NaN niches are never drawn): draw i is the elite
  // at position rng.Below(NumElites) of the elites in ascending order of their niches
  // (SortedElites' order), draws taken in turn, so equal grids and generators in the same
  // state give the same draws whatever order the grids were built in. n = 0 gives no elites
  // and draws nothing. Refused, with the generator untouched, for n < 0 and for n > 0 on a
  // grid without elites. With `stop` (asked before every kStopChunk draws) the draws come
  // from a copy of `rng`, which takes the copy's state at the end: a stopped call (End
  // kStopped, no elites) leaves `rng` untouched. Cost: a sort of the niches' positions,
  // O(Count log Count), and O(n) for the draws; n * 56 bytes of result.
  [[nodiscard]] SampleResult SampleElites(std::int64_t n, prng::Generator& rng,
                                          const StopFn& stop = {}) const;

  // SampleElites into the caller's arrays, one draw per entry of `programIDs`: draw i's
  // niche in keys[4i..4i+3], its elite's ProgramID and Fitness in programIDs[i] and
  // fitness[i]. The same draws, refusals and stop; refused (nothing drawn or written) also
  // when `keys` has not 4 entries a draw or `fitness` not one. Allocates only the niches'
  // order, so a large draw faults in no second copy.
  [[nodiscard]] BatchOutcome SampleElitesInto(prng::Generator& rng, std::span<std::int64_t> keys,
                                              std::span<std::int64_t> programIDs,
                                              std::span<double> fitness,
                                              const StopFn& stop = {}) const;

  // Folds `other`'s elites into this grid: every niche filled in either grid ends up holding
  // the better of the two elites, by one total order of cells on (fitness, ProgramID, fitness
  // bits, then evidence): a number beats NaN, the higher fitness wins (-0 and +0 equal), then
  // the lower ProgramID, then the lower fitness bits, then the higher count and the lower
  // variance bits. So merging is commutative, associative and idempotent (operator==), and
  // keeps the law of a stream split over islands under TryPlace's proviso; docs/grid.md
  // ("Merging grids") states the order and the law.
  //
  // Refused, changing nothing, between grids of different sizes (kSizeMismatch), different
  // boxes by bins and range bits or a boxed with an unboxed grid (kBoxMismatch; the outside
  // rule may differ: it governs what enters a grid, not the cells it holds), or different
  // rules (kRuleMismatch). Otherwise kMerged. `other` is only read and may be this grid.
  // Cost: one probe per cell of `other`, and one append per niche new to this grid (new
  // niches follow the old ones, in `other`'s order). Invalidates the ranges of Elites() when
  // it fills a new niche. A failed allocation (std::bad_alloc) leaves a valid grid in which
  // each niche holds its old or its merged elite.
  [[nodiscard]] MergeStatus Merge(const Grid& other);

  // Whether two grids hold the same archive: the same size and box (rule included), the same
  // filled niches, with the same ProgramID and the same fitness in each. Fitness is compared by
  // its bits, so a NaN elite equals a NaN elite of the same bits, and -0 differs from +0: equal
  // grids have equal bytes (Serialize). Independent of the order the cells were placed in.
  // Cost: one probe per cell.
  friend bool operator==(const Grid& a, const Grid& b);

 private:
  explicit Grid(std::int64_t size)
      : size(size),
        bins{size, size, size, size},
        index(bins, detail::BoxCells(bins, detail::kDenseCells) <= detail::kDenseCells) {}
  explicit Grid(const Box& box);
  // Tests and benchmarks give one stream to both storages of the same box (see
  // niche_index.hpp); no result may tell them apart.
  friend struct detail::StorageAccess;
  friend Grid New(std::int64_t size);
  friend BoxedResult NewBoxed(const Box& box);
  friend BoxedResult New(std::int64_t size, const RuleOptions& options);
  friend BoxedResult NewBoxed(const Box& box, const RuleOptions& options);
  // Parse builds the grid it returns cell by cell, under its own checks.
  friend ParseResult Parse(std::string_view bytes);

  [[nodiscard]] std::int64_t dimBin(double v) const;
  // BehaviorToCell, for the batch's loop to inline.
  [[nodiscard]] CellKey cellOf(double aggression, double economy, double exploration,
                               double formation) const;
  // The bin of value `v` in dimension `d` of a boxed grid, or -1 when the grid refuses it.
  [[nodiscard]] std::int64_t boxBin(std::size_t d, double v) const noexcept;
  // Whether a niche counts in the figures: inside the box, fitness a number.
  [[nodiscard]] bool inside(const CellKey& key) const noexcept;
  // Why a batch of behaviour rows cannot be placed in this boxed grid ("" when it can).
  [[nodiscard]] std::string refusedRow(std::span<const double> behaviours) const;
  void insert(const CellKey& key, const detail::Home& home, detail::Probe at, const Cell& cell);
  template <bool kWholeMet>
  PlaceStatus place(const CellKey& key, const detail::Home& home, const Cell& candidate, Cell& met,
                    Journal* journal);
  // The rule's verdict on `candidate` against `elite` under a rule other than kFitness.
  [[nodiscard]] PlaceStatus weigh(const Cell& candidate, const Cell& elite) const;
  // Why a batch's arrays do not fit together ("" when they do): `outputs` entries per output.
  [[nodiscard]] static std::string batchShape(std::size_t ids, std::size_t fitness,
                                              std::size_t behaviours, std::size_t outputs,
                                              const char* outputName);
  [[nodiscard]] static std::string evidenceShape(std::size_t ids,
                                                 std::span<const std::int64_t> counts,
                                                 std::span<const double> variances,
                                                 std::size_t needed);
  bool mergeRows(std::span<const std::int64_t> programIDs, std::span<const double> fitness,
                 std::span<const std::int64_t> counts, std::span<const double> variances,
                 const StopFn& stop, Journal& journal, ReevaluateResult& result);
  // The niches of each program as the entries stand (building programs when it is stale).
  const detail::ProgramLookup& byProgram();
  template <class Sink>
  BatchOutcome offerAll(std::span<const std::int64_t> programIDs, std::span<const double> fitness,
                        std::span<const double> behaviours, std::span<const std::int64_t> counts,
                        std::span<const double> variances, const StopFn& stop, Sink sink);
  template <class Prepare, class Put>
  BatchOutcome drawElites(std::int64_t n, prng::Generator& rng, const StopFn& stop, Prepare prepare,
                          Put put) const;
  // Indexes the entries as they stand (Parse appends them first).
  void buildIndex();

  std::int64_t size;
  std::array<std::int64_t, 4> bins;
  std::optional<Box> box;  // set for a boxed grid
  RuleOptions rules;
  double z = 0;  // ZOfConfidence(rules.Confidence), for Rule::kConfidence
  // A boxed grid's range widths, Upper - Lower.
  std::array<double, 4> width{};
  // The filled niches, densely, in the order they were first filled: what Elites() yields.
  std::vector<std::pair<const CellKey, Cell>> entries;
  // Where each filled niche's entry is: a dense directory over the box, or a hash table.
  detail::NicheIndex<std::pair<const CellKey, Cell>> index;
  // The room of the batches' journals, kept empty between batches (see offerAll); a copy of
  // the grid copies no room.
  std::vector<std::pair<std::uint32_t, Cell>> spareJournal;
  // While a batch runs on a dense grid: the candidates it has (at most 2^16) for which to
  // make room at once when the entries must grow; 0 otherwise.
  std::size_t batchRoom = 0;
  // Reevaluate's lookup from program to niches: place, insert, Merge, Undo, buildIndex drop it.
  detail::ProgramLookup programs;
};

// The byte form of `grid`: a header (magic "QELTGRID", format version 1, size, cell count;
// for a boxed grid version 2, the outside rule, the four bin counts, lower and upper bounds,
// cell count), then each filled niche as its four bins, its ProgramID and its fitness's IEEE 754
// bits, in ascending order of the bins (x, then y, z, w, as signed integers). Every integer is
// little-endian on every platform. Equal grids (operator==) give equal bytes. 28 bytes (a
// boxed grid 120) plus 48 per cell; the layout is in docs/grid.md ("Byte form of a grid"). Cost: a
// sort of the cells, O(n log n), over a copy of them (SortedElites); two allocations: that copy and
// the result.
[[nodiscard]] std::string Serialize(const Grid& grid);

// The filled niches of `grid`, copied out, in ascending order of their bins (x, then y, z,
// w, as signed integers): the canonical order of the byte form. Cost: a copy of the cells
// and a sort, O(n log n).
[[nodiscard]] std::vector<std::pair<CellKey, Cell>> SortedElites(const Grid& grid);

// Why `grid` refuses `value` in dimension `dim` (0..3, taken modulo 4), for error texts and
// the gate's reasons: "NaN is refused (no bin holds it)", or "<value> lies outside the range
// [<lower>, <upper>], which this grid refuses", the doubles in their shortest exact form.
[[nodiscard]] std::string RefusalText(const Grid& grid, int dim, double value);

// The result of NewBoxed: the grid, or no grid and the reason (`error` is empty exactly when
// `grid` is set).
struct BoxedResult {
  std::optional<Grid> grid;
  std::string error;
};

// The result of Parse: the grid, or no grid and a one-line `error` naming what is wrong with
// the bytes (`error` is empty exactly when `grid` is set).
struct ParseResult {
  std::optional<Grid> grid;
  std::string error;
};

// Reads the byte form that Serialize writes. Any byte string gives either the grid or an
// error: truncated, wrong magic, unknown version, a size below 1, a cell count that does not
// match the bytes that follow, a bin above the grid's size (every bin BehaviorToCell gives
// lies in INT64_MIN..size: negatives, 0..size-1, and size for NaN), a niche given twice, or
// niches out of ascending order; for version 2 also an unknown outside rule, a box that
// CheckBox refuses (the error is its reason), and a bin outside 0..Bins[d]-1. So a byte
// string that parses is exactly Serialize of the grid it gives. Every fitness bit pattern is
// accepted (NaNs keep their bits). The cell count is checked against the remaining length before
// anything is reserved, so memory stays in proportion to the input. Cost: linear in the input.
[[nodiscard]] ParseResult Parse(std::string_view bytes);

}  // namespace mapelites
