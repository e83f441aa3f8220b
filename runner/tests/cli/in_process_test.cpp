// -isolate=false: the cases in the runner's own process.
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

TEST(InProcess, ReportsAsTheSupervisedRunDoes) {
  for (const char* verbose : {"-v=false", "-v"}) {
    const std::vector<std::string> args{verbose, "-run", "First|Records|Throws|Last|OddText"};
    std::vector<std::string> inProcess = args;
    inProcess.emplace_back("-isolate=false");
    const Child supervised = Spawn(FIXTURE_PATH, args);
    const Child here = Spawn(FIXTURE_PATH, inProcess);
    EXPECT_EQ(here.status, 1) << verbose;
    EXPECT_EQ(StableTimes(here.out), StableTimes(supervised.out)) << verbose;
    EXPECT_NE(here.out.find("case threw an exception of type std::logic_error"), std::string::npos);
  }
  const Child json = Spawn(FIXTURE_PATH, {"-isolate=false", "-json", "-run", "Records|Last"});
  EXPECT_EQ(JsonEvents(json.out),
            JsonEvents(Spawn(FIXTURE_PATH, {"-json", "-run", "Records|Last"}).out));
  EXPECT_EQ(Spawn(FIXTURE_PATH, {"-isolate=false", "-run", "Passes", "-count", "3"}).out, "PASS\n");
}

// The running case is reported as timed out and the run ends with exit status 1, the
// report closed; no child process is involved (the case's own process is the runner).
TEST(InProcess, TheTimeLimitStillHolds) {
  for (const char* verbose : {"-v=false", "-v"}) {
    const auto start = std::chrono::steady_clock::now();
    const Child c = Spawn(FIXTURE_PATH, {"-isolate=false", verbose, "-timeout", "300ms", "-run",
                                         "First|Sleeps|After"});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(c.status, 1) << verbose;
    EXPECT_GE(took, std::chrono::milliseconds(300));
    EXPECT_LT(took, std::chrono::seconds(5));
    const std::string plain =
        "--- FAIL: TestSleepsPastTimeout (T)\n"
        "    fixture_main.cpp:94: going to sleep\n"
        "    TestSleepsPastTimeout timed out: still running when the run passed -timeout 300ms\n"
        "FAIL\n";
    const std::string live =
        "=== RUN   TestFirstPasses\n"
        "--- PASS: TestFirstPasses (T)\n"
        "=== RUN   TestAfterCrashesPasses\n"
        "--- PASS: TestAfterCrashesPasses (T)\n"
        "=== RUN   TestSleepsPastTimeout\n"
        "    fixture_main.cpp:94: going to sleep\n"
        "    TestSleepsPastTimeout timed out: still running when the run passed -timeout 300ms\n"
        "--- FAIL: TestSleepsPastTimeout (T)\n"
        "FAIL\n";
    EXPECT_EQ(StableTimes(c.out), std::string(verbose) == "-v" ? live : plain);
    ASSERT_EQ(cli::PidsOf(c, "sleeping").size(), 1U);
    EXPECT_TRUE(cli::GoneSoon(cli::PidsOf(c, "sleeping")[0]));  // the runner, the case in it
    for (const cli::Recorded& r : c.pids) {
      kill(r.pid, SIGKILL);  // the case's own helpers: nobody supervises them here
    }
  }
}

// The JSON form of an in-process time-out: the same objects as the supervised run gives.
TEST(InProcess, TheTimeOutInJson) {
  const std::vector<std::string> args{"-json", "-timeout", "200ms", "-run", "Sleeps"};
  std::vector<std::string> inProcess = args;
  inProcess.emplace_back("-isolate=false");
  const Child here = Spawn(FIXTURE_PATH, inProcess);
  EXPECT_EQ(here.status, 1);
  EXPECT_EQ(JsonEvents(here.out), JsonEvents(Spawn(FIXTURE_PATH, args).out));
  for (const cli::Recorded& r : here.pids) {
    kill(r.pid, SIGKILL);  // the case's own helpers
  }
}

// A crash is not caught in this process: it ends the run, with what was reported so far.
TEST(InProcess, ACrashEndsTheRun) {
  const Child c = Spawn(FIXTURE_PATH, {"-isolate=false", "-v", "-run", "First|Aborts$|After"});
  EXPECT_EQ(c.status, -1);
  EXPECT_EQ(c.signal, SIGABRT);
  EXPECT_EQ(StableTimes(c.out),
            "=== RUN   TestFirstPasses\n--- PASS: TestFirstPasses (T)\n=== RUN   TestAborts\n");
}

}  // namespace
}  // namespace cli
