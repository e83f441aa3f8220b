/*
 * These tests cover the runner's reporters: JSON string escaping and UTC RFC 3339 times, plain
 * message lines, the JSON event stream, and the JUnit XML reporter. Reporters receive a sequence
 * of calls: ShuffleSeed, CaseStarted, EntryRecorded, CaseFinished, RunFinished and Text. The JSON
 * reporter writes one line per event through an Output into a string, and the tests compare that
 * string whole. The JUnit reporter comes from JunitReporter::Create and writes to a temporary file
 * in the target's folder; at the first RunFinished the finished file takes the target's path.
 * TempDir lets the tests see which files exist at each step. PrepareTimeout and TimeoutTail supply
 * the pieces written when a case times out, and they must equal the ordinary file.
 */
#include "unittest/reporter.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "testing/json_reader.hpp"
#include "unittest/junit.hpp"

namespace unittest {
namespace {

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
    // Besides matching the expected text, each output must be accepted by a separate JSON parser.
    EXPECT_TRUE(json_reader::Parse(got)) << got;  // and it reads as JSON
  }
}

TEST(Json, TimesAreRfc3339InUtc) {
  using namespace std::chrono;
  // The zero WallTime is the Unix epoch, written with six fractional digits and a trailing Z.
  EXPECT_EQ(Rfc3339(WallTime()), "1970-01-01T00:00:00.000000Z");
  // 2024-02-29 23:59:58.000007 UTC: a leap day, just before midnight.
  const auto t = sys_days(year(2024) / February / 29) + hours(23) + minutes(59) + seconds(58) +
                 microseconds(7);
  EXPECT_EQ(Rfc3339(time_point_cast<WallTime::duration>(t)), "2024-02-29T23:59:58.000007Z");
  // A time before the epoch: midnight of 1969-12-31 plus 1.5 s is -86398.5 s from the epoch. It
  // must still land on that day at 00:00:01.5, so the split into days and time of day must round
  // toward earlier days, not toward zero.
  EXPECT_EQ(Rfc3339(time_point_cast<WallTime::duration>(sys_days(year(1969) / December / 31) +
                                                        milliseconds(1500))),
            "1969-12-31T00:00:01.500000Z");
}

// With a file, MessageLine gives "file:line: text". With an empty file it gives the bare text.
// Either way a trailing newline is dropped.
TEST(Reporters, MessageLinesAsThePlainReportPrintsThem) {
  EXPECT_EQ(MessageLine(Message{"arena_test.cpp", 71, "single: NashValue = 0.300, want 0.7"}),
            "arena_test.cpp:71: single: NashValue = 0.300, want 0.7");
  EXPECT_EQ(MessageLine(Message{"", 0, "case died of signal SIGABRT (aborted)\n"}),
            "case died of signal SIGABRT (aborted)");
  // RenderMessage indents the first line by four spaces and each continuation line by eight, and
  // ends with a newline.
  EXPECT_EQ(RenderMessage(Message{"a.cpp", 3, "one\ntwo\n"}), "    a.cpp:3: one\n        two\n");
}

// Every event in the JSON form: one valid object a line, in order, with its fields.
TEST(Reporters, JsonGivesOneObjectPerEvent) {
  // The reporter writes through out into text, which is compared whole at the end.
  std::string text;
  Output out(text);
  const auto reporter = MakeJsonReporter(out);
  // One day after the epoch, so every line's time reads 1970-01-02T00:00:00.000000Z.
  const WallTime at = WallTime() + std::chrono::seconds(86400);
  reporter->ShuffleSeed(-42, at);
  reporter->CaseStarted("TestA", at);
  const Message m{"x.cpp", 9, "bad \"q\"\n"};
  reporter->EntryRecorded("TestA", m, at);
  // With the fourth field true, the entry is output the case wrote. It appears as written, newline
  // kept, with no file prefix. The entry above is instead shown as "x.cpp:9: ..." without its
  // newline.
  const Message wrote{"", 0, "half \"line\"\n", true};
  reporter->EntryRecorded("TestA", wrote, at);
  const std::array entries{m, wrote};
  // The entries passed again to CaseFinished produce no further output events; only the fail event
  // with the elapsed time follows.
  reporter->CaseFinished(CaseResult{"TestA", Outcome::kFailed, entries, 0.25, at});
  reporter->CaseStarted("TestB", at);
  reporter->CaseFinished(CaseResult{"TestB", Outcome::kPassed, {}, 0, at});
  // The run-level event carries no case and prints the 1.5 s elapsed with six decimals, as the
  // case events do.
  reporter->RunFinished(RunResult{false, 2, 1.5, at, {}});
  // Text is split at newlines into one output event per line. The newlines are dropped, and no
  // case is named.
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

// Both forms escape <, > and &, and leave ' alone. Attributes also turn the double quote, tab,
// newline and carriage return into references. Bodies keep the quote, tab and newline and only
// write the carriage return as &#13;. The other control bytes, NUL included, become the
// replacement sequence, while \x7f is kept.
TEST(Junit, TextIsEscapedAndNeverCarriesWhatXmlForbids) {
  struct Case {
    std::string_view text;
    std::string_view body;       // as character data
    std::string_view attribute;  // as a double-quoted attribute's value
  };
  const std::string_view fffd = "\xef\xbf\xbd";
  const Case cases[] = {
      {"plain", "plain", "plain"},
      {"a<b>&c", "a&lt;b&gt;&amp;c", "a&lt;b&gt;&amp;c"},
      {"say \"hi\" 'x'", "say \"hi\" 'x'", "say &quot;hi&quot; 'x'"},
      {"t\tn\nr\r", "t\tn\nr&#13;", "t&#9;n&#10;r&#13;"},
      {std::string_view("\x01\x00\x1f\x7f", 4), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\x7f",
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\x7f"},
      {"\xc3\xa9 \xe2\x89\xa5", "\xc3\xa9 \xe2\x89\xa5", "\xc3\xa9 \xe2\x89\xa5"},
      {"\xff", fffd, fffd},  // not UTF-8
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd",
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate
      {"\xef\xbf\xbe\xef\xbf\xbf", "\xef\xbf\xbd\xef\xbf\xbd",
       "\xef\xbf\xbd\xef\xbf\xbd"},  // U+FFFE, U+FFFF
      {"\xef\xbf\xbd\xef\xbf\xbc", "\xef\xbf\xbd\xef\xbf\xbc",
       "\xef\xbf\xbd\xef\xbf\xbc"},                                  // U+FFFD, U+FFFC
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},  // U+10FFFF
  };
  for (const Case& c : cases) {
    // The second argument true selects attribute escaping.
    EXPECT_EQ(XmlText(c.text), c.body) << c.body;
    EXPECT_EQ(XmlText(c.text, true), c.attribute) << c.attribute;
  }
}

// A folder of its own for the files of one test, removed with what is left in it.
class TempDir {
 public:
  // mkdtemp fills in the X's in place. If it fails, path_ is left empty, so Names finds nothing
  // and tests that build on Path get paths that cannot be used.
  TempDir() {
    std::string pattern = "/tmp/junit_test_XXXXXX";
    path_ = mkdtemp(pattern.data()) != nullptr ? pattern : "";
  }
  // Copying is deleted because each copy's destructor would remove the same folder.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // unlink removes only files. A test that leaves a subfolder must remove it itself, or the rmdir
  // below fails and the folder stays.
  ~TempDir() {
    for (const std::string& name : Names()) {
      unlink((path_ + "/" + name).c_str());
    }
    rmdir(path_.c_str());
  }
  [[nodiscard]] const std::string& Path() const { return path_; }
  // The names in the folder.
  [[nodiscard]] std::vector<std::string> Names() const {
    std::vector<std::string> names;
    if (DIR* dir = opendir(path_.c_str())) {
      while (const dirent* entry = readdir(dir)) {
        // readdir also returns "." and "..". Skipping them leaves only what tests created, in
        // readdir's order, which need not be sorted.
        if (std::string_view(entry->d_name) != "." && std::string_view(entry->d_name) != "..") {
          names.emplace_back(entry->d_name);
        }
      }
      closedir(dir);
    }
    return names;
  }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Create returns either the reporter or an error message. An error becomes a test failure and a
// nullptr, which callers check with ASSERT. "mod/cmd/x" is the name the file shows as the suite
// name and each classname.
std::unique_ptr<JunitReporter> MakeJunit(const std::string& path) {
  auto made = JunitReporter::Create(path, "mod/cmd/x");
  if (auto* error = std::get_if<std::string>(&made)) {
    ADD_FAILURE() << *error;
    return nullptr;
  }
  return std::move(std::get<std::unique_ptr<JunitReporter>>(made));
}

const WallTime kAt = WallTime() + std::chrono::seconds(86400);

// Every element and attribute of the file, for a case of each kind; the file appears only
// when the run ends, whole, and nothing else is left beside it.
TEST(Junit, TheFileHasATestcaseForEveryCaseRun) {
  const TempDir dir;
  const std::string path = dir.Path() + "/report.xml";
  const auto junit = MakeJunit(path);
  ASSERT_NE(junit, nullptr);
  junit->ShuffleSeed(7, kAt);
  const Message first{"x.cpp", 9, "got <1> & \"2\""};
  const Message second{"x.cpp", 10, "two\nlines"};
  const Message wrote{"", 0, "printed\n", true};
  const Message died{"", 0, "case died of signal SIGSEGV (segmentation fault)"};
  // The entry flagged true goes into system-out. The two file entries of the failed case join into
  // one failure element, whose message is the first line and whose body holds every line, each
  // ending in a newline.
  const std::array failed{wrote, first, second};
  // Here the entry with a file becomes a failure and the one without becomes an error of type
  // "died"; the case that threw gets an error of type "threw".
  const std::array crashed{first, died};
  const std::array threw{Message{"", 0, "case threw an exception of type int"}};
  junit->CaseFinished(CaseResult{"TestPasses", Outcome::kPassed, {}, 0.5, kAt});
  junit->CaseFinished(CaseResult{"TestFails", Outcome::kFailed, failed, 0.25, kAt});
  junit->CaseFinished(CaseResult{"TestCrashes", Outcome::kDied, crashed, 0, kAt});
  junit->CaseFinished(CaseResult{"TestThrows", Outcome::kThrew, threw, 0, kAt});
  // Before the run ends, the folder holds only the temporary file, not report.xml.
  EXPECT_EQ(dir.Names().size(), 1U);  // the temporary file only
  EXPECT_NE(dir.Names().front(), "report.xml");
  // failures is 2 because both the failed case and the case that died carry a failure element.
  // errors is 2 because the case that died and the case that threw each carry an error.
  junit->RunFinished(RunResult{false, 4, 1.5, kAt, {}});
  EXPECT_EQ(junit->Error(), "");
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"report.xml"});
  EXPECT_EQ(
      ReadFile(path),
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<testsuites tests=\"4\" failures=\"2\" errors=\"2\" skipped=\"0\" time=\"1.500000\">\n"
      "  <testsuite name=\"mod/cmd/x\" tests=\"4\" failures=\"2\" errors=\"2\" skipped=\"0\" "
      "time=\"1.500000\" timestamp=\"1970-01-01T23:59:58.500000Z\">\n"
      "    <properties>\n      <property name=\"shuffle\" value=\"7\"/>\n    </properties>\n"
      "    <testcase name=\"TestPasses\" classname=\"mod/cmd/x\" time=\"0.500000\">\n"
      "    </testcase>\n"
      "    <testcase name=\"TestFails\" classname=\"mod/cmd/x\" time=\"0.250000\">\n"
      "      <failure message=\"x.cpp:9: got &lt;1&gt; &amp; &quot;2&quot;\" type=\"failed\">"
      "x.cpp:9: got &lt;1&gt; &amp; \"2\"\nx.cpp:10: two\nlines\n</failure>\n"
      "      <system-out>printed\n</system-out>\n"
      "    </testcase>\n"
      "    <testcase name=\"TestCrashes\" classname=\"mod/cmd/x\" time=\"0.000000\">\n"
      "      <failure message=\"x.cpp:9: got &lt;1&gt; &amp; &quot;2&quot;\" type=\"failed\">"
      "x.cpp:9: got &lt;1&gt; &amp; \"2\"\n</failure>\n"
      "      <error message=\"case died of signal SIGSEGV (segmentation fault)\" type=\"died\">"
      "case died of signal SIGSEGV (segmentation fault)\n</error>\n"
      "    </testcase>\n"
      "    <testcase name=\"TestThrows\" classname=\"mod/cmd/x\" time=\"0.000000\">\n"
      "      <error message=\"case threw an exception of type int\" type=\"threw\">"
      "case threw an exception of type int\n</error>\n"
      "    </testcase>\n"
      "  </testsuite>\n</testsuites>\n");
  // Only the first end writes.
  junit->RunFinished(RunResult{true, 0, 0, kAt, {}});
  // The second end reports zero tests, so finding tests="4" shows the file was not rewritten.
  EXPECT_NE(ReadFile(path).find("tests=\"4\""), std::string::npos);
}

// What a time-out inside a case leaves (the pieces the signal handler writes) is the file
// the ordinary end would write for the same case and verdict.
TEST(Junit, TheTimeOutsPiecesAreTheFileOfATimedOutCase) {
  const TempDir dir;
  const Message first{"x.cpp", 9, "before the sleep"};
  const Message timedOut{"", 0,
                         "TestSleeps timed out: still running when the run passed -timeout 1s"};
  const RunResult verdict{false, 2, 1.0, kAt, {}};
  // The comparison is made both with and without entries recorded before the time-out.
  for (const bool recorded : {false, true}) {
    const auto ordinary = MakeJunit(dir.Path() + "/ordinary.xml");
    const auto tail = MakeJunit(dir.Path() + "/tail.xml");
    ASSERT_TRUE(ordinary && tail);
    for (JunitReporter* junit : {ordinary.get(), tail.get()}) {
      junit->CaseFinished(CaseResult{"TestPasses", Outcome::kPassed, {}, 0.5, kAt});
    }
    // The tail gets the case name, the time-out message, the elapsed time and the verdict before
    // anything times out. Its entries come only through EntryRecorded, including one of captured
    // output.
    tail->PrepareTimeout("TestSleeps", timedOut, 0.5, verdict);
    std::vector<Message> entries;
    if (recorded) {
      tail->EntryRecorded("TestSleeps", first, kAt);
      tail->EntryRecorded("TestSleeps", Message{"", 0, "captured\n", true}, kAt);
      entries.push_back(first);
    }
    // The ordinary reporter gets the recorded file entry, if any, plus the time-out message as a
    // kTimedOut case, followed by the same verdict.
    entries.push_back(timedOut);
    ordinary->CaseFinished(CaseResult{"TestSleeps", Outcome::kTimedOut, entries, 0.5, kAt});
    ordinary->RunFinished(verdict);
    std::string pieces;
    // The pieces are joined in order, and the result must equal the ordinary file byte for byte.
    for (const std::string_view piece : tail->TimeoutTail()) {
      pieces += piece;
    }
    EXPECT_EQ(pieces, ReadFile(dir.Path() + "/ordinary.xml")) << recorded;
  }
}

TEST(Junit, APathThatCannotBeWrittenIsKnownAtOnce) {
  const TempDir dir;
  // A path inside a folder that does not exist, a path that is itself a folder, and an empty path:
  // each must be refused by Create with a message that starts by naming the path.
  for (const std::string& path :
       {dir.Path() + "/no/such/folder/r.xml", dir.Path(), std::string()}) {
    auto made = JunitReporter::Create(path, "mod");
    ASSERT_TRUE(std::holds_alternative<std::string>(made)) << path;
    EXPECT_EQ(std::get<std::string>(made).rfind("cannot write the JUnit report " + path + ": ", 0),
              0U)
        << std::get<std::string>(made);
  }
  // The refused attempts leave no temporary file behind.
  EXPECT_TRUE(dir.Names().empty());
  // A report never ended leaves nothing behind.
  { const auto junit = MakeJunit(dir.Path() + "/r.xml"); }
  // A reporter destroyed without RunFinished removes its temporary file.
  EXPECT_TRUE(dir.Names().empty());
}

// Every attribute is escaped as an attribute (quotes, markup, and tab, newline and carriage
// return as character references, which a reader keeps): the suite's name, a case's name and
// classname, a failure's message, an error's message, and the refusal of a filter. Bodies
// keep their quotes and newlines.
TEST(Junit, EveryAttributeIsEscaped) {
  const TempDir dir;
  const std::string path = dir.Path() + "/report.xml";
  // kOdd holds each character that escaping treats specially. kAttribute and kBody are its two
  // escaped forms, following the rules of the XmlText test.
  constexpr std::string_view kOdd = "a\"<b>&'\t\n\rc";
  constexpr std::string_view kAttribute = "a&quot;&lt;b&gt;&amp;'&#9;&#10;&#13;c";
  constexpr std::string_view kBody = "a\"&lt;b&gt;&amp;'\t\n&#13;c";
  auto made = JunitReporter::Create(path, std::string(kOdd));
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<JunitReporter>>(made));
  JunitReporter& junit = *std::get<std::unique_ptr<JunitReporter>>(made);
  const std::string text(kOdd);
  const std::array entries{Message{"f.cpp", 3, text}, Message{"", 0, text}};
  // The case name is kOdd as well, and the classname is the suite name given to Create.
  junit.CaseFinished(CaseResult{kOdd, Outcome::kDied, entries, 0.25, kAt});
  // The last field of RunResult, here kOdd, adds a testcase named "selection" with an error of
  // type "no case selected". That is why the file shows 2 tests and 2 errors although only one
  // case ran.
  junit.RunFinished(RunResult{false, 1, 1.0, kAt, kOdd});
  ASSERT_EQ(junit.Error(), "");
  const std::string a(kAttribute);
  const std::string b(kBody);
  EXPECT_EQ(ReadFile(path),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<testsuites tests=\"2\" failures=\"1\" errors=\"2\" skipped=\"0\" time=\"1.000000\">\n"
            "  <testsuite name=\"" +
                a +
                "\" tests=\"2\" failures=\"1\" errors=\"2\" skipped=\"0\" "
                "time=\"1.000000\" timestamp=\"1970-01-01T23:59:59.000000Z\">\n"
                "    <testcase name=\"" +
                a + "\" classname=\"" + a +
                "\" time=\"0.250000\">\n"
                "      <failure message=\"f.cpp:3: " +
                a + "\" type=\"failed\">f.cpp:3: " + b +
                "\n</failure>\n"
                "      <error message=\"" +
                a + "\" type=\"died\">" + b +
                "\n</error>\n"
                "    </testcase>\n"
                "    <testcase name=\"selection\" classname=\"" +
                a +
                "\" time=\"0.000000\">\n"
                "      <error message=\"" +
                a + "\" type=\"no case selected\">" + b +
                "\n</error>\n"
                "    </testcase>\n"
                "  </testsuite>\n</testsuites>\n");
}

// The file gets the permissions an ordinary new file would (0666 less the umask), not the
// temporary file's 0600, and replaces what was at the path.
TEST(Junit, TheFileHasTheModeOfAnOrdinaryFile) {
  const TempDir dir;
  const std::string path = dir.Path() + "/report.xml";
  // Each mask is tried over an earlier file left at 0600, so the mode checked is the new file's. A
  // mask of 022 must give 0644, 027 gives 0640, and 0 gives 0666.
  for (const mode_t mask : {mode_t{022}, mode_t{027}, mode_t{0}}) {
    std::ofstream(path) << "an earlier run's file";
    chmod(path.c_str(), 0600);
    // The mask is set only around Create and restored at once, yet the final file must still have
    // the mode that mask gives.
    const mode_t before = umask(mask);
    auto made = JunitReporter::Create(path, "mod");
    umask(before);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<JunitReporter>>(made));
    std::get<std::unique_ptr<JunitReporter>>(made)->RunFinished(RunResult{true, 0, 0, kAt, {}});
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777U, 0666U & ~mask) << std::oct << mask;
    EXPECT_EQ(ReadFile(path).rfind("<?xml", 0), 0U);
  }
}

// A write or a rename that fails at the end is an error that names the path and the cause;
// it leaves no temporary file, and the file of an earlier run at the path as it was.
TEST(Junit, AFailedWriteLeavesTheEarlierFileAndNoTemporary) {
  const TempDir dir;
  const std::string path = dir.Path() + "/report.xml";
  std::ofstream(path) << "an earlier run's file";
  {
    const auto junit = MakeJunit(path);
    ASSERT_NE(junit, nullptr);
    junit->CaseFinished(CaseResult{"TestPasses", Outcome::kPassed, {}, 0.5, kAt});
    // The temporary file's descriptor now writes to a full device.
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    // dup2 returns the target descriptor when it succeeds.
    ASSERT_EQ(dup2(full, junit->TempFd()), junit->TempFd());
    close(full);
    junit->RunFinished(RunResult{true, 1, 0.5, kAt, {}});
    EXPECT_EQ(junit->Error(), "writing the JUnit report " + path + ": No space left on device");
    // The failed write leaves no temporary file, and the earlier report.xml is unchanged.
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"report.xml"});
    EXPECT_EQ(ReadFile(path), "an earlier run's file");
  }
  // After the reporter is destroyed, the folder still holds only the earlier file.
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"report.xml"});

  // The path became a folder (not empty) while the run ran: the rename fails.
  const std::string later = dir.Path() + "/later.xml";
  const auto junit = MakeJunit(later);
  ASSERT_NE(junit, nullptr);
  // The target path becomes a non-empty folder after Create, so putting the file in place fails at
  // RunFinished. The text after the path is the system's reason, so only the prefix is checked.
  ASSERT_EQ(mkdir(later.c_str(), 0700), 0);
  std::ofstream(later + "/inside") << "x";
  junit->RunFinished(RunResult{true, 0, 0, kAt, {}});
  EXPECT_EQ(junit->Error().rfind("writing the JUnit report " + later + ": ", 0), 0U)
      << junit->Error();
  std::vector<std::string> names = dir.Names();
  // Sorted because readdir gives no fixed order. Neither the failed write nor the failed rename
  // left a temporary file beside these two names.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"later.xml", "report.xml"}));
  // Removed here because TempDir's destructor only unlinks, and its rmdir would fail while this
  // subfolder remains.
  unlink((later + "/inside").c_str());
  rmdir(later.c_str());
}

}  // namespace
}  // namespace unittest
