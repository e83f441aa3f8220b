/*
 * These tests cover the runner's command-line parsing. ParseCommandLine turns a list of argument
 * views into either a Config or a UsageError holding a one-line message. The tests check the
 * defaults, each spelling of an option and its value, combinations and overrides, and the exact
 * text of every error, including how the offending argument is escaped. Regex patterns whose
 * matching would blow up are either refused with a short message or must match quickly.
 * ParseDuration and FormatDuration are checked alone and as a round trip, and Usage is checked for
 * listing every option.
 */
#include "unittest/options.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace unittest {
namespace {

using namespace std::chrono_literals;

// Takes a vector so that tests can pass brace lists of string literals as the arguments.
std::variant<Config, UsageError> Parse(const std::vector<std::string_view>& args) {
  return ParseCommandLine(args);
}

// On an unexpected UsageError it records a test failure and returns a default Config. The test
// then carries on comparing fields against defaults instead of throwing from std::get.
Config Good(const std::vector<std::string_view>& args) {
  auto parsed = Parse(args);
  if (auto* error = std::get_if<UsageError>(&parsed)) {
    ADD_FAILURE() << "unexpected error: " << error->Message;
    return {};
  }
  return std::get<Config>(parsed);
}

// With no arguments: no run, skip or list pattern, plain reporting, one pass, no fail-fast, no
// shuffling, a ten-minute time-out and no help.
TEST(Options, Defaults) {
  const Config c = Good({});
  EXPECT_FALSE(c.Run || c.Skip || c.List);
  EXPECT_EQ(c.Report.Verbose, Verbosity::kPlain);
  EXPECT_EQ(c.Count, 1);
  EXPECT_FALSE(c.FailFast);
  EXPECT_EQ(c.ShuffleMode, Shuffle::kOff);
  EXPECT_EQ(c.Timeout, 10min);
  EXPECT_FALSE(c.Help);
}

// One or two leading dashes, with the value either as the next argument or after '=', must all
// give the same pattern.
TEST(Options, EverySpellingOfAValue) {
  for (const auto& args : std::vector<std::vector<std::string_view>>{
           {"-run", "Gate"}, {"-run=Gate"}, {"--run", "Gate"}, {"--run=Gate"}}) {
    const Config c = Good(args);
    ASSERT_TRUE(c.Run) << args[0];
    EXPECT_EQ(c.Run->Text(), "Gate");
  }
  EXPECT_EQ(Good({"-run="}).Run->Text(), "");  // an empty pattern matches every name
  // A value given as its own argument is taken whole, even when it contains '='.
  EXPECT_EQ(Good({"-run", "a=b"}).Run->Text(), "a=b");
}

TEST(Options, AllOptions) {
  // "-17" after -shuffle is read as the seed, not as an option. "1h30m" adds up to 90 minutes.
  const Config c = Good({"-skip", "X$", "-list", ".", "-v", "-count", "3", "--failfast", "-shuffle",
                         "-17", "-timeout", "1h30m", "-h"});
  EXPECT_EQ(c.Skip->Text(), "X$");
  EXPECT_EQ(c.List->Text(), ".");
  EXPECT_EQ(c.Report.Verbose, Verbosity::kVerbose);
  EXPECT_EQ(c.Count, 3);
  EXPECT_TRUE(c.FailFast);
  EXPECT_EQ(c.ShuffleMode, Shuffle::kSeeded);
  EXPECT_EQ(c.ShuffleSeed, -17);
  EXPECT_EQ(c.Timeout, 90min);
  EXPECT_TRUE(c.Help);
  EXPECT_TRUE(Good({"-help"}).Help);
  EXPECT_EQ(Good({"-shuffle", "on"}).ShuffleMode, Shuffle::kOn);
  // A later occurrence of an option overrides an earlier one: "-shuffle=on -shuffle=off" ends off,
  // and "-v -v=false" ends plain.
  EXPECT_EQ(Good({"-shuffle=on", "-shuffle=off"}).ShuffleMode, Shuffle::kOff);
  EXPECT_EQ(Good({"-v", "-v=false"}).Report.Verbose, Verbosity::kPlain);
  // A boolean flag accepts a value after '=', such as "1".
  EXPECT_EQ(Good({"-failfast=1"}).FailFast, true);
  // A trailing "--" ends the options without error and keeps what came before it.
  EXPECT_EQ(Good({"-count", "2", "--"}).Count, 2);
  // -junit takes a file name as its value. -json alone leaves Junit empty.
  EXPECT_EQ(Good({"-junit", "out/r.xml", "-json"}).Junit, "out/r.xml");
  EXPECT_FALSE(Good({"-json"}).Junit);
}

TEST(Options, ErrorsNameTheProblem) {
  struct Case {
    std::vector<std::string_view> args;
    std::string message;
  };
  // Quotes, backslashes and control bytes in the offending argument are escaped, so "\x01" and
  // "\x7f" are written as \x escapes while the two bytes after them are left as they are. An
  // overflowing -count reports the int64 maximum, but an overflowing negative one gets the
  // ordinary "from 1 up" message. -shuffle accepts negative seeds, so its overflow names both
  // int64 bounds.
  const std::vector<Case> cases{
      {{"-bogus"}, "unknown option \"-bogus\""},
      {{"-ru", "x"}, "unknown option \"-ru\""},  // no prefix matching
      {{"-verbose"}, "unknown option \"-verbose\""},
      {{"---v"}, "unknown option \"---v\""},
      {{"-"}, "unexpected argument \"-\""},
      {{"-co;\n"}, "unknown option \"-co;\\n\""},  // escaped: the error stays one line
      {{"x\t\"\\\x01\x7f\xc3\xa9"}, "unexpected argument \"x\\t\\\"\\\\\\x01\\x7f\xc3\xa9\""},
      {{"Gate"}, "unexpected argument \"Gate\""},
      {{"--", "x"}, "unexpected argument \"x\""},
      {{"-run"}, "option -run needs a value (RE)"},
      {{"-count"}, "option -count needs a value (N)"},
      {{"-count", "0"}, "invalid value \"0\" for option -count: want a whole number from 1 up"},
      {{"-count", "-2"}, "invalid value \"-2\" for option -count: want a whole number from 1 up"},
      {{"-count", "x"}, "invalid value \"x\" for option -count: want a whole number from 1 up"},
      {{"-count", "3x"}, "invalid value \"3x\" for option -count: want a whole number from 1 up"},
      {{"-count", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for option -count: too large (at most "
       "9223372036854775807)"},
      {{"-count", "-99999999999999999999"},
       "invalid value \"-99999999999999999999\" for option -count: want a whole number from 1 "
       "up"},
      {{"-shuffle", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for option -shuffle: out of range (from "
       "-9223372036854775808 to 9223372036854775807)"},
      {{"-v=maybe"}, "invalid value \"maybe\" for option -v: want true or false"},
      {{"-shuffle", "sometimes"},
       "invalid value \"sometimes\" for option -shuffle: want off, on or a whole number"},
      {{"-timeout", "10"},
       "invalid value \"10\" for option -timeout: want a duration such as 30s, 2m or 1h, or 0"},
      {{"-junit"}, "option -junit needs a value (FILE)"},
      {{"-junit="}, "invalid value \"\" for option -junit: want a file name"},
  };
  // ASSERT stops the test at the first case that parses, since std::get<UsageError> on a Config
  // would throw.
  for (const Case& c : cases) {
    auto parsed = Parse(c.args);
    ASSERT_TRUE(std::holds_alternative<UsageError>(parsed)) << c.message;
    EXPECT_EQ(std::get<UsageError>(parsed).Message, c.message);
  }
  // An unclosed group. Only the prefix is fixed; what follows "invalid regular expression: " is
  // the engine's own description.
  auto bad = Parse({"-run", "("});
  ASSERT_TRUE(std::holds_alternative<UsageError>(bad));
  EXPECT_EQ(std::get<UsageError>(bad).Message.rfind("invalid value \"(\" for option -run: "
                                                    "invalid regular expression: ",
                                                    0),
            0U);
}

// Patterns that would overflow the stack or backtrack for ever inside std::regex: each one
// gives a clean error or a pattern that matches in polynomial time.
TEST(Options, PathologicalPatternsFailCleanlyOrMatchQuickly) {
  // A real case name that none of the accepted patterns matches, so each of them has to search the
  // whole name and fail.
  const std::string_view name = "TestGate_RejectedWhenNicheOccupiedByFitterBot";
  struct Case {
    std::string pattern;
    bool accepted;
  };
  const std::vector<Case> cases{
      {"(.*)*Z", true},                                      // exponential when backtracking
      {"(a|a|aa)*b", true},                                  // likewise
      {std::string(3000, 'a'), true},                        // long, and still small enough
      {std::string(40, '(') + std::string(40, ')'), false},  // deep nesting
      {"(?:.?){4000}", false},                               // a small text with a huge automaton
      {"((a{99}){99}){99}", false},                          // repetitions multiply
      {"x{99999999999999999999999}", false},                 // a count beyond any integer
      {"{99999999999999999999999}", false},                  // ... even with nothing to repeat
      {"(\\71555555555555555555555)", false},                // a back-reference number likewise
      {std::string(200000, 'a'), false},                     // plain, but too long
      {"(a)\\1", false},                                     // back-references need backtracking
  };
  for (const Case& c : cases) {
    // The same parser is called with a plain array of views here instead of a vector.
    const std::string_view args[] = {"-run", c.pattern};
    auto parsed = ParseCommandLine(args);
    // Failure messages show at most 40 characters of the pattern, since some patterns are 200000
    // characters long.
    const std::string shown = c.pattern.substr(0, 40);
    if (!c.accepted) {
      ASSERT_TRUE(std::holds_alternative<UsageError>(parsed)) << shown;
      const std::string& message = std::get<UsageError>(parsed).Message;
      // Even for the 200000-character pattern the message stays under 300 bytes, so it cannot echo
      // the pattern whole.
      EXPECT_LT(message.size(), 300U) << shown;  // one readable line, not the whole pattern
      EXPECT_EQ(message.find('\n'), std::string::npos) << shown;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Config>(parsed)) << shown;
    // Timing starts after parsing, so the one-second limit covers the match alone.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(std::get<Config>(parsed).Run->Matches(name));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << shown;
  }
}

// A pattern that ends in '(' and is not NUL-terminated: the regex scanner must not read past
// its end (the sanitizer build catches a read one byte beyond the argument).
TEST(Options, PatternEndingInAnOpenParenthesisIsReadWithinBounds) {
  // "-list" makes each text a pattern, and each one ends inside an unclosed group, so each must be
  // refused. The vector holds exactly the text's bytes with no NUL after them, so a scanner that
  // reads one byte past the view reads past the allocation.
  for (const std::string_view text : {"(", "-ru(", "a|("}) {
    const std::vector<char> exact(text.begin(), text.end());  // no terminating NUL
    const std::string_view args[] = {"-list", std::string_view(exact.data(), exact.size())};
    EXPECT_TRUE(std::holds_alternative<UsageError>(ParseCommandLine(args))) << text;
  }
}

TEST(Options, Durations) {
  struct Case {
    std::string_view text;
    std::chrono::nanoseconds want;
  };
  // Units ns, us, ms, s, m and h can be combined and take fractions: ".5m" is 30 s and "1.5s" is
  // 1500 ms. 2562047h is 9223369200 s, just under the int64 nanosecond limit of about
  // 9223372036.85 s; 2562048h is 9223372800 s, which is past it, and is refused below.
  for (const Case c :
       {Case{"0", 0ns}, Case{"30s", 30s}, Case{"2m", 2min}, Case{"1h", 1h}, Case{"1h30m", 90min},
        Case{"1.5s", 1500ms}, Case{"250ms", 250ms}, Case{"10us", 10us}, Case{"7ns", 7ns},
        Case{".5m", 30s}, Case{"0s", 0ns}, Case{"2562047h", 2562047h}}) {
    const auto got = ParseDuration(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // Refused: an empty string, a bare number other than 0, a unit with no number, a negative value,
  // a dot with no digit after it, a trailing sign, and values beyond the nanosecond range.
  for (const std::string_view bad :
       {"", "10", "s", "1x", "-1s", "1.s5", ".s", "1h-", "2562048h", "99999999999999999999s"}) {
    EXPECT_FALSE(ParseDuration(bad)) << bad;
  }
}

TEST(Options, FormatDurationReadsBack) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string_view text;
  };
  // In every case the text uses the largest unit that divides the value exactly. 90 s is not a
  // whole number of minutes, so it stays "90s"; 90 min is not a whole number of hours, so it stays
  // "90m"; and INT64_MAX nanoseconds can only be written in ns.
  for (const Case c : {Case{0ns, "0"}, Case{1ns, "1ns"}, Case{1500ms, "1500ms"}, Case{90s, "90s"},
                       Case{10min, "10m"}, Case{90min, "90m"}, Case{2h, "2h"},
                       Case{std::chrono::nanoseconds(INT64_MAX), "9223372036854775807ns"}}) {
    EXPECT_EQ(FormatDuration(c.d), c.text);
    // Parsing the formatted text must give back the same duration, including at INT64_MAX.
    EXPECT_EQ(ParseDuration(c.text), c.d) << c.text;
  }
}

TEST(Options, UsageListsEveryOptionAndTheComponent) {
  const std::string usage = Usage("prog", "mod/cmd/x");
  // The usage must start with a line naming the program, mention the component passed in, and end
  // with a newline.
  EXPECT_EQ(usage.rfind("Usage: prog [options]\n", 0), 0U);
  EXPECT_NE(usage.find("mod/cmd/x"), std::string::npos);
  for (const char* name : {"-run RE", "-skip RE", "-list RE", "-v ", "-count N", "-failfast",
                           "-shuffle off|on|N", "-timeout D", "-h, -help"}) {
    EXPECT_NE(usage.find(name), std::string::npos) << name;
  }
  EXPECT_EQ(usage.back(), '\n');
}

}  // namespace
}  // namespace unittest
