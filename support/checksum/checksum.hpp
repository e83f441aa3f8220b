// A checksum for stored and transmitted byte forms: XXH3 (64 bits, seed 0) of Debian's
// libxxhash, the same value on every platform and build. Detects corruption (truncation,
// flipped bits, spliced files); it is not a cryptographic hash and proves nothing against a
// deliberate forger.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace checksum {

// The XXH3-64 hash (seed 0) of `bytes`: for instance 0x2d06800538d394c2 for the empty string.
// Pure, thread-safe, no allocation; O(size) at several GB/s.
[[nodiscard]] std::uint64_t Xxh3(std::string_view bytes) noexcept;

// XXH3-64 (seed 0) fed in pieces: Digest() after Update(a), Update(b) equals Xxh3(a + b), so
// a container can checksum its parts without joining them. Owns its hashing state (about
// 600 bytes on the heap; std::bad_alloc when it cannot be had). Not copyable.
class Xxh3Stream {
 public:
  Xxh3Stream();
  Xxh3Stream(const Xxh3Stream&) = delete;
  Xxh3Stream& operator=(const Xxh3Stream&) = delete;
  ~Xxh3Stream();

  // Adds `bytes` to the hashed input. O(size).
  void Update(std::string_view bytes) noexcept;
  // The hash of everything added so far; more may be added afterwards.
  [[nodiscard]] std::uint64_t Digest() const noexcept;

 private:
  void* state_;  // the library's XXH3 state, kept out of this header
};

// Appends `value` to `out` as 8 bytes, least significant first (the order a byte form stores
// its checksum in).
void AppendLittle64(std::string& out, std::uint64_t value);

// The 8 bytes at `at` of `bytes` as a little-endian integer; the caller has checked that
// at + 8 <= bytes.size().
[[nodiscard]] std::uint64_t ReadLittle64(std::string_view bytes, std::size_t at) noexcept;

}  // namespace checksum
