/*
 * Implements the seeded generator and its fixed byte form. A seed is spread by SplitMix64 into the
 * four state words, Next steps xoshiro256**, and every bounded draw, shuffle and permutation goes
 * through Below and so through Next. Serialize writes the magic, a version and the state words in
 * little-endian order. ParseGenerator checks those fields in turn and hands the words to SetState,
 * which decides whether the state is taken.
 */
#include "prng/generator.hpp"

#include <bit>
#include <numeric>
#include <string>

#include "prng/splitmix.hpp"

namespace prng {
namespace {

// One step of SplitMix64: advances `state` and returns its next output.
std::uint64_t SplitMix64(std::uint64_t& state) {
  // The state advances by the gamma before it is finalised, so the first output from state 0 is
  // the finaliser of the gamma itself.
  state += SplitMix64Gamma;
  return SplitMix64Finalize(state);
}

}  // namespace

// Members are initialised in declaration order, s0_ to s3_, each draw advancing the local copy of
// seed; that order fixes which word gets which output, so reordering the declarations would change
// every seeded sequence.
Generator::Generator(std::uint64_t seed)
    : s0_(SplitMix64(seed)), s1_(SplitMix64(seed)), s2_(SplitMix64(seed)), s3_(SplitMix64(seed)) {}

StateStatus Generator::SetState(const GeneratorState& state) noexcept {
  if (state == GeneratorState{}) {
    return StateStatus::kAllZero;
  }
  s0_ = state[0];
  s1_ = state[1];
  s2_ = state[2];
  s3_ = state[3];
  return StateStatus::kSet;
}

std::uint64_t Generator::Next() {
  // The output is taken from s1_ before the update, and t is taken before s1_ changes below; the
  // xor steps must run in this order to give the xoshiro256** sequence.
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
  // Example: bound 3 gives threshold 1 (2^64 mod 3 is 1), so only r = 0 is redrawn and the other
  // 2^64 - 1 values split evenly over 0, 1 and 2. For a power of two the threshold is 0 and no
  // draw is rejected.
  for (;;) {
    const std::uint64_t r = Next();
    if (r >= threshold) {
      return r % bound;
    }
  }
}

std::vector<std::int64_t> Generator::Permutation(std::int64_t k) {
  // Negative k gives an empty vector instead of a huge size from the cast.
  std::vector<std::int64_t> perm(k > 0 ? static_cast<std::size_t>(k) : 0);
  std::iota(perm.begin(), perm.end(), std::int64_t{0});
  Shuffle(std::span(perm));
  return perm;
}

namespace {

constexpr std::string_view kMagic = "QELTPRNG";
constexpr std::uint32_t kVersion = 1;
// Magic, a u32 version and four u64 words: 8 + 4 + 32 = 44 bytes, with the version at offset 8 and
// word i at offset 12 + 8i.
constexpr std::size_t kBytes = 8 + 4 + 4 * 8;

// Writes the low `bytes` bytes of v, least significant first.
void PutLittle(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    out.push_back(static_cast<char>(static_cast<unsigned char>(v >> (8 * i))));
  }
}

// Precondition: at + bytes <= in.size(); ParseGenerator checks the length before any read.
std::uint64_t GetLittle(std::string_view in, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) {
    v |= std::uint64_t{static_cast<unsigned char>(in[at + static_cast<std::size_t>(i)])} << (8 * i);
  }
  return v;
}

GeneratorParseResult Refused(std::string error) { return {std::nullopt, std::move(error)}; }

}  // namespace

std::string Serialize(const Generator& rng) {
  std::string out(kMagic);
  PutLittle(out, kVersion, 4);
  for (const std::uint64_t word : rng.State()) {
    PutLittle(out, word, 8);
  }
  return out;
}

GeneratorParseResult ParseGenerator(std::string_view bytes) {
  const std::string_view lead = bytes.substr(0, kMagic.size());
  // Only the bytes present are compared, so input that stops inside the magic (empty input too)
  // passes here and is reported as truncated below, not as wrong magic.
  if (lead != kMagic.substr(0, lead.size())) {
    return Refused("wrong magic at offset 0: the bytes do not start with \"QELTPRNG\"");
  }
  if (bytes.size() < kBytes) {
    return Refused("truncated at offset " + std::to_string(bytes.size()) +
                   ": a generator's state takes " + std::to_string(kBytes) + " bytes");
  }
  if (const std::uint64_t version = GetLittle(bytes, 8, 4); version != kVersion) {
    return Refused("unknown format version " + std::to_string(version) +
                   " at offset 8 (this build reads " + std::to_string(kVersion) + ")");
  }
  if (bytes.size() > kBytes) {
    return Refused("trailing bytes at offset " + std::to_string(kBytes) + ": " +
                   std::to_string(bytes.size() - kBytes) + " after the state");
  }
  GeneratorState state{};
  for (std::size_t i = 0; i < state.size(); ++i) {
    state[i] = GetLittle(bytes, 12 + 8 * i, 8);
  }
  // Construction needs a seed; SetState then replaces the whole state or refuses it, and only a
  // taken state is returned.
  Generator rng(0);
  if (rng.SetState(state) != StateStatus::kSet) {
    return Refused("an all-zero state at offset 12, which no generator reaches");
  }
  return {rng, {}};
}

}  // namespace prng
