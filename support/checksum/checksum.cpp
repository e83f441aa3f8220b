#include "checksum/checksum.hpp"

// The hash compiled into this file alone (no link to the shared library, nothing of xxhash in
// the installed interface).
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace checksum {

std::uint64_t Xxh3(std::string_view bytes) noexcept {
  return XXH3_64bits(bytes.data(), bytes.size());
}

void AppendLittle64(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) {
    out.push_back(static_cast<char>(static_cast<unsigned char>(value >> (8 * i))));
  }
}

std::uint64_t ReadLittle64(std::string_view bytes, std::size_t at) noexcept {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    v |= std::uint64_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
  }
  return v;
}

}  // namespace checksum
