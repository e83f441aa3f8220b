// A small printf-style formatter whose format strings are checked at compile time.
//
//   std::string s = format::Format("wins=%d: CI [%.3f, %.3f]", wins, lo, hi);
//
// A conversion is `%` [flags] [width] [`.` precision] verb, where
//   flags      any of `-` (pad on the right), `0` (pad numbers with zeros after the sign),
//              `+` (always print the sign of a number);
//   width      the least field width, 0 to 99;
//   precision  digits after the decimal point for `%f` (default 6), 0 to 99;
// and the verbs are
//   %d  a signed or unsigned integer, in decimal;
//   %f  a double, in fixed notation;
//   %s  a string (anything convertible to std::string_view);
//   %v  the value's natural form: integers and strings as %d and %s, a double in its
//       shortest round-trip form, a list of doubles (std::span<const double>,
//       std::vector<double>) as "[e0 e1 ...]" with each element in that form;
//   %%  one percent sign (takes no argument).
//
// The shortest round-trip form of a double is the fewest significant digits that read back
// to the same double, in plain decimal notation when its decimal exponent lies from -4 to 5
// and in exponent notation otherwise, with a sign and at least two exponent digits:
// 0.5 -> "0.5", 0 -> "0", 100000 -> "100000", 1e6 -> "1e+06", 0.00001 -> "1e-05".
//
// Non-finite doubles print as "NaN", "+Inf" and "-Inf" under every verb (padded with
// spaces, never zeros); negative zero keeps its sign ("-0", "-0.000").
//
// A format string that does not fit its arguments (unknown verb, a verb that does not take
// the argument's type, too few or too many arguments, a lone `%`) fails the build: the
// check runs in the consteval constructor of FormatString.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace format {

// The argument types the formatter accepts. bool and the character types are not integers
// here: they would print ambiguously, so they are rejected.
template <class T>
concept PlainInteger =
    std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
    !std::same_as<T, signed char> && !std::same_as<T, unsigned char> && !std::same_as<T, wchar_t> &&
    !std::same_as<T, char8_t> && !std::same_as<T, char16_t> && !std::same_as<T, char32_t>;

template <class T>
concept Formattable = PlainInteger<T> || std::same_as<T, double> || std::same_as<T, float> ||
    std::convertible_to<const T&, std::string_view> ||
    std::convertible_to<const T&, std::span<const double>>;

// The formatter's internals: argument kinds, conversion parsing, the compile-time check
// and the formatting of packed arguments. Not for use outside the formatter and its tests.
namespace detail {

// The kinds of argument the formatter accepts.
enum class ArgKind : std::uint8_t { kSigned, kUnsigned, kFloat, kString, kFloatList };

// The kind of argument type T.
template <Formattable T>
consteval ArgKind KindOf() {
  if constexpr (PlainInteger<T> && std::is_signed_v<T>) {
    return ArgKind::kSigned;
  } else if constexpr (PlainInteger<T>) {
    return ArgKind::kUnsigned;
  } else if constexpr (std::same_as<T, double> || std::same_as<T, float>) {
    return ArgKind::kFloat;
  } else if constexpr (std::convertible_to<const T&, std::string_view>) {
    return ArgKind::kString;
  } else {
    return ArgKind::kFloatList;
  }
}

// One parsed conversion of a format string.
struct Conversion {
  bool leftAlign = false;
  bool zeroPad = false;
  bool plusSign = false;
  int width = 0;
  int precision = -1;           // -1: none given
  char verb = 0;                // 'd', 'f', 's', 'v' or '%'
  std::size_t end = 0;          // index just past the conversion
  const char* error = nullptr;  // set when the conversion is malformed
};

// Parses the conversion that starts at fmt[pos] == '%'. Never reads past fmt.
constexpr Conversion ParseConversion(std::string_view fmt, std::size_t pos) {
  Conversion conv;
  std::size_t i = pos + 1;
  for (; i < fmt.size(); ++i) {
    if (fmt[i] == '-') {
      conv.leftAlign = true;
    } else if (fmt[i] == '0') {
      conv.zeroPad = true;
    } else if (fmt[i] == '+') {
      conv.plusSign = true;
    } else {
      break;
    }
  }
  auto number = [&](int& out) {
    int digits = 0;
    out = 0;
    while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
      out = out * 10 + (fmt[i] - '0');
      ++i;
      if (++digits > 2) {
        return false;
      }
    }
    return true;
  };
  if (!number(conv.width)) {
    conv.error = "field width above 99";
    return conv;
  }
  if (i < fmt.size() && fmt[i] == '.') {
    ++i;
    if (!number(conv.precision)) {
      conv.error = "precision above 99";
      return conv;
    }
  }
  if (i >= fmt.size()) {
    conv.error = "format string ends inside a conversion";
    return conv;
  }
  conv.verb = fmt[i];
  conv.end = i + 1;
  switch (conv.verb) {
    case 'd':
    case 's':
    case 'v':
      if (conv.precision >= 0) {
        conv.error = "precision is only allowed with %f";
      }
      break;
    case 'f':
      break;
    case '%':
      if (conv.end != pos + 2) {
        conv.error = "%% takes no flags, width or precision";
      }
      break;
    default:
      conv.error = "unknown verb";
  }
  return conv;
}

// Whether `verb` accepts an argument of `kind`.
constexpr bool VerbTakes(char verb, ArgKind kind) {
  switch (verb) {
    case 'd':
      return kind == ArgKind::kSigned || kind == ArgKind::kUnsigned;
    case 'f':
      return kind == ArgKind::kFloat;
    case 's':
      return kind == ArgKind::kString;
    case 'v':
      return true;
    default:
      return false;
  }
}

// Deliberately not constexpr: reaching it while a format string is checked in a constant
// expression stops the build, and the compiler's note shows the message.
void FormatStringError(const char* message);

consteval void CheckFormat(std::string_view fmt, std::span<const ArgKind> kinds) {
  std::size_t next = 0;
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%') {
      continue;
    }
    const Conversion conv = ParseConversion(fmt, i);
    if (conv.error != nullptr) {
      FormatStringError(conv.error);
    }
    i = conv.end - 1;
    if (conv.verb == '%') {
      continue;
    }
    if (next >= kinds.size()) {
      FormatStringError("too few arguments for the format string");
    }
    if (!VerbTakes(conv.verb, kinds[next])) {
      FormatStringError("verb does not take the type of its argument");
    }
    ++next;
  }
  if (next != kinds.size()) {
    FormatStringError("too many arguments for the format string");
  }
}

// One argument as the non-template formatting code sees it. Views, never owns, its value.
struct Arg {
  ArgKind kind = ArgKind::kSigned;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  std::string_view s;
  std::span<const double> list;
};

// The Arg that views `value`; `value` must outlive it.
template <Formattable T>
Arg MakeArg(const T& value) {
  Arg arg;
  arg.kind = KindOf<T>();
  if constexpr (KindOf<T>() == ArgKind::kSigned) {
    arg.i = static_cast<std::int64_t>(value);
  } else if constexpr (KindOf<T>() == ArgKind::kUnsigned) {
    arg.u = static_cast<std::uint64_t>(value);
  } else if constexpr (KindOf<T>() == ArgKind::kFloat) {
    arg.d = static_cast<double>(value);
  } else if constexpr (KindOf<T>() == ArgKind::kString) {
    arg.s = std::string_view(value);
  } else {
    arg.list = std::span<const double>(value);
  }
  return arg;
}

// Appends `fmt` formatted with `args` to `out`. `fmt` is expected to have passed the
// compile-time check for `args`; should it not, a broken conversion prints as "%!" followed
// by its verb, and a missing argument as "%!(MISSING)", instead of failing.
void AppendFormatted(std::string& out, std::string_view fmt, std::span<const Arg> args);

}  // namespace detail

// A format string checked against the argument types Args when it is constructed, which is
// always at compile time. Holds a view of the string literal; it does not own it.
template <class... Args>
class FormatString {
 public:
  template <class S>
  requires std::convertible_to<const S&, std::string_view>
  consteval FormatString(const S& text)  // NOLINT(google-explicit-constructor): by design
      : text_(text) {
    constexpr std::array<detail::ArgKind, sizeof...(Args)> kinds{
        detail::KindOf<std::remove_cvref_t<Args>>()...};
    detail::CheckFormat(text_, kinds);
  }

  [[nodiscard]] constexpr std::string_view Get() const { return text_; }

 private:
  std::string_view text_;
};

// Returns `fmt` formatted with `args`. Throws only what std::string throws (std::bad_alloc).
template <class... Args>
[[nodiscard]] std::string Format(FormatString<std::type_identity_t<Args>...> fmt,
                                 const Args&... args) {
  const std::array<detail::Arg, sizeof...(Args)> packed{detail::MakeArg(args)...};
  std::string out;
  detail::AppendFormatted(out, fmt.Get(), packed);
  return out;
}

}  // namespace format
