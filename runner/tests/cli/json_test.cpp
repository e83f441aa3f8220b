// The -json report of the fixture and of the self-check, read back object by object.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "cli/json_events.hpp"
#include "cli/process.hpp"
#include "report_text.hpp"

namespace cli {
namespace {

using report_text::StableTimes;
using report_text::StartedCases;

// The fixture's stream, crashes and odd characters included, as one object a line.
TEST(Json, TheFixtureStreamReadsBackEventByEvent) {
  // The -skip pattern leaves out the sleeping case and every TestMis_ case, so each case left ends
  // by itself, through a pass, a failure, an exception or a signal, before any time limit.
  const Child c = Spawn(FIXTURE_PATH, {"-json", "-skip", "Sleeps|Corrupts|Mis_"});
  EXPECT_EQ(c.status, 1);  // as in the plain report
  std::vector<double> elapsed;
  // JsonEvents also collects into elapsed one time for each object that carries one; the number
  // checked below counts them.
  const std::vector<JsonEvent> events = JsonEvents(c.out, &elapsed);
  // Each case gives a "run" object, then its outputs in the order written, then its "pass" or
  // "fail"; the run's verdict has no case name and comes once, at the end.
  const std::vector<JsonEvent> want{
      RunEvent("TestFirstPasses"),
      PassEvent("TestFirstPasses"),
      RunEvent("TestRecordsTwo"),
      OutputEvent("TestRecordsTwo", "fixture_main.cpp:65: got 1, want 2"),
      OutputEvent("TestRecordsTwo", "fixture_main.cpp:66: ratio 0.500"),
      FailEvent("TestRecordsTwo"),
      RunEvent("TestThrows"),
      OutputEvent("TestThrows",
                  "case threw an exception of type std::logic_error: broken invariant"),
      FailEvent("TestThrows"),
      RunEvent("TestLastPasses"),
      PassEvent("TestLastPasses"),
      RunEvent("TestRecordsOddText"),
      // The byte that is not UTF-8 reads back as U+FFFD; everything else as it was.
      OutputEvent("TestRecordsOddText",
                  "fixture_main.cpp:101: tab\t \" \\ \x01 \xef\xbf\xbd \xc3\xa9"),
      FailEvent("TestRecordsOddText"),
      RunEvent("TestDereferencesNull"),
      OutputEvent("TestDereferencesNull", "fixture_main.cpp:74: about to crash"),
      OutputEvent("TestDereferencesNull", "case died of signal SIGSEGV (segmentation fault)"),
      FailEvent("TestDereferencesNull"),
      RunEvent("TestAborts"),
      OutputEvent("TestAborts", "case died of signal SIGABRT (aborted)"),
      FailEvent("TestAborts"),
      RunEvent("TestAbortsLeavingAHelper"),
      OutputEvent("TestAbortsLeavingAHelper", "case died of signal SIGABRT (aborted)"),
      FailEvent("TestAbortsLeavingAHelper"),
      RunEvent("TestAfterCrashesPasses"),
      PassEvent("TestAfterCrashesPasses"),
      {"fail", "", "", 0, ""},  // the run's verdict, last
  };
  EXPECT_EQ(events, want);
  // Ten times: one for each of the nine case verdicts, plus one for the run's verdict.
  ASSERT_EQ(elapsed.size(), 10U);
  // The run's time spans all its cases, so it cannot be smaller than that of its slowest case.
  EXPECT_GE(elapsed.back(), *std::max_element(elapsed.begin(), elapsed.end() - 1));
}

// With -shuffle on the seed comes first, in an object of its own, and replays the order; the
// stream of a passing run ends in "pass", and the exit status follows the verdict.
TEST(Json, WorksWithTheOtherOptions) {
  // "Passes" selects three cases, so the stream holds 8 objects: the seed object, a run and a pass
  // for each case (6), and the verdict.
  const Child shuffled = Spawn(FIXTURE_PATH, {"-json", "-shuffle", "on", "-run", "Passes"});
  EXPECT_EQ(shuffled.status, 0);
  const std::vector<JsonEvent> events = JsonEvents(shuffled.out);
  ASSERT_EQ(events.size(), 8U);
  EXPECT_EQ(events.front().action, "shuffle");
  EXPECT_EQ(events.front().name, "");
  ASSERT_FALSE(events.front().seed.empty());
  EXPECT_EQ(events.back(), (JsonEvent{"pass", "", "", 0, ""}));
  // Passing back the reported seed must give the same order, so the whole stream compares equal at
  // the next check.
  const Child again =
      Spawn(FIXTURE_PATH, {"-json", "-shuffle", events.front().seed, "-run", "Passes"});
  EXPECT_EQ(JsonEvents(again.out), events);

  // -failfast stops at the first failing case, TestRecordsTwo, so the second round that -count 2
  // asks for never starts, and -v adds no objects.
  const Child failFast = Spawn(FIXTURE_PATH, {"-json", "-failfast", "-count", "2", "-v"});
  EXPECT_EQ(failFast.status, 1);
  EXPECT_EQ(
      JsonEvents(failFast.out),
      (std::vector<JsonEvent>{RunEvent("TestFirstPasses"), PassEvent("TestFirstPasses"),
                              RunEvent("TestRecordsTwo"),
                              OutputEvent("TestRecordsTwo", "fixture_main.cpp:65: got 1, want 2"),
                              OutputEvent("TestRecordsTwo", "fixture_main.cpp:66: ratio 0.500"),
                              FailEvent("TestRecordsTwo"), JsonEvent{"fail", "", "", 0, ""}}));

  // "^$" matches no case name, so the run exits with status 2; the message appears both as an
  // output object with no case name and on standard error.
  const Child none = Spawn(FIXTURE_PATH, {"-json", "-run", "^$"});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(JsonEvents(none.out),
            (std::vector<JsonEvent>{OutputEvent("", R"(no case to run: -run "^$" matches none)"),
                                    JsonEvent{"fail", "", "", 0, ""}}));
  EXPECT_EQ(none.err, "runner-fixture: no case to run: -run \"^$\" matches none\n");

  // -list writes each matching name as an output object and gives no verdict object.
  const Child list = Spawn(FIXTURE_PATH, {"-json", "-list", "Passes"});
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(
      JsonEvents(list.out),
      (std::vector<JsonEvent>{OutputEvent("", "TestFirstPasses"), OutputEvent("", "TestLastPasses"),
                              OutputEvent("", "TestAfterCrashesPasses")}));

  const Child help = Spawn(FIXTURE_PATH, {"-json", "-h"});
  EXPECT_EQ(help.status, 0);
  // Each line of the help text becomes one output object.
  EXPECT_EQ(JsonEvents(help.out).size(), Lines(help.out).size());
  EXPECT_EQ(JsonEvents(help.out).front(), OutputEvent("", "Usage: runner-fixture [options]"));

  // The 200 ms limit ends the sleeping case: its time-out is reported as the case's last output,
  // followed by its fail and then the run's.
  const Child timedOut = Spawn(FIXTURE_PATH, {"-json", "-run", "Sleeps", "-timeout", "200ms"});
  EXPECT_EQ(timedOut.status, 1);
  EXPECT_EQ(JsonEvents(timedOut.out),
            (std::vector<JsonEvent>{
                RunEvent("TestSleepsPastTimeout"),
                OutputEvent("TestSleepsPastTimeout", "fixture_main.cpp:94: going to sleep"),
                OutputEvent("TestSleepsPastTimeout",
                            "TestSleepsPastTimeout timed out: still running when the run passed "
                            "-timeout 200ms"),
                FailEvent("TestSleepsPastTimeout"), JsonEvent{"fail", "", "", 0, ""}}));
}

}  // namespace
}  // namespace cli
