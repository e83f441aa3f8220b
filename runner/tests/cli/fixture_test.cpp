// The runner fixture: failures, crashes, aborts and time-outs reported case by case.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "cli/process.hpp"
#include "report_text.hpp"

namespace cli {
namespace {

using report_text::StableTimes;
using report_text::StartedCases;

TEST(Fixture, FailuresCrashesAndAbortsAreReportedAndTheRunGoesOn) {
  const Child c = Spawn(FIXTURE_PATH, {"-v", "-skip", "Sleeps|Corrupts|Mis_"});
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(StableTimes(c.out),
            "=== RUN   TestFirstPasses\n"
            "--- PASS: TestFirstPasses (T)\n"
            "=== RUN   TestRecordsTwo\n"
            "    fixture_main.cpp:65: got 1, want 2\n"
            "    fixture_main.cpp:66: ratio 0.500\n"
            "--- FAIL: TestRecordsTwo (T)\n"
            "=== RUN   TestThrows\n"
            "    case threw an exception of type std::logic_error: broken invariant\n"
            "--- FAIL: TestThrows (T)\n"
            "=== RUN   TestLastPasses\n"
            "--- PASS: TestLastPasses (T)\n"
            "=== RUN   TestRecordsOddText\n"
            "    fixture_main.cpp:101: tab\t \" \\ \x01 \xff \xc3\xa9\n"
            "--- FAIL: TestRecordsOddText (T)\n"
            "=== RUN   TestDereferencesNull\n"
            "    fixture_main.cpp:74: about to crash\n"
            "    case died of signal SIGSEGV (segmentation fault)\n"
            "--- FAIL: TestDereferencesNull (T)\n"
            "=== RUN   TestAborts\n"
            "    case died of signal SIGABRT (aborted)\n"
            "--- FAIL: TestAborts (T)\n"
            "=== RUN   TestAbortsLeavingAHelper\n"
            "    case died of signal SIGABRT (aborted)\n"
            "--- FAIL: TestAbortsLeavingAHelper (T)\n"
            "=== RUN   TestAfterCrashesPasses\n"
            "--- PASS: TestAfterCrashesPasses (T)\n"
            "FAIL\n");
  EXPECT_EQ(c.err, "");
  EXPECT_EQ(cli::PidsOf(c, "helper").size(), 1U);
  cli::ExpectAllGone(c);
  // The plain report: the crashed case's header, then its messages, once each.
  EXPECT_EQ(StableTimes(Spawn(FIXTURE_PATH, {"-run", "Null|After"}).out),
            "--- FAIL: TestDereferencesNull (T)\n"
            "    fixture_main.cpp:74: about to crash\n"
            "    case died of signal SIGSEGV (segmentation fault)\n"
            "FAIL\n");
  EXPECT_EQ(Spawn(FIXTURE_PATH, {"-run", "Passes"}).status, 0);
  EXPECT_EQ(Spawn(FIXTURE_PATH, {"-run", "Passes", "-skip", "Last", "-count", "2"}).out, "PASS\n");
}

TEST(Fixture, OptionsKeepTheirMeaningAcrossCrashes) {
  using Names = std::vector<std::string>;
  const Child failFast = Spawn(FIXTURE_PATH, {"-v", "-failfast", "-run", "Null|Aborts$|After"});
  EXPECT_EQ(failFast.status, 1);
  EXPECT_EQ(StartedCases(failFast.out), Names{"TestDereferencesNull"});
  EXPECT_EQ(Lines(failFast.out).back(), "FAIL");

  const Child twice = Spawn(FIXTURE_PATH, {"-v", "-count", "2", "-run", "Aborts$|After"});
  EXPECT_EQ(twice.status, 1);
  EXPECT_EQ(StartedCases(twice.out), (Names{"TestAborts", "TestAfterCrashesPasses", "TestAborts",
                                            "TestAfterCrashesPasses"}));

  const Child shuffled =
      Spawn(FIXTURE_PATH, {"-v", "-shuffle", "3", "-run", "First|Null|Aborts$|After"});
  EXPECT_EQ(shuffled.status, 1);
  Names ran = StartedCases(shuffled.out);
  EXPECT_EQ(Lines(shuffled.out).front(), "-shuffle 3");
  EXPECT_EQ(
      StartedCases(
          Spawn(FIXTURE_PATH, {"-v", "-shuffle", "3", "-run", "First|Null|Aborts$|After"}).out),
      ran);  // the same seed, the same order
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, (Names{"TestAborts", "TestAfterCrashesPasses", "TestDereferencesNull",
                        "TestFirstPasses"}));
}

// A case that writes what no child sends into the runner's pipe fails by that, and the
// runner goes on with a new child.
TEST(Fixture, AnUnreadableEventStreamFailsTheCase) {
  const Child c = Spawn(FIXTURE_PATH, {"-v", "-count", "2", "-run", "Corrupts|LastPasses"});
  EXPECT_EQ(c.status, 1);
  const std::string round =
      "=== RUN   TestLastPasses\n"
      "--- PASS: TestLastPasses (T)\n"
      "=== RUN   TestCorruptsItsEventStream\n"
      "    case's process sent events that cannot be read\n"
      "--- FAIL: TestCorruptsItsEventStream (T)\n";
  EXPECT_EQ(StableTimes(c.out), round + round + "FAIL\n");
}

// A case that leaves a helper holding the runner's pipe and then aborts is reported at once
// by its cause; the helper is killed with it, and the next case runs and passes.
TEST(Fixture, ACrashIsKnownAtOnceThoughAHelperHoldsThePipe) {
  const auto start = std::chrono::steady_clock::now();
  const Child c = Spawn(FIXTURE_PATH, {"-v", "-run", "LeavingAHelper|After"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(c.status, 1);
  // At once: long before the helper's hour of sleep, however loaded the machine.
  EXPECT_LT(took, std::chrono::seconds(60));
  EXPECT_EQ(StableTimes(c.out),
            "=== RUN   TestAbortsLeavingAHelper\n"
            "    case died of signal SIGABRT (aborted)\n"
            "--- FAIL: TestAbortsLeavingAHelper (T)\n"
            "=== RUN   TestAfterCrashesPasses\n"
            "--- PASS: TestAfterCrashesPasses (T)\n"
            "FAIL\n");
  EXPECT_EQ(cli::PidsOf(c, "helper").size(), 1U);
  cli::ExpectAllGone(c);
  // The plain report reads the child's events in batches: the same end, as promptly.
  const auto plainStart = std::chrono::steady_clock::now();
  const Child plain = Spawn(FIXTURE_PATH, {"-run", "LeavingAHelper|After"});
  EXPECT_LT(std::chrono::steady_clock::now() - plainStart, std::chrono::seconds(60));
  EXPECT_EQ(StableTimes(plain.out),
            "--- FAIL: TestAbortsLeavingAHelper (T)\n"
            "    case died of signal SIGABRT (aborted)\n"
            "FAIL\n");
}

// A process whose set-up crashes or ends it before its first case: the case it was to start
// fails by that cause, and the run goes on with the next case in a new process.
TEST(Fixture, ASetUpThatEndsItsProcessFailsTheCaseItWasToStart) {
  struct Case {
    std::string how, cause;
  };
  for (const Case& c : {Case{"segv", "died of signal SIGSEGV (segmentation fault)"},
                        Case{"exit", "ended the process with exit status 4"}}) {
    const std::string fails =
        "    set-up of the case's process " + c.cause + ", before the case started\n";
    // The limit is far beyond the run's own time, which a loaded machine stretches: a run
    // that ends at once ends well before it.
    const std::vector<std::string> args{"-v", "-timeout", "120s", "-run",
                                        "First|RecordsTwo|LastPasses"};
    // Only the first process's set-up fails: the next process runs the cases after it.
    const std::string once = "/tmp/cli_test_setup_once_" + std::to_string(getpid()) + c.how;
    unlink(once.c_str());
    const Child first =
        Spawn(FIXTURE_PATH, args,
              {.whileRunning = {},
               .env = {{"RUNNER_FIXTURE_SETUP", c.how}, {"RUNNER_FIXTURE_SETUP_ONCE", once}}});
    unlink(once.c_str());
    EXPECT_EQ(first.status, 1) << c.how;
    EXPECT_EQ(StableTimes(first.out), "=== RUN   TestFirstPasses\n" + fails +
                                          "--- FAIL: TestFirstPasses (T)\n"
                                          "=== RUN   TestRecordsTwo\n"
                                          "    fixture_main.cpp:65: got 1, want 2\n"
                                          "    fixture_main.cpp:66: ratio 0.500\n"
                                          "--- FAIL: TestRecordsTwo (T)\n"
                                          "=== RUN   TestLastPasses\n"
                                          "--- PASS: TestLastPasses (T)\n"
                                          "FAIL\n")
        << c.how;
    // Every process's set-up fails: every case fails by it, and the run still ends at once.
    const Child every =
        Spawn(FIXTURE_PATH, args, {.whileRunning = {}, .env = {{"RUNNER_FIXTURE_SETUP", c.how}}});
    EXPECT_EQ(every.status, 1) << c.how;
    EXPECT_LT(every.took, std::chrono::seconds(60)) << c.how;
    std::string want;
    for (const char* name : {"TestFirstPasses", "TestRecordsTwo", "TestLastPasses"}) {
      want += std::string("=== RUN   ") + name + "\n" + fails + "--- FAIL: " + name + " (T)\n";
    }
    EXPECT_EQ(StableTimes(every.out), want + "FAIL\n") << c.how;
  }
}

TEST(Fixture, TimeoutFailsTheRunningCaseAndLeavesNoProcessBehind) {
  const auto start = std::chrono::steady_clock::now();
  const Child c = Spawn(FIXTURE_PATH, {"-timeout", "1s"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(c.status, 1);
  EXPECT_GE(took, std::chrono::seconds(1));  // the limit holds for the whole run, no less
  EXPECT_LT(took, std::chrono::seconds(30));
  const std::vector<std::string> lines = Lines(c.out);
  ASSERT_GE(lines.size(), 4U);
  EXPECT_EQ(lines.back(), "FAIL");
  EXPECT_TRUE(std::regex_match(lines[lines.size() - 4],
                               std::regex(R"(--- FAIL: TestSleepsPastTimeout \(\d\.\d\ds\))")))
      << lines[lines.size() - 4];
  EXPECT_EQ(lines[lines.size() - 3], "    fixture_main.cpp:94: going to sleep");
  EXPECT_EQ(lines[lines.size() - 2],
            "    TestSleepsPastTimeout timed out: still running when the run passed -timeout 1s");
  // The cases before it ran as usual.
  EXPECT_NE(c.out.find("--- FAIL: TestAborts ("), std::string::npos);
  EXPECT_EQ(c.out.find("TestAfterCrashesPasses"), std::string::npos);  // it passed: no line

  // Neither the case's process nor the helpers it started (one in a session of its own)
  // outlives the run.
  EXPECT_EQ(cli::PidsOf(c, "sleeping").size(), 1U);
  EXPECT_EQ(cli::PidsOf(c, "session").size(), 1U);
  EXPECT_GE(cli::ExpectAllGone(c), 4U);  // the helpers of TestAbortsLeavingAHelper among them
}

}  // namespace
}  // namespace cli
