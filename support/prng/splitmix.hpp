// The SplitMix64 finaliser, shared by the generator's seeding and the niche grid's cell hash.
#pragma once

#include <cstdint>

namespace prng {

// The output step of SplitMix64: a bijection on 64-bit words that spreads every input bit
// over the whole word. The generator's seeded sequences and the grid's hash both rest on
// these exact shifts and constants; changing one changes every seeded run. Constant time.
[[nodiscard]] constexpr std::uint64_t SplitMix64Finalize(std::uint64_t z) noexcept {
  z = (z ^ (z >> 30U)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27U)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31U);
}

// The increment SplitMix64 adds to its state before each output (2^64 divided by the golden
// ratio, rounded to odd).
inline constexpr std::uint64_t SplitMix64Gamma = 0x9e3779b97f4a7c15ULL;

// The first output of SplitMix64 from state 0, as its reference implementation gives it.
static_assert(SplitMix64Finalize(SplitMix64Gamma) == 0xe220a8397b1dcdafULL);

}  // namespace prng
