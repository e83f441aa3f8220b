/*
 * Exercises the runner end to end: each test builds a Runner over a small case table with two
 * output strings and the component path "mod/cmd/x", runs it as "prog" with some options, and
 * checks its exit status and what it wrote to standard output and error. RunWith does the building
 * and running. Stable rewrites times and source lines so a whole report can be compared as text.
 * The later tables hold cases that raise signals, end their process or sleep, to show how each
 * such end is reported and whether later cases still run.
 */
#include "unittest/runner.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "report_text.hpp"
#include "unittest/reporter.hpp"

namespace unittest {
namespace {

void TestPasses(CaseHandle&) {}
// The second message holds a newline; the expected reports show its second line as a continuation
// indented four spaces further, and the trailing newline adds no empty line.
void TestFails(CaseHandle& t) {
  t.Reportf("first: %d != %d", 1, 2);
  t.Report("line one\nline two\n");
}
// The message is recorded before the throw, so the report shows it first, then the exception's
// type and its what() text.
void TestThrows(CaseHandle& t) {
  t.Report("before the throw");
  throw std::runtime_error("boom");
}
// An int is not a std::exception, so the report can name only its type.
void TestThrowsInt(CaseHandle&) { throw 7; }
void TestAlsoPasses(CaseHandle&) {}

// Table order is the order of the plain report. "Passes" is in two of the names, so -run "Passes"
// selects both TestPasses and TestAlsoPasses.
constexpr std::array kFixture{
    CaseEntry{"TestPasses", &TestPasses},         CaseEntry{"TestFails", &TestFails},
    CaseEntry{"TestThrows", &TestThrows},         CaseEntry{"TestThrowsInt", &TestThrowsInt},
    CaseEntry{"TestAlsoPasses", &TestAlsoPasses},
};

struct Outcome {
  int status;
  std::string out, err;
};

// `extra` is taken by value so its Cases can be replaced while any other table, such as
// Benchmarks, reaches the runner unchanged.
Outcome RunWith(std::span<const CaseEntry> cases, std::vector<std::string_view> args,
                Tables extra = {}) {
  std::string out, err;
  extra.Cases = cases;
  Runner runner(extra, Setup{Output(out), Output(err), "mod/cmd/x"});
  const int status = runner.Run("prog", args);
  return {status, out, err};
}

// The plain report of TestFails, times and lines made stable.
const std::string kTestFailsReport =
    "--- FAIL: TestFails (T)\n"
    "    runner_test.cpp:N: first: 1 != 2\n"
    "    runner_test.cpp:N: line one\n"
    "        line two\n";

// The report with its times and source lines made stable.
std::string Stable(const std::string& report) {
  // Compiled once. After StableTimes turns the times into "(T)", this turns each number after the
  // file name into N.
  static const std::regex lines(R"(runner_test\.cpp:\d+:)");
  return std::regex_replace(report_text::StableTimes(report), lines, "runner_test.cpp:N:");
}

TEST(Runner, PlainReportShowsOnlyFailuresInOrder) {
  // No options selects every case in plain mode, so passing cases leave no line.
  const Outcome o = RunWith(kFixture, {});
  EXPECT_EQ(o.status, kExitFailed);
  EXPECT_EQ(Stable(o.out), kTestFailsReport +
                               "--- FAIL: TestThrows (T)\n"
                               "    runner_test.cpp:N: before the throw\n"
                               "    case threw an exception of type std::runtime_error: boom\n"
                               "--- FAIL: TestThrowsInt (T)\n"
                               "    case threw an exception of type int\n"
                               "FAIL\n");
  EXPECT_EQ(o.err, "");
}

TEST(Runner, VerboseReportAnnouncesEveryCase) {
  // "Passes|Fails" matches TestPasses, TestFails and TestAlsoPasses but neither Throws case. In
  // verbose mode a case's messages come before its FAIL line, while the plain report puts them
  // after.
  const Outcome o = RunWith(kFixture, {"-v", "-run", "Passes|Fails"});
  EXPECT_EQ(o.status, kExitFailed);
  EXPECT_EQ(Stable(o.out),
            "=== RUN   TestPasses\n"
            "--- PASS: TestPasses (T)\n"
            "=== RUN   TestFails\n"
            "    runner_test.cpp:N: first: 1 != 2\n"
            "    runner_test.cpp:N: line one\n"
            "        line two\n"
            "--- FAIL: TestFails (T)\n"
            "=== RUN   TestAlsoPasses\n"
            "--- PASS: TestAlsoPasses (T)\n"
            "FAIL\n");
}

TEST(Runner, MessagesCarryTheLineOfTheCall) {
  CaseHandle handle("TestX");
  // The expected line is the line of the next call, because the format's default argument
  // __builtin_LINE takes the line of the call.
  const int reportfLine = __LINE__ + 1;
  handle.Reportf("wins=%d", 3);
  const int reportLine = __LINE__ + 1;
  handle.Report("plain");
  // A handle built without a listener keeps its own messages.
  ASSERT_EQ(handle.Messages().size(), 2U);
  EXPECT_EQ(handle.Messages()[0].File, "runner_test.cpp");
  EXPECT_EQ(handle.Messages()[0].Line, reportfLine);
  EXPECT_EQ(handle.Messages()[0].Text, "wins=3");
  EXPECT_EQ(handle.Messages()[1].Line, reportLine);
  EXPECT_EQ(RenderMessage(handle.Messages()[1]),
            "    runner_test.cpp:" + std::to_string(reportLine) + ": plain\n");
  // Failed is true because at least one message was recorded.
  EXPECT_TRUE(handle.Failed());
}

TEST(Runner, AllPassingIsJustPass) {
  // "Passes$" selects only passing cases, and a non-verbose all-pass run prints nothing but
  // "PASS".
  const Outcome o = RunWith(kFixture, {"-run", "Passes$"});
  EXPECT_EQ(o.status, kExitPassed);
  EXPECT_EQ(o.out, "PASS\n");
}

TEST(Runner, SelectionByRunAndSkip) {
  // "Throw" selects both Throws cases, and "Int$" then removes TestThrowsInt.
  const Outcome o = RunWith(kFixture, {"-v", "-run", "Throw", "-skip", "Int$"});
  EXPECT_EQ(o.status, kExitFailed);
  EXPECT_NE(o.out.find("=== RUN   TestThrows\n"), std::string::npos);
  EXPECT_EQ(o.out.find("TestThrowsInt"), std::string::npos);
  EXPECT_EQ(o.out.find("TestPasses"), std::string::npos);
}

// Filters that leave no case to run are a usage error, never a pass: one line on the error
// output that names them, nothing run, nothing on the plain report, in every mode; -json
// says the same line and a "fail" verdict. A table with no cases and no filter still passes.
TEST(Runner, FiltersThatSelectNoCaseAreAUsageError) {
  struct Row {
    std::vector<std::string_view> args;
    std::string line;
  };
  // The rows cover three messages. -run matches none; -skip skips all; and -skip removes every
  // case that -run matched. The third row shows the first message winning when both apply. The
  // last row shows a quote in a pattern written as \" in the message.
  const std::vector<Row> rows{
      {{"-run", "^$"}, R"(no case to run: -run "^$" matches none)"},
      {{"-run", "NoSuchCase", "-count", "3", "-v"},
       R"(no case to run: -run "NoSuchCase" matches none)"},
      {{"-run", "NoSuchCase", "-skip", "Passes"},
       R"(no case to run: -run "NoSuchCase" matches none)"},
      {{"-skip", "."}, R"(no case to run: -skip "." skips them all)"},
      {{"-skip", "Test", "-isolate=false", "-shuffle", "3"},
       R"(no case to run: -skip "Test" skips them all)"},
      {{"-run", "Passes", "-skip", "Pass"},
       R"(no case to run: -skip "Pass" skips every case that -run "Passes" matches)"},
      {{"-run", "a\"b|^$"}, R"(no case to run: -run "a\"b|^$" matches none)"},
  };
  for (const Row& row : rows) {
    const Outcome o = RunWith(kFixture, row.args);
    EXPECT_EQ(o.status, kExitUsageError) << row.line;
    EXPECT_EQ(o.out, "") << row.line;
    EXPECT_EQ(o.err, "prog: " + row.line + "\n");
  }
  const Outcome json = RunWith(kFixture, {"-json", "-run", "Nope"});
  EXPECT_EQ(json.status, kExitUsageError);
  EXPECT_EQ(json.err, "prog: no case to run: -run \"Nope\" matches none\n");
  // A literal \" in the output has to be written \\" inside the raw regex.
  const std::regex objects(
      R"(\{"time":"[^"]+","action":"output","output":"no case to run: -run \\"Nope\\" matches none"\}\n)"
      R"(\{"time":"[^"]+","action":"fail","elapsed":0\.000000\}\n)");
  EXPECT_TRUE(std::regex_match(json.out, objects)) << json.out;

  // An empty table with no filter only warns and passes; adding a filter makes it a usage error.
  const Outcome empty = RunWith({}, {});
  EXPECT_EQ(empty.status, kExitPassed);
  EXPECT_EQ(empty.out, "warning: no cases to run\nPASS\n");
  EXPECT_EQ(RunWith({}, {"-run", "X"}).status, kExitUsageError);
}

TEST(Runner, ListPrintsNamesAndRunsNothing) {
  // The names follow the -list pattern "Pass" in table order. The -run "Fails" pattern does not
  // narrow this list.
  const Outcome o = RunWith(kFixture, {"-list", "Pass", "-run", "Fails"});
  EXPECT_EQ(o.status, kExitPassed);
  EXPECT_EQ(o.out, "TestPasses\nTestAlsoPasses\n");
}

TEST(Runner, CountRepeatsTheWholeSelection) {
  // The whole selection repeats as a block (A, B, A, B), not each case twice in a row.
  const Outcome o = RunWith(kFixture, {"-v", "-count", "2", "-run", "Passes"});
  EXPECT_EQ(o.status, kExitPassed);
  EXPECT_EQ(Stable(o.out),
            "=== RUN   TestPasses\n--- PASS: TestPasses (T)\n"
            "=== RUN   TestAlsoPasses\n--- PASS: TestAlsoPasses (T)\n"
            "=== RUN   TestPasses\n--- PASS: TestPasses (T)\n"
            "=== RUN   TestAlsoPasses\n--- PASS: TestAlsoPasses (T)\n"
            "PASS\n");
}

TEST(Runner, FailFastStopsAfterTheFirstFailure) {
  // TestFails is the first case to fail, so no later case and no further round of -count runs.
  const Outcome o = RunWith(kFixture, {"-failfast", "-count", "3"});
  EXPECT_EQ(o.status, kExitFailed);
  EXPECT_EQ(Stable(o.out), kTestFailsReport + "FAIL\n");
}

TEST(Runner, ShuffleIsReproducibleFromItsSeed) {
  // The two spellings of the option give the same order. rfind(..., 0) == 0 tests that the verbose
  // output begins with the seed line.
  const Outcome a = RunWith(kFixture, {"-v", "-shuffle", "12345"});
  const Outcome b = RunWith(kFixture, {"-v", "-shuffle=12345"});
  EXPECT_EQ(a.out.rfind("-shuffle 12345\n", 0), 0U);
  EXPECT_EQ(report_text::StartedCases(a.out), report_text::StartedCases(b.out));
  EXPECT_EQ(report_text::StartedCases(a.out).size(), kFixture.size());

  // With "on" the runner picks the seed and prints it, and running again with that printed seed
  // reproduces the order.
  const Outcome on = RunWith(kFixture, {"-v", "-shuffle", "on"});
  std::smatch seed;
  ASSERT_TRUE(std::regex_search(on.out, seed, std::regex(R"(^-shuffle (-?\d+)\n)")));
  const Outcome again = RunWith(kFixture, {"-v", "-shuffle", seed[1].str()});
  EXPECT_EQ(report_text::StartedCases(on.out), report_text::StartedCases(again.out));

  // Some seed gives an order other than the table's.
  const std::vector<std::string> tableOrder =
      report_text::StartedCases(RunWith(kFixture, {"-v"}).out);
  bool reordered = false;
  // Stops at the first seed among 0 to 9 whose order differs from the table's.
  for (int s = 0; s < 10 && !reordered; ++s) {
    reordered = report_text::StartedCases(
                    RunWith(kFixture, {"-v", "-shuffle", std::to_string(s)}).out) != tableOrder;
  }
  EXPECT_TRUE(reordered);
}

void TestIllegalInstruction(CaseHandle& t) {
  t.Report("before the signal");
  std::raise(SIGILL);
}
void TestTerminated(CaseHandle&) { std::raise(SIGTERM); }
void TestUserSignal(CaseHandle&) { std::raise(SIGUSR1); }
// _Exit ends the process at once. Even status 0 fails the case, as the expected report shows,
// because the case ended its process.
void TestExitsThree(CaseHandle&) { std::_Exit(3); }
void TestExitsZero(CaseHandle&) { std::_Exit(0); }
// Only the run's time limit can end this case.
void TestSleeps(CaseHandle&) { std::this_thread::sleep_for(std::chrono::hours(1)); }

// Each way a case can end its process is named, and the next case still runs.
TEST(Runner, CasesThatEndTheProcessAreFailedByCause) {
  // TestPasses comes last to show that the run goes on after each kind of process end. The message
  // recorded before SIGILL is still reported.
  constexpr std::array kEnders{
      CaseEntry{"TestIllegalInstruction", &TestIllegalInstruction},
      CaseEntry{"TestTerminated", &TestTerminated},
      CaseEntry{"TestUserSignal", &TestUserSignal},
      CaseEntry{"TestExitsThree", &TestExitsThree},
      CaseEntry{"TestExitsZero", &TestExitsZero},
      CaseEntry{"TestPasses", &TestPasses},
  };
  const Outcome o = RunWith(kEnders, {});
  EXPECT_EQ(o.status, kExitFailed);
  EXPECT_EQ(Stable(o.out),
            "--- FAIL: TestIllegalInstruction (T)\n"
            "    runner_test.cpp:N: before the signal\n"
            "    case died of signal SIGILL (illegal instruction)\n"
            "--- FAIL: TestTerminated (T)\n"
            "    case died of signal SIGTERM (terminated)\n"
            "--- FAIL: TestUserSignal (T)\n"
            "    case died of signal SIGUSR1 (user-defined signal 1)\n"
            "--- FAIL: TestExitsThree (T)\n"
            "    case ended the process with exit status 3\n"
            "--- FAIL: TestExitsZero (T)\n"
            "    case ended the process with exit status 0\n"
            "FAIL\n");
}

// The run stops at its time limit: the running case fails by name, later ones never start.
TEST(Runner, TimeoutStopsTheRun) {
  constexpr std::array kSlow{
      CaseEntry{"TestPasses", &TestPasses},
      CaseEntry{"TestSleeps", &TestSleeps},
      CaseEntry{"TestAlsoPasses", &TestAlsoPasses},
  };
  // After 100ms TestSleeps fails with the timeout line, and TestAlsoPasses never starts.
  const Outcome o = RunWith(kSlow, {"-v", "-timeout", "100ms"});
  EXPECT_EQ(o.status, kExitFailed);
  EXPECT_EQ(Stable(o.out),
            "=== RUN   TestPasses\n"
            "--- PASS: TestPasses (T)\n"
            "=== RUN   TestSleeps\n"
            "    TestSleeps timed out: still running when the run passed -timeout 100ms\n"
            "--- FAIL: TestSleeps (T)\n"
            "FAIL\n");
  // Without a limit nothing is killed: a quick run with -timeout 0 passes.
  EXPECT_EQ(RunWith(kSlow, {"-timeout", "0", "-skip", "Sleeps"}).out, "PASS\n");
}

TEST(Runner, UsageErrorGoesToStandardError) {
  // A -count of 0 is refused before any case runs. The error line comes first, then the usage
  // text, which includes the component path.
  const Outcome o = RunWith(kFixture, {"-count", "0"});
  EXPECT_EQ(o.status, kExitUsageError);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err.rfind("prog: invalid value \"0\" for option -count: want a whole number from 1 "
                        "up\nUsage: prog [options]\n",
                        0),
            0U);
  EXPECT_NE(o.err.find("mod/cmd/x"), std::string::npos);
}

TEST(Runner, HelpGoesToStandardOutput) {
  const Outcome o = RunWith(kFixture, {"-h"});
  EXPECT_EQ(o.status, kExitPassed);
  // Help is the same text Usage builds, written to standard output with a passing status.
  EXPECT_EQ(o.out, Usage("prog", "mod/cmd/x"));
  EXPECT_EQ(o.err, "");
}

TEST(Runner, RefusesTablesItCannotRun) {
  // The runner refuses any benchmark table that is not empty, whatever its entries' functions are,
  // and writes a line containing "not supported".
  const std::array benchmarks{BenchmarkEntry{"BenchmarkX", nullptr}};
  Tables tables;
  tables.Benchmarks = benchmarks;
  const Outcome o = RunWith(kFixture, {}, tables);
  EXPECT_EQ(o.status, kExitUsageError);
  EXPECT_EQ(o.out, "");
  EXPECT_NE(o.err.find("not supported"), std::string::npos);
}

// -junit with the other options: the file names the component and has every case run; a
// path that cannot be written stops the run before it starts, with one line.
TEST(Runner, JunitFileBesideTheReport) {
  // mkdtemp replaces the XXXXXX in place, so the template must be a writable array, not a literal.
  char folder[] = "/tmp/runner_test_junit_XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/r.xml";
  const Outcome o = RunWith(kFixture, {"-junit", path, "-count", "2", "-v"});
  EXPECT_EQ(o.status, kExitFailed);
  // Two rounds of five cases start ten cases.
  EXPECT_EQ(report_text::StartedCases(o.out).size(), 2 * kFixture.size());  // the report as ever
  std::ifstream in(path);
  std::stringstream file;
  file << in.rdbuf();
  const std::string xml = file.str();
  EXPECT_NE(xml.find(R"(<testsuite name="mod/cmd/x" tests="10" failures="4" errors="4")"),
            std::string::npos)
      << xml;
  std::size_t cases = 0;
  // The search resumes one past each match, so every "<testcase " is counted once.
  for (std::size_t at = xml.find("<testcase "); at != std::string::npos;
       at = xml.find("<testcase ", at + 1)) {
    ++cases;
  }
  EXPECT_EQ(cases, 10U);
  // Removing the file and then the folder makes the same path unwritable for the second run, which
  // sees "No such file or directory".
  unlink(path.c_str());
  rmdir(folder);

  const std::string missing = std::string(folder) + "/r.xml";  // the folder is gone now
  // The JUnit path is checked before any case starts, so nothing reaches standard output.
  const Outcome refused = RunWith(kFixture, {"-junit", missing});
  EXPECT_EQ(refused.status, kExitUsageError);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "prog: cannot write the JUnit report " + missing + ": No such file or directory\n");
}

TEST(Runner, ComponentPathIsRecordedOnce) {
  // The first recording in this process happens here (the test binary has no initialiser).
  EXPECT_TRUE(RecordComponentPath("first/path"));
  // A second recording returns false and leaves the first path in place, and DefaultSetup takes
  // its component path from that record.
  EXPECT_FALSE(RecordComponentPath("second/path"));
  EXPECT_EQ(RecordedComponentPath(), "first/path");
  EXPECT_EQ(DefaultSetup().ComponentPath, "first/path");
}

}  // namespace
}  // namespace unittest
