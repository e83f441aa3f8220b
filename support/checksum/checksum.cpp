/*
 * Computes the XXH3-64 hash with the xxhash code compiled inline, either in one call or as a
 * stream: the constructor creates and resets the heap state, Update feeds it and Digest reads it
 * without ending it. Also writes and reads 64-bit values as eight little-endian bytes.
 */
#include "checksum/checksum.hpp"

#include <new>

// The hash compiled into this file alone (no link to the shared library, nothing of xxhash in
// the installed interface).
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace checksum {

std::uint64_t Xxh3(std::string_view bytes) noexcept {
  return XXH3_64bits(bytes.data(), bytes.size());
}

Xxh3Stream::Xxh3Stream() : state_(XXH3_createState()) {
  // A null state from XXH3_createState means allocation failed.
  if (state_ == nullptr) {
    throw std::bad_alloc();
  }
  // The state is reset here so that Digest before any Update equals Xxh3 of the empty string.
  XXH3_64bits_reset(static_cast<XXH3_state_t*>(state_));
}

Xxh3Stream::~Xxh3Stream() { XXH3_freeState(static_cast<XXH3_state_t*>(state_)); }

void Xxh3Stream::Update(std::string_view bytes) noexcept {
  XXH3_64bits_update(static_cast<XXH3_state_t*>(state_), bytes.data(), bytes.size());
}

std::uint64_t Xxh3Stream::Digest() const noexcept {
  return XXH3_64bits_digest(static_cast<const XXH3_state_t*>(state_));
}

void AppendLittle64(std::string& out, std::uint64_t value) {
  // For example, 0x0102 appends the bytes 0x02 and 0x01, then six zero bytes.
  for (int i = 0; i < 8; ++i) {
    out.push_back(static_cast<char>(static_cast<unsigned char>(value >> (8 * i))));
  }
}

std::uint64_t ReadLittle64(std::string_view bytes, std::size_t at) noexcept {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    // Each byte goes through unsigned char so that a byte such as 0xff does not sign-extend into
    // the higher bits.
    v |= std::uint64_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
  }
  return v;
}

}  // namespace checksum
