/*
 * Tests the reporter's JSON helpers and reporters: JsonString escapes text and replaces bytes that
 * are not valid UTF-8, Rfc3339 formats wall times in UTC to the microsecond, MessageLine and
 * RenderMessage format messages for the plain report, and the JSON reporter writes one object a
 * line for each event. The reporter writes into a string through an Output, so each test compares
 * exact text.
 */
#include "unittest/reporter.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <string_view>

#include "testing/json_reader.hpp"

namespace unittest {
namespace {

// Each bad byte becomes one U+FFFD (EF BF BD): the overlong two-byte '/' gives two replacements,
// the surrogate and the three-byte overlong give three each.
TEST(Json, StringsAreEscapedAsJsonRequires) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string_view("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"\x7f", "\"\x7f\""},  // DEL needs no escape
      {"\xc3\xa9 \xe2\x89\xa5 \xf0\x9f\x98\x80", "\"\xc3\xa9 \xe2\x89\xa5 \xf0\x9f\x98\x80\""},
      {"\xff", "\"\xef\xbf\xbd\""},                                  // not UTF-8 at all
      {"a\x80z", "\"a\xef\xbf\xbdz\""},                              // a stray continuation byte
      {"\xc3", "\"\xef\xbf\xbd\""},                                  // a sequence cut short
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},                  // an overlong '/'
      {"\xe0\x80\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // overlong, 3 bytes
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // a surrogate
      {"\xf4\x90\x80\x80",                                           // beyond U+10FFFF
       "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},  // U+10FFFF itself
  };
  for (const Case& c : cases) {
    const std::string got = JsonString(c.text);
    EXPECT_EQ(got, c.want) << c.want;
    // Equality alone would not show the output is valid JSON, so it is also parsed back.
    EXPECT_TRUE(json_reader::Parse(got)) << got;  // and it reads as JSON
  }
}

TEST(Json, TimesAreRfc3339InUtc) {
  using namespace std::chrono;
  // A default WallTime is the epoch, and the fraction always has six digits.
  EXPECT_EQ(Rfc3339(WallTime()), "1970-01-01T00:00:00.000000Z");
  // 2024-02-29 23:59:58.000007 UTC: a leap day, just before midnight.
  const auto t = sys_days(year(2024) / February / 29) + hours(23) + minutes(59) + seconds(58) +
                 microseconds(7);
  EXPECT_EQ(Rfc3339(time_point_cast<WallTime::duration>(t)), "2024-02-29T23:59:58.000007Z");
  // 1500 ms after the start of 1969-12-31 lies before the epoch, yet the expected text is still
  // the calendar time, ending in .500000.
  EXPECT_EQ(Rfc3339(time_point_cast<WallTime::duration>(sys_days(year(1969) / December / 31) +
                                                        milliseconds(1500))),
            "1969-12-31T00:00:01.500000Z");
}

TEST(Reporters, MessageLinesAsThePlainReportPrintsThem) {
  EXPECT_EQ(MessageLine(Message{"arena_test.cpp", 71, "single: NashValue = 0.300, want 0.7"}),
            "arena_test.cpp:71: single: NashValue = 0.300, want 0.7");
  EXPECT_EQ(MessageLine(Message{"", 0, "case died of signal SIGABRT (aborted)\n"}),
            "case died of signal SIGABRT (aborted)");
  // The first line is indented by four spaces and each further line by eight.
  EXPECT_EQ(RenderMessage(Message{"a.cpp", 3, "one\ntwo\n"}), "    a.cpp:3: one\n        two\n");
}

// Every event in the JSON form: one valid object a line, in order, with its fields.
TEST(Reporters, JsonGivesOneObjectPerEvent) {
  std::string text;
  Output out(text);
  const auto reporter = MakeJsonReporter(out);
  // One day after the epoch, so every line starts with the prefix held in t.
  const WallTime at = WallTime() + std::chrono::seconds(86400);
  reporter->ShuffleSeed(-42, at);
  reporter->CaseStarted("TestA", at);
  const Message m{"x.cpp", 9, "bad \"q\"\n"};
  reporter->EntryRecorded("TestA", m, at);
  // The trailing true marks captured output: unlike m, it gets no file prefix and keeps its
  // newline, escaped.
  const Message wrote{"", 0, "half \"line\"\n", true};
  reporter->EntryRecorded("TestA", wrote, at);
  const std::array entries{m, wrote};
  // The entries are not written again: the fail line carries only the elapsed time, with six
  // decimals.
  reporter->CaseFinished(CaseResult{"TestA", Outcome::kFailed, entries, 0.25, at});
  reporter->CaseStarted("TestB", at);
  reporter->CaseFinished(CaseResult{"TestB", Outcome::kPassed, {}, 0, at});
  // Without a case name, the run's verdict is the last fail line, with its elapsed time.
  reporter->RunFinished(RunResult{false, 2, 1.5, at});
  // Text is split at newlines into one output object for each line, with no case field.
  reporter->Text("line one\nline two\n", at);
  const std::string t = R"({"time":"1970-01-02T00:00:00.000000Z",)";
  EXPECT_EQ(
      text,
      t + "\"action\":\"shuffle\",\"seed\":-42}\n" + t +
          "\"action\":\"run\",\"case\":\"TestA\"}\n" + t +
          "\"action\":\"output\",\"case\":\"TestA\",\"output\":\"x.cpp:9: bad \\\"q\\\"\"}\n" + t +
          // Captured output as written, its newline kept.
          "\"action\":\"output\",\"case\":\"TestA\",\"output\":\"half \\\"line\\\"\\n\"}\n" + t +
          "\"action\":\"fail\",\"case\":\"TestA\",\"elapsed\":0.250000}\n" + t +
          "\"action\":\"run\",\"case\":\"TestB\"}\n" + t +
          "\"action\":\"pass\",\"case\":\"TestB\",\"elapsed\":0.000000}\n" + t +
          "\"action\":\"fail\",\"elapsed\":1.500000}\n" + t +
          "\"action\":\"output\",\"output\":\"line one\"}\n" + t +
          "\"action\":\"output\",\"output\":\"line two\"}\n");
}

}  // namespace
}  // namespace unittest
