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

// Appends `value` to `out` as 8 bytes, least significant first (the order a byte form stores
// its checksum in).
void AppendLittle64(std::string& out, std::uint64_t value);

// The 8 bytes at `at` of `bytes` as a little-endian integer; the caller has checked that
// at + 8 <= bytes.size().
[[nodiscard]] std::uint64_t ReadLittle64(std::string_view bytes, std::size_t at) noexcept;

}  // namespace checksum
