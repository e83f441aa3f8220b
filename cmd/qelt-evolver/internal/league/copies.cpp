#include "league/copies.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>

namespace league {
namespace {

// A 64-bit digest of one row: the entries' bits (a zero of either sign as +0, so that rows
// equal as doubles hash alike) through a multiply-xorshift mix, order-dependent.
std::uint64_t rowDigest(const double* row, std::size_t n) {
  std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ n;
  for (std::size_t j = 0; j < n; ++j) {
    const double v = row[j] == 0 ? 0.0 : row[j];
    h ^= std::bit_cast<std::uint64_t>(v);
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 32;
  }
  return h;
}

}  // namespace

PlayerClasses ExactCopies(const double* a, std::size_t n) {
  PlayerClasses out;
  out.ClassOf.assign(n, 0);
  std::vector<std::uint64_t> digest(n);
  for (std::size_t i = 0; i < n; ++i) {
    digest[i] = rowDigest(a + i * n, n);
  }
  // Players by digest, then index: a class's members are adjacent unless digests collide,
  // and each is compared with the earlier players of its digest, smallest first.
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) {
    order[i] = i;
  }
  std::sort(order.begin(), order.end(), [&digest](std::size_t x, std::size_t y) {
    return digest[x] != digest[y] ? digest[x] < digest[y] : x < y;
  });
  constexpr std::size_t kNone = ~std::size_t{0};
  std::vector<std::size_t> representative(n, kNone);  // the first player of i's class
  for (std::size_t start = 0; start < n;) {
    std::size_t end = start + 1;
    while (end < n && digest[order[end]] == digest[order[start]]) {
      ++end;
    }
    for (std::size_t p = start; p < end; ++p) {
      const std::size_t i = order[p];
      for (std::size_t q = start; q < p && representative[i] == kNone; ++q) {
        const std::size_t r = order[q];
        if (representative[r] == r && std::equal(a + i * n, a + (i + 1) * n, a + r * n)) {
          representative[i] = r;
        }
      }
      if (representative[i] == kNone) {
        representative[i] = i;
      }
    }
    start = end;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (representative[i] == i) {
      out.ClassOf[i] = out.First.size();
      out.First.push_back(i);
      out.Count.push_back(1);
    } else {
      out.ClassOf[i] = out.ClassOf[representative[i]];
      ++out.Count[out.ClassOf[i]];
    }
  }
  return out;
}

}  // namespace league
