#include "format/format.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace format::detail {

void FormatStringError(const char* message) {
  // Only reachable from a constant evaluation, which it ends; at run time nothing calls it.
  (void)message;
  std::abort();
}

namespace {

// Large enough for any double in fixed notation with precision up to 99 (309 integer digits,
// a sign, a point and the fraction), and for every integer.
using Buffer = std::array<char, 512>;

// The spelling of a non-finite double, or empty for a finite one.
std::string_view NonFinite(double value) {
  if (std::isnan(value)) {
    return "NaN";
  }
  if (std::isinf(value)) {
    return value > 0 ? "+Inf" : "-Inf";
  }
  return {};
}

// Pads `body` (whose sign, if any, is its first character) to the conversion's width.
void AppendPadded(std::string& out, const Conversion& conv, std::string_view body, bool numeric) {
  const auto width = static_cast<std::size_t>(conv.width);
  if (body.size() >= width) {
    out.append(body);
    return;
  }
  const std::size_t fill = width - body.size();
  if (conv.leftAlign) {
    out.append(body);
    out.append(fill, ' ');
  } else if (conv.zeroPad && numeric) {
    std::size_t sign = 0;
    if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
      sign = 1;
    }
    out.append(body.substr(0, sign));
    out.append(fill, '0');
    out.append(body.substr(sign));
  } else {
    out.append(fill, ' ');
    out.append(body);
  }
}

// Appends a number whose digits (with a leading '-' when negative) are `digits`.
void AppendNumber(std::string& out, const Conversion& conv, std::string_view digits) {
  if (conv.plusSign && (digits.empty() || digits[0] != '-')) {
    std::string signedDigits = "+";
    signedDigits.append(digits);
    AppendPadded(out, conv, signedDigits, true);
    return;
  }
  AppendPadded(out, conv, digits, true);
}

// What std::to_chars(value, options...) writes into `buf`, as a view of `buf`. The buffer
// is large enough for every value and option used here, so the conversion always succeeds.
template <class T, class... Options>
std::string_view ToChars(Buffer& buf, T value, Options... options) {
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value, options...);
  return {buf.data(), static_cast<std::size_t>(res.ptr - buf.data())};
}

template <class Int>
void AppendInteger(std::string& out, const Conversion& conv, Int value) {
  Buffer buf{};
  AppendNumber(out, conv, ToChars(buf, value));
}

std::string ShortestForm(double value) {
  if (const std::string_view word = NonFinite(value); !word.empty()) {
    return std::string(word);
  }
  Buffer buf{};
  // The scientific form tells the decimal exponent of the shortest digits ("d.ddde±XX").
  const std::string_view sci = ToChars(buf, value, std::chars_format::scientific);
  std::string_view expText = sci.substr(sci.find('e') + 1);
  if (expText.front() == '+') {
    expText.remove_prefix(1);
  }
  int exponent = 0;
  std::from_chars(expText.data(), expText.data() + expText.size(), exponent);
  if (exponent < -4 || exponent > 5) {
    return std::string(sci);
  }
  // Plain notation with the same shortest digits.
  return std::string(ToChars(buf, value, std::chars_format::fixed));
}

// A double under %f (fixed, default precision 6) or %v (shortest round-trip form).
void AppendFloat(std::string& out, const Conversion& conv, double value) {
  if (const std::string_view word = NonFinite(value); !word.empty()) {
    AppendPadded(out, conv, word, false);
    return;
  }
  if (conv.verb == 'v') {
    AppendNumber(out, conv, ShortestForm(value));
    return;
  }
  Buffer buf{};
  const int precision = conv.precision < 0 ? 6 : conv.precision;
  AppendNumber(out, conv, ToChars(buf, value, std::chars_format::fixed, precision));
}

void AppendValue(std::string& out, const Conversion& conv, const Arg& arg) {
  switch (arg.kind) {
    case ArgKind::kSigned:
      AppendInteger(out, conv, arg.i);
      return;
    case ArgKind::kUnsigned:
      AppendInteger(out, conv, arg.u);
      return;
    case ArgKind::kFloat:
      AppendFloat(out, conv, arg.d);
      return;
    case ArgKind::kString:
      AppendPadded(out, conv, arg.s, false);
      return;
    case ArgKind::kFloatList: {
      std::string body = "[";
      for (std::size_t k = 0; k < arg.list.size(); ++k) {
        if (k != 0) {
          body.push_back(' ');
        }
        body.append(ShortestForm(arg.list[k]));
      }
      body.push_back(']');
      AppendPadded(out, conv, body, false);
      return;
    }
  }
}

}  // namespace

void AppendFormatted(std::string& out, std::string_view fmt, std::span<const Arg> args) {
  std::size_t next = 0;
  std::size_t i = 0;
  while (i < fmt.size()) {
    const std::size_t percent = fmt.find('%', i);
    if (percent == std::string_view::npos) {
      out.append(fmt.substr(i));
      return;
    }
    out.append(fmt.substr(i, percent - i));
    const Conversion conv = ParseConversion(fmt, percent);
    if (conv.error != nullptr) {
      out.append("%!");
      if (conv.end == 0) {
        return;  // the string ended inside the conversion
      }
      out.push_back(conv.verb);
      i = conv.end;
      continue;
    }
    i = conv.end;
    if (conv.verb == '%') {
      out.push_back('%');
    } else if (next >= args.size()) {
      out.append("%!(MISSING)");
    } else if (!VerbTakes(conv.verb, args[next].kind)) {
      out.append("%!");
      out.push_back(conv.verb);
      ++next;
    } else {
      AppendValue(out, conv, args[next++]);
    }
  }
}

}  // namespace format::detail
