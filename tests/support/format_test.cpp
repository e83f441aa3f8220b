/*
 * Tests the formatter's verbs through the public Format call: %d integers with width and flags, %f
 * fixed doubles and their rounding, the spelling of NaN and infinities, %v's shortest round-trip
 * form for single values and bracketed lists, %s strings and %% escapes. A final test drives the
 * non-template core directly with argument lists that do not match the format string. The V helper
 * routes a single double through the list form of %v.
 */
#include "format/format.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

namespace format {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Wraps d in a one-element list and drops the first and last characters, the brackets: for 0.5,
// "[0.5]" gives "0.5".
std::string V(double d) {
  const std::vector<double> one{d};
  std::string s = Format("%v", one);
  return s.substr(1, s.size() - 2);  // without the brackets
}

TEST(Format, Integers) {
  EXPECT_EQ(Format("%d", 0), "0");
  EXPECT_EQ(Format("%d|%d", -42, 7U), "-42|7");
  EXPECT_EQ(Format("%d", std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(Format("%d", std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(Format("b_%04d", 7), "b_0007");
  EXPECT_EQ(Format("%04d", 12345), "12345");
  // The zero padding goes after the sign, and the width counts the sign: -5 at width 4 is "-005".
  EXPECT_EQ(Format("%04d", -5), "-005");
  EXPECT_EQ(Format("[%4d|%-4d|%+d]", 5, 5, 5), "[   5|5   |+5]");
}

TEST(Format, FixedDoubles) {
  EXPECT_EQ(Format("%.3f", 0.6), "0.600");
  EXPECT_EQ(Format("%.3f", 0.3970), "0.397");
  EXPECT_EQ(Format("%.3f", 0.0005), "0.001");  // 0.0005 is just above one half ulp
  EXPECT_EQ(Format("%.3f", 0.0625), "0.062");  // an exact tie rounds to even
  EXPECT_EQ(Format("%.6f", 1.0 / 3.0), "0.333333");
  EXPECT_EQ(Format("%f", 2.5), "2.500000");
  EXPECT_EQ(Format("%.0f", 1e21), "1000000000000000000000");
  EXPECT_EQ(Format("%.3f", -0.0), "-0.000");
  // Width 8 counts the sign and the point, so -1.5 at three places, "-1.500", gets two zeros after
  // the sign.
  EXPECT_EQ(Format("%08.3f", -1.5), "-001.500");
  EXPECT_EQ(Format("%.2fs", 0.004), "0.00s");
}

TEST(Format, NonFiniteSpelling) {
  EXPECT_EQ(Format("%.3f %.3f %.3f", kNaN, kInf, -kInf), "NaN +Inf -Inf");
  EXPECT_EQ(Format("%v %v", kNaN, -kInf), "NaN -Inf");
  EXPECT_EQ(Format("%06.3f|%05v", kInf, kNaN), "  +Inf|  NaN");  // never zero-padded
  // Finite values under %v do take zero padding, unlike the non-finite spellings above.
  EXPECT_EQ(Format("%05v", 1.5), "001.5");
}

TEST(Format, ShortestRoundTrip) {
  struct Case {
    double value;
    const char* text;
  };
  for (const Case c : {
           // These cases place the switch to exponent form: decimal exponents -4 through 5 print
           // fixed (0.0001, 123456.5), while -5 and 6 print with an exponent of at least two
           // digits (1e-05, 1e+06).
           Case{0.5, "0.5"},
           Case{0, "0"},
           Case{-0.0, "-0"},
           Case{1, "1"},
           Case{0.1, "0.1"},
           Case{1.0 / 3.0, "0.3333333333333333"},
           Case{0.0001, "0.0001"},
           Case{0.00001, "1e-05"},
           Case{0.000123, "0.000123"},
           Case{100000, "100000"},
           Case{123456.5, "123456.5"},
           Case{1e6, "1e+06"},
           Case{1234567, "1.234567e+06"},
           Case{-2.5e-7, "-2.5e-07"},
           Case{1e100, "1e+100"},
           Case{5e-324, "5e-324"},
           Case{std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
       }) {
    EXPECT_EQ(V(c.value), c.text) << c.text;
  }
}

TEST(Format, Lists) {
  const std::vector<double> mix{0.5, 0, 0.5};
  // Elements are joined by single spaces and zero prints as "0", so only the literal text says
  // "0.0".
  EXPECT_EQ(Format("tied mix = %v, want [0.5 0.0 0.5]", mix),
            "tied mix = [0.5 0 0.5], want [0.5 0.0 0.5]");
  EXPECT_EQ(Format("%v", std::vector<double>{}), "[]");
  // The span view covers the first element only.
  const std::span<const double> view(mix.data(), 1);
  EXPECT_EQ(Format("%v", view), "[0.5]");
  EXPECT_EQ(Format("%v", std::vector<double>{kNaN, 1e-5}), "[NaN 1e-05]");
}

TEST(Format, StringsAndPercent) {
  const std::string s = "abc";
  EXPECT_EQ(Format("%s|%s|%s", s, "lit", std::string_view("view")), "abc|lit|view");
  EXPECT_EQ(Format("[%5s|%-5s]", "ab", "ab"), "[   ab|ab   ]");
  EXPECT_EQ(Format("50%%: %d%%", 5), "50%: 5%");
  // %v also takes integers and strings.
  EXPECT_EQ(Format("%v %v", 12, "x"), "12 x");
  // Multibyte UTF-8 in the literal text is copied through unchanged.
  EXPECT_EQ(Format("Nash=%.3f ≥ %.3f – →", 0.6, 0.5), "Nash=0.600 ≥ 0.500 – →");
  EXPECT_EQ(Format("no verbs"), "no verbs");
}

// The non-template core must stay defined for strings the compile-time check never saw.
TEST(Format, UncheckedCoreDegradesVisibly) {
  const detail::Arg one = detail::MakeArg(1);
  std::string out;
  // With one argument, the first %d takes it. The second %d and the %s have no argument left, %q
  // is not a known verb, and a lone trailing % has no verb at all.
  detail::AppendFormatted(out, "%d %d|%s|%q|%", std::span<const detail::Arg>(&one, 1));
  EXPECT_EQ(out, "1 %!(MISSING)|%!(MISSING)|%!q|%!");
  out.clear();
  // An integer given to %s is reported as a mismatch.
  detail::AppendFormatted(out, "%s", std::span<const detail::Arg>(&one, 1));
  EXPECT_EQ(out, "%!s");
}

}  // namespace
}  // namespace format
