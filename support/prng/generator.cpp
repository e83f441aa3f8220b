#include "prng/generator.hpp"

#include <bit>
#include <numeric>

#include "prng/splitmix.hpp"

namespace prng {
namespace {

// One step of SplitMix64: advances `state` and returns its next output.
std::uint64_t SplitMix64(std::uint64_t& state) {
  state += SplitMix64Gamma;
  return SplitMix64Finalize(state);
}

}  // namespace

Generator::Generator(std::uint64_t seed)
    : s0_(SplitMix64(seed)), s1_(SplitMix64(seed)), s2_(SplitMix64(seed)), s3_(SplitMix64(seed)) {}

std::uint64_t Generator::Next() {
  const std::uint64_t result = std::rotl(s1_ * 5, 7) * 9;
  const std::uint64_t t = s1_ << 17U;
  s2_ ^= s0_;
  s3_ ^= s1_;
  s1_ ^= s2_;
  s0_ ^= s3_;
  s2_ ^= t;
  s3_ = std::rotl(s3_, 45);
  return result;
}

std::uint64_t Generator::Below(std::uint64_t bound) {
  if (bound == 0) {
    return 0;
  }
  // Reject the lowest (2^64 mod bound) values so that every residue is equally likely.
  const std::uint64_t threshold = (0 - bound) % bound;
  for (;;) {
    const std::uint64_t r = Next();
    if (r >= threshold) {
      return r % bound;
    }
  }
}

std::vector<std::int64_t> Generator::Permutation(std::int64_t k) {
  std::vector<std::int64_t> perm(k > 0 ? static_cast<std::size_t>(k) : 0);
  std::iota(perm.begin(), perm.end(), std::int64_t{0});
  Shuffle(std::span(perm));
  return perm;
}

}  // namespace prng
