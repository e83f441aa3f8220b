// One list of fields for each small value type (Cell, Placement, ArchiveStats, ...): the
// single place a field is named. The Python classes (properties, fast getters, repr, ==,
// pickling), the byte form's cell layout and the stub's check are derived from it, so a new
// field is one line here and one member in its struct.
//
// A type T opts in by specialising FieldsOf<T> with a constexpr `kList`, a std::tuple of
// Field records in the order of the type's members.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

namespace mapelites {

// Where a field lives in a grid's byte form (only Cell's fields are stored there).
enum class Stored : std::uint8_t {
  kNot = 0,       // not in the byte form
  kCell = 1,      // in every cell of every version
  kEvidence = 2,  // only in the evidence versions (see Serialize)
};

// One field: its name (a string literal: the Python attribute and the repr's keyword), its
// member, where the byte form keeps it, and whether it is optional: an optional field that
// holds its default (`Default`, NaN matching any NaN) is left out of the repr and the pickle,
// so that values that never set it read and pickle exactly as before it existed.
template <class C, class F>
struct Field {
  const char* Name;
  F C::*Member;
  Stored Bytes = Stored::kNot;
  bool Optional = false;
  F Default{};
};

template <class T>
struct FieldsOf;  // specialised for each value type, with `static constexpr std::tuple kList`

// Calls fn(field) for every field of T, in order.
template <class T, class Fn>
constexpr void ForEachField(Fn&& fn) {
  std::apply([&fn](const auto&... field) { (fn(field), ...); }, FieldsOf<T>::kList);
}

template <class T>
inline constexpr std::size_t kFieldCount = std::tuple_size_v<decltype(FieldsOf<T>::kList)>;

// Two values of one field alike: doubles by their bits (a NaN equals a NaN of the same bits,
// -0 differs from +0), everything else by ==.
template <class F>
constexpr bool SameValue(const F& a, const F& b) noexcept {
  if constexpr (std::is_same_v<F, double>) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
  } else {
    return a == b;
  }
}

// Whether every field of `a` and `b` is alike (SameValue).
template <class T>
constexpr bool SameFields(const T& a, const T& b) noexcept {
  bool same = true;
  ForEachField<T>(
      [&](const auto& field) { same = same && SameValue(a.*field.Member, b.*field.Member); });
  return same;
}

// Whether `value` holds the optional field's default (NaN matching any NaN).
template <class C, class F>
inline bool AtDefault(const Field<C, F>& field, const C& value) noexcept {
  const F& v = value.*field.Member;
  if constexpr (std::is_same_v<F, double>) {
    return (std::isnan(v) && std::isnan(field.Default)) || SameValue(v, field.Default);
  } else {
    return v == field.Default;
  }
}

// The bytes a value of T takes in the byte form for the fields stored `where` (8 a field:
// every stored field is an int64 or a double).
template <class T>
constexpr std::size_t StoredBytes(Stored where) noexcept {
  std::size_t bytes = 0;
  ForEachField<T>([&](const auto& field) {
    static_assert(sizeof(field.Default) == 8, "a stored field is an int64 or a double");
    bytes += field.Bytes == where ? 8 : 0;
  });
  return bytes;
}

}  // namespace mapelites
