// What the fuzz targets share: typed values read from the fuzzer's bytes, and the check that
// stops the run when an invariant breaks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

namespace fuzz {

// Reads values front to back from the input; once the bytes run out, every value reads as
// zero, so any input, even an empty one, drives a whole run of the target. Views the input.
class Input {
 public:
  explicit Input(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // The next sizeof(T) bytes as a T (zero-filled past the end); any bit pattern, so a double
  // may be NaN, an infinity or a subnormal.
  template <class T>
  [[nodiscard]] T Take() {
    unsigned char raw[sizeof(T)] = {};
    const std::size_t n = std::min(sizeof(T), bytes_.size());
    if (n > 0) {
      std::memcpy(raw, bytes_.data(), n);
    }
    bytes_ = bytes_.subspan(n);
    T value;
    std::memcpy(&value, raw, sizeof(T));
    return value;
  }

  // A count within 0..most.
  [[nodiscard]] std::size_t Count(std::size_t most) {
    return static_cast<std::size_t>(Take<std::uint16_t>()) % (most + 1);
  }

  // Whether any bytes are left.
  [[nodiscard]] bool More() const { return !bytes_.empty(); }

 private:
  std::span<const std::uint8_t> bytes_;
};

// Stops the run with `what` on standard error when `ok` is false; libFuzzer then keeps the
// input that broke the invariant.
inline void Check(bool ok, std::string_view what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
  }
}

}  // namespace fuzz
