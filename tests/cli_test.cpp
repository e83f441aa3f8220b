// Runs the real executables as child processes: exit statuses, the report on standard
// output and the errors on standard error.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "case_table.hpp"
#include "json_reader.hpp"
#include "report_text.hpp"

namespace {

using report_text::StableTimes;
using report_text::StartedCases;

struct Child {
  int status = -1;  // the exit status; -1 when it did not exit normally
  int signal = 0;   // the signal it died of, if it did
  std::string out, err;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Child Spawn(const std::string& program, const std::vector<std::string>& args) {
  char outPath[] = "/tmp/cli_test_out_XXXXXX";
  char errPath[] = "/tmp/cli_test_err_XXXXXX";
  const int outFd = mkstemp(outPath);
  const int errFd = mkstemp(errPath);
  Child child;
  if (outFd < 0 || errFd < 0) {
    ADD_FAILURE() << "mkstemp failed";
    return child;
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(outFd, STDOUT_FILENO);
    dup2(errFd, STDERR_FILENO);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  int raw = 0;
  waitpid(pid, &raw, 0);
  close(outFd);
  close(errFd);
  child.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  child.signal = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
  child.out = ReadAll(outPath);
  child.err = ReadAll(errPath);
  unlink(outPath);
  unlink(errPath);
  return child;
}

Child SelfCheck(const std::vector<std::string>& args) { return Spawn(SELFCHECK_PATH, args); }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// The case table's names, in run order, from the table itself.
#define QELT_CASE_NAME(name) #name,
const std::vector<std::string> kTable{QELT_ARENA_CASES(QELT_CASE_NAME)};
#undef QELT_CASE_NAME

// The check cases the self-check must always carry, in this order. Others may be added
// anywhere among them.
TEST(CaseTable, HoldsTheRequiredCasesInOrder) {
  const std::vector<std::string> required{
      "TestComputeNash_EmptySlice",
      "TestComputeNash_SingleOpponent",
      "TestComputeNash_MinimumIsHardestOpponent",
      "TestComputeNash_TiedMinimum",
      "TestComputeNash_AllEqual",
      "TestFictitiousPlayNash_MatchesMinimaxForSingleRow",
      "TestWinRate_ZeroTotal",
      "TestWinRate_AllWins",
      "TestWinRate_AllLosses",
      "TestWinRate_FiftyPercent",
      "TestWinRate_CIBounds",
      "TestComputeFromResult_Basic",
      "TestComputeFromResult_OnlyErrors",
      "TestGate_PromotedWhenAllCriteriaMet",
      "TestGate_RejectedWhenNashTooLow",
      "TestGate_RejectedWhenNicheOccupiedByFitterBot",
      "TestGate_PromotedWhenOutperformsNicheChampion",
      "TestSelectDiverse_EmptyPool",
      "TestSelectDiverse_ExactlyN",
      "TestSelectDiverse_MoreThanN",
      "TestSelectDiverse_FewerThanN",
  };
  std::vector<std::string> found;  // the required names in the table's order
  std::copy_if(kTable.begin(), kTable.end(), std::back_inserter(found),
               [&required](const std::string& name) {
                 return std::find(required.begin(), required.end(), name) != required.end();
               });
  EXPECT_EQ(found, required);
}

TEST(SelfCheck, PassesSilently) {
  const Child c = SelfCheck({});
  EXPECT_EQ(c.status, 0);
  EXPECT_EQ(c.out, "PASS\n");
  EXPECT_EQ(c.err, "");
}

TEST(SelfCheck, ListsTheTableInOrder) {
  const Child c = SelfCheck({"-list", "."});
  EXPECT_EQ(c.status, 0);
  EXPECT_EQ(Lines(c.out), kTable);
}

TEST(SelfCheck, VerboseRunsEveryCaseInTableOrder) {
  const Child c = SelfCheck({"-v"});
  EXPECT_EQ(c.status, 0);
  const std::vector<std::string> lines = Lines(c.out);
  ASSERT_EQ(lines.size(), 2 * kTable.size() + 1);
  const std::regex pass(R"(--- PASS: (\w+) \(\d+\.\d\ds\))");
  for (std::size_t i = 0; i < kTable.size(); ++i) {
    EXPECT_EQ(lines[2 * i], "=== RUN   " + kTable[i]);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[2 * i + 1], m, pass)) << lines[2 * i + 1];
    EXPECT_EQ(m[1].str(), kTable[i]);
  }
  EXPECT_EQ(lines.back(), "PASS");
}

TEST(SelfCheck, RunGateSelectsTheGateCases) {
  const Child c = SelfCheck({"-v", "-run", "Gate"});
  EXPECT_EQ(c.status, 0);
  std::vector<std::string> gate;
  std::copy_if(kTable.begin(), kTable.end(), std::back_inserter(gate),
               [](const std::string& name) { return name.find("Gate") != std::string::npos; });
  EXPECT_EQ(StartedCases(c.out), gate);
}

TEST(SelfCheck, BadOptionsExitTwoWithOneLineThatNamesThem) {
  struct Case {
    std::vector<std::string> args;
    std::string firstLine;
  };
  const std::vector<Case> cases{
      {{"-nope"}, "arena-selfcheck: unknown option \"-nope\""},
      {{"-run"}, "arena-selfcheck: option -run needs a value (RE)"},
      {{"-count", "0"},
       "arena-selfcheck: invalid value \"0\" for option -count: want a whole number from 1 up"},
      {{"-count=abc"},
       "arena-selfcheck: invalid value \"abc\" for option -count: want a whole number from 1 up"},
      {{"-shuffle", "maybe"},
       "arena-selfcheck: invalid value \"maybe\" for option -shuffle: want off, on or a whole "
       "number"},
      {{"-timeout", "5"},
       "arena-selfcheck: invalid value \"5\" for option -timeout: want a duration such as 30s, "
       "2m or 1h, or 0"},
      {{"extra"}, "arena-selfcheck: unexpected argument \"extra\""},
  };
  for (const Case& c : cases) {
    const Child child = SelfCheck(c.args);
    EXPECT_EQ(child.status, 2) << c.firstLine;
    EXPECT_EQ(child.out, "");
    const std::vector<std::string> lines = Lines(child.err);
    ASSERT_GE(lines.size(), 2U);
    EXPECT_EQ(lines[0], c.firstLine);
    EXPECT_EQ(lines[1], "Usage: arena-selfcheck [options]");
    EXPECT_NE(child.err.find("qelt-evolver/cmd/qelt-evolver/internal/arena"), std::string::npos);
  }
  const Child badRegex = SelfCheck({"-run", "[z-a]"});
  EXPECT_EQ(badRegex.status, 2);
  EXPECT_EQ(badRegex.err.rfind("arena-selfcheck: invalid value \"[z-a]\" for option -run: ", 0),
            0U);
}

TEST(SelfCheck, HelpExitsZero) {
  for (const char* flag : {"-h", "-help", "--help"}) {
    const Child c = SelfCheck({flag});
    EXPECT_EQ(c.status, 0) << flag;
    EXPECT_NE(c.out.find("qelt-evolver/cmd/qelt-evolver/internal/arena"), std::string::npos);
  }
}

// Whether process `pid` is gone: no such process, or one that has died and waits to be
// reaped by whoever adopted it.
bool Gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) {
    return true;
  }
  const std::size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Waits up to two seconds for process `pid` to be gone.
bool GoneSoon(const std::string& pid) {
  for (int wait = 0; wait < 100; ++wait) {  // a killed process's end can lag a little
    if (Gone(static_cast<pid_t>(std::stoi(pid)))) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(Fixture, FailuresCrashesAndAbortsAreReportedAndTheRunGoesOn) {
  const Child c = Spawn(FIXTURE_PATH, {"-v", "-skip", "Sleeps|Corrupts"});
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(StableTimes(c.out),
            "=== RUN   TestFirstPasses\n"
            "--- PASS: TestFirstPasses (T)\n"
            "=== RUN   TestRecordsTwo\n"
            "    fixture_main.cpp:22: got 1, want 2\n"
            "    fixture_main.cpp:23: ratio 0.500\n"
            "--- FAIL: TestRecordsTwo (T)\n"
            "=== RUN   TestThrows\n"
            "    case threw an exception of type std::logic_error: broken invariant\n"
            "--- FAIL: TestThrows (T)\n"
            "=== RUN   TestLastPasses\n"
            "--- PASS: TestLastPasses (T)\n"
            "=== RUN   TestRecordsOddText\n"
            "    fixture_main.cpp:66: tab\t \" \\ \x01 \xff \xc3\xa9\n"
            "--- FAIL: TestRecordsOddText (T)\n"
            "=== RUN   TestDereferencesNull\n"
            "    fixture_main.cpp:31: about to crash\n"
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
  EXPECT_TRUE(std::regex_match(c.err, std::regex("helper: \\d+\n"))) << c.err;
  // The plain report: the crashed case's header, then its messages, once each.
  EXPECT_EQ(StableTimes(Spawn(FIXTURE_PATH, {"-run", "Null|After"}).out),
            "--- FAIL: TestDereferencesNull (T)\n"
            "    fixture_main.cpp:31: about to crash\n"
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
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_EQ(StableTimes(c.out),
            "=== RUN   TestAbortsLeavingAHelper\n"
            "    case died of signal SIGABRT (aborted)\n"
            "--- FAIL: TestAbortsLeavingAHelper (T)\n"
            "=== RUN   TestAfterCrashesPasses\n"
            "--- PASS: TestAfterCrashesPasses (T)\n"
            "FAIL\n");
  std::smatch pid;
  ASSERT_TRUE(std::regex_search(c.err, pid, std::regex(R"(helper: (\d+))"))) << c.err;
  EXPECT_TRUE(GoneSoon(pid[1].str())) << "helper " << pid[1].str() << " is still running";
  // The plain report reads the child's events in batches: the same end, as promptly.
  const auto plainStart = std::chrono::steady_clock::now();
  const Child plain = Spawn(FIXTURE_PATH, {"-run", "LeavingAHelper|After"});
  EXPECT_LT(std::chrono::steady_clock::now() - plainStart, std::chrono::seconds(2));
  EXPECT_EQ(StableTimes(plain.out),
            "--- FAIL: TestAbortsLeavingAHelper (T)\n"
            "    case died of signal SIGABRT (aborted)\n"
            "FAIL\n");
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
  EXPECT_EQ(lines[lines.size() - 3], "    fixture_main.cpp:60: going to sleep");
  EXPECT_EQ(lines[lines.size() - 2],
            "    TestSleepsPastTimeout timed out: still running when the run passed -timeout 1s");
  // The cases before it ran as usual.
  EXPECT_NE(c.out.find("--- FAIL: TestAborts ("), std::string::npos);
  EXPECT_EQ(c.out.find("TestAfterCrashesPasses"), std::string::npos);  // it passed: no line

  // Neither the case's process nor the helper it started outlives the run.
  std::smatch pids;
  ASSERT_TRUE(std::regex_search(c.err, pids, std::regex(R"(sleeping: (\d+) (\d+))"))) << c.err;
  for (const std::string& pid : {pids[1].str(), pids[2].str()}) {
    EXPECT_TRUE(GoneSoon(pid)) << "process " << pid << " is still running";
  }
}

// ---- The JSON stream, read back object by object.

// One object of a -json stream: its action, case (empty for none), output, and elapsed
// seconds (negative for none).
struct JsonEvent {
  std::string action, name, output;
  double elapsed = -1;
  std::string seed;  // the seed's digits, for "shuffle"
  bool operator==(const JsonEvent&) const = default;
};

std::ostream& operator<<(std::ostream& os, const JsonEvent& e) {
  return os << e.action << "/" << e.name << "/" << e.output;
}

// Every line of `out` as a JSON object, checked: valid JSON, one object, "time" in RFC 3339
// (UTC, fractional seconds), "action" a string, "case" and "output" strings where present,
// "elapsed" a number where present. Elapsed times are kept apart (in `elapsed`), so that the
// events compare exactly; their presence stays in the event (0 or -1).
std::vector<JsonEvent> JsonEvents(const std::string& out, std::vector<double>* elapsed = nullptr) {
  static const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+Z)");
  std::vector<JsonEvent> events;
  for (const std::string& line : Lines(out)) {
    const auto value = json_reader::Parse(line);
    const json_reader::Object* o = value ? value->AsObject() : nullptr;
    if (o == nullptr) {
      ADD_FAILURE() << "not a JSON object: " << line;
      continue;
    }
    JsonEvent e;
    const auto string = [&](const char* key, std::string& into, bool required) {
      const auto it = o->find(key);
      if (it == o->end()) {
        EXPECT_FALSE(required) << key << " missing: " << line;
        return;
      }
      const std::string* text = it->second.String();
      EXPECT_NE(text, nullptr) << key << " is not a string: " << line;
      into = text != nullptr ? *text : "";
    };
    std::string time;
    string("time", time, true);
    EXPECT_TRUE(std::regex_match(time, rfc3339)) << line;
    string("action", e.action, true);
    string("case", e.name, false);
    string("output", e.output, false);
    if (const auto it = o->find("elapsed"); it != o->end()) {
      const double* seconds = it->second.Number();
      EXPECT_TRUE(seconds != nullptr && *seconds >= 0) << line;
      e.elapsed = 0;
      if (elapsed != nullptr && seconds != nullptr) {
        elapsed->push_back(*seconds);
      }
    }
    if (const auto it = o->find("seed"); it != o->end()) {
      EXPECT_NE(it->second.Number(), nullptr) << line;
      e.seed = it->second.NumberText;
    }
    events.push_back(e);
  }
  return events;
}

JsonEvent RunEvent(const std::string& name) { return {"run", name, "", -1, ""}; }
JsonEvent OutputEvent(const std::string& name, const std::string& text) {
  return {"output", name, text, -1, ""};
}
JsonEvent PassEvent(const std::string& name) { return {"pass", name, "", 0, ""}; }
JsonEvent FailEvent(const std::string& name) { return {"fail", name, "", 0, ""}; }

// The fixture's stream, crashes and odd characters included, as one object a line.
TEST(Json, TheFixtureStreamReadsBackEventByEvent) {
  const Child c = Spawn(FIXTURE_PATH, {"-json", "-skip", "Sleeps|Corrupts"});
  EXPECT_EQ(c.status, 1);  // as in the plain report
  std::vector<double> elapsed;
  const std::vector<JsonEvent> events = JsonEvents(c.out, &elapsed);
  const std::vector<JsonEvent> want{
      RunEvent("TestFirstPasses"),
      PassEvent("TestFirstPasses"),
      RunEvent("TestRecordsTwo"),
      OutputEvent("TestRecordsTwo", "fixture_main.cpp:22: got 1, want 2"),
      OutputEvent("TestRecordsTwo", "fixture_main.cpp:23: ratio 0.500"),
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
                  "fixture_main.cpp:66: tab\t \" \\ \x01 \xef\xbf\xbd \xc3\xa9"),
      FailEvent("TestRecordsOddText"),
      RunEvent("TestDereferencesNull"),
      OutputEvent("TestDereferencesNull", "fixture_main.cpp:31: about to crash"),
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
  ASSERT_EQ(elapsed.size(), 10U);
  EXPECT_GE(elapsed.back(), *std::max_element(elapsed.begin(), elapsed.end() - 1));
}

// With -shuffle on the seed comes first, in an object of its own, and replays the order; the
// stream of a passing run ends in "pass", and the exit status follows the verdict.
TEST(Json, WorksWithTheOtherOptions) {
  const Child shuffled = Spawn(FIXTURE_PATH, {"-json", "-shuffle", "on", "-run", "Passes"});
  EXPECT_EQ(shuffled.status, 0);
  const std::vector<JsonEvent> events = JsonEvents(shuffled.out);
  ASSERT_EQ(events.size(), 8U);
  EXPECT_EQ(events.front().action, "shuffle");
  EXPECT_EQ(events.front().name, "");
  ASSERT_FALSE(events.front().seed.empty());
  EXPECT_EQ(events.back(), (JsonEvent{"pass", "", "", 0, ""}));
  const Child again =
      Spawn(FIXTURE_PATH, {"-json", "-shuffle", events.front().seed, "-run", "Passes"});
  EXPECT_EQ(JsonEvents(again.out), events);

  const Child failFast = Spawn(FIXTURE_PATH, {"-json", "-failfast", "-count", "2", "-v"});
  EXPECT_EQ(failFast.status, 1);
  EXPECT_EQ(
      JsonEvents(failFast.out),
      (std::vector<JsonEvent>{RunEvent("TestFirstPasses"), PassEvent("TestFirstPasses"),
                              RunEvent("TestRecordsTwo"),
                              OutputEvent("TestRecordsTwo", "fixture_main.cpp:22: got 1, want 2"),
                              OutputEvent("TestRecordsTwo", "fixture_main.cpp:23: ratio 0.500"),
                              FailEvent("TestRecordsTwo"), JsonEvent{"fail", "", "", 0, ""}}));

  const Child none = Spawn(FIXTURE_PATH, {"-json", "-run", "^$"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(JsonEvents(none.out),
            (std::vector<JsonEvent>{OutputEvent("", "warning: no cases to run"),
                                    JsonEvent{"pass", "", "", 0, ""}}));

  const Child list = Spawn(FIXTURE_PATH, {"-json", "-list", "Passes"});
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(
      JsonEvents(list.out),
      (std::vector<JsonEvent>{OutputEvent("", "TestFirstPasses"), OutputEvent("", "TestLastPasses"),
                              OutputEvent("", "TestAfterCrashesPasses")}));

  const Child help = Spawn(FIXTURE_PATH, {"-json", "-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(JsonEvents(help.out).size(), Lines(help.out).size());
  EXPECT_EQ(JsonEvents(help.out).front(), OutputEvent("", "Usage: runner-fixture [options]"));

  const Child timedOut = Spawn(FIXTURE_PATH, {"-json", "-run", "Sleeps", "-timeout", "200ms"});
  EXPECT_EQ(timedOut.status, 1);
  EXPECT_EQ(JsonEvents(timedOut.out),
            (std::vector<JsonEvent>{
                RunEvent("TestSleepsPastTimeout"),
                OutputEvent("TestSleepsPastTimeout", "fixture_main.cpp:60: going to sleep"),
                OutputEvent("TestSleepsPastTimeout",
                            "TestSleepsPastTimeout timed out: still running when the run passed "
                            "-timeout 200ms"),
                FailEvent("TestSleepsPastTimeout"), JsonEvent{"fail", "", "", 0, ""}}));
}

TEST(Json, TheSelfCheckStreamHasEveryCase) {
  const Child c = SelfCheck({"-json"});
  EXPECT_EQ(c.status, 0);
  std::vector<JsonEvent> want;
  for (const std::string& name : kTable) {
    want.push_back(RunEvent(name));
    want.push_back(PassEvent(name));
  }
  want.push_back({"pass", "", "", 0, ""});
  EXPECT_EQ(JsonEvents(c.out), want);
  EXPECT_EQ(c.err, "");
}

// ---- -isolate=false: the cases in the runner's own process.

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
        "    fixture_main.cpp:60: going to sleep\n"
        "    TestSleepsPastTimeout timed out: still running when the run passed -timeout 300ms\n"
        "FAIL\n";
    const std::string live =
        "=== RUN   TestFirstPasses\n"
        "--- PASS: TestFirstPasses (T)\n"
        "=== RUN   TestAfterCrashesPasses\n"
        "--- PASS: TestAfterCrashesPasses (T)\n"
        "=== RUN   TestSleepsPastTimeout\n"
        "    fixture_main.cpp:60: going to sleep\n"
        "    TestSleepsPastTimeout timed out: still running when the run passed -timeout 300ms\n"
        "--- FAIL: TestSleepsPastTimeout (T)\n"
        "FAIL\n";
    EXPECT_EQ(StableTimes(c.out), std::string(verbose) == "-v" ? live : plain);
    std::smatch pids;
    ASSERT_TRUE(std::regex_search(c.err, pids, std::regex(R"(sleeping: (\d+) (\d+))"))) << c.err;
    EXPECT_TRUE(GoneSoon(pids[1].str()));  // the runner itself, with the case in it
    kill(static_cast<pid_t>(std::stoi(pids[2].str())), SIGKILL);  // the case's own helper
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
  std::smatch pids;
  if (std::regex_search(here.err, pids, std::regex(R"(sleeping: \d+ (\d+))"))) {
    kill(static_cast<pid_t>(std::stoi(pids[1].str())), SIGKILL);  // the case's own helper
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
