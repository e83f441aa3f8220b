// A seeded pseudo-random generator whose output depends on the seed alone: the same seed
// gives the same numbers with every compiler and standard library (xoshiro256** seeded
// through SplitMix64; bounded draws by rejection, so they are exactly uniform).
//
// Not thread-safe: a generator must not be used from two threads at once. Not suitable for
// secrets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace prng {

// A generator's whole state: the four words of xoshiro256**.
using GeneratorState = std::array<std::uint64_t, 4>;

// What Generator::SetState did.
enum class StateStatus {
  kSet,      // the generator now has the state
  kAllZero,  // refused, the generator unchanged: from four zero words xoshiro256** gives only
             // zeros, and no seed leads there
};

class Generator {
 public:
  // A generator whose whole sequence is fixed by `seed`.
  explicit Generator(std::uint64_t seed);

  // The generator's whole state. A generator given this state (SetState) draws the same
  // numbers from there on as this one: save it to resume a run. Constant time.
  [[nodiscard]] GeneratorState State() const noexcept { return {s0_, s1_, s2_, s3_}; }

  // Takes `state` as the generator's whole state (see State), unless it is four zero words
  // (kAllZero, the generator unchanged). Constant time.
  [[nodiscard]] StateStatus SetState(const GeneratorState& state) noexcept;

  // The same state: the two generators draw the same numbers from here on.
  friend bool operator==(const Generator& a, const Generator& b) noexcept {
    return a.State() == b.State();
  }

  // The next 64 uniformly random bits.
  [[nodiscard]] std::uint64_t Next();

  // A uniform integer in [0, bound); 0 when `bound` is 0.
  [[nodiscard]] std::uint64_t Below(std::uint64_t bound);

  // A uniformly random permutation of 0..k-1 (empty for k <= 0). Cost: k draws.
  [[nodiscard]] std::vector<std::int64_t> Permutation(std::int64_t k);

  // Shuffles k positions uniformly by calling swap(i, j) for i = k-1 down to 1 with a
  // uniform j in [0, i] (Fisher-Yates); i and j may be equal. Does nothing for k <= 1.
  template <class Swap>
  void Shuffle(std::int64_t k, Swap&& swap) {
    for (std::int64_t i = k - 1; i > 0; --i) {
      const auto j = static_cast<std::int64_t>(Below(static_cast<std::uint64_t>(i) + 1));
      swap(i, j);
    }
  }

  // Shuffles `items` in place: the same draws and swaps as Shuffle(items.size(), swap) with a
  // swap of items[i] and items[j]. Does nothing for fewer than two items.
  template <class T, std::size_t Extent>
  void Shuffle(std::span<T, Extent> items) {
    Shuffle(static_cast<std::int64_t>(items.size()), [items](std::int64_t i, std::int64_t j) {
      using std::swap;
      swap(items[static_cast<std::size_t>(i)], items[static_cast<std::size_t>(j)]);
    });
  }

 private:
  std::uint64_t s0_, s1_, s2_, s3_;
};

// The byte form of a generator's state: the magic "QELTPRNG", the format version (u32) 1 and
// the four state words (u64), every integer little-endian: 44 bytes. Equal generators give
// equal bytes.
[[nodiscard]] std::string Serialize(const Generator& rng);

// The generator of a byte form that Serialize wrote, or no generator and a one-line `Error`
// naming the fault and its offset: truncated, wrong magic, unknown version, trailing bytes,
// an all-zero state. Every other 44-byte string of the right header gives a generator.
struct GeneratorParseResult {
  std::optional<Generator> Value;
  std::string Error;  // empty exactly when Value is set
};
[[nodiscard]] GeneratorParseResult ParseGenerator(std::string_view bytes);

}  // namespace prng
