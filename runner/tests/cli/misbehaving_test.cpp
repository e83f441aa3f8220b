// Cases that misbehave in the ways real code does (the fixture's TestMis_* cases): what they
// write is captured and kept with them, what they start does not outlive them, a fork or a
// thread they leave fails them and not the next case, a stop is known at once, and the
// runner's own end (a signal, a report it cannot write) is never a silent pass. Each test
// pins the verdict of every case of the run, the exit status, and the wall time where a
// wait would be the fault.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <csignal>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/json_events.hpp"
#include "cli/process.hpp"
#include "report_text.hpp"

namespace {

using cli::Child;
using cli::JsonEvent;
using cli::JsonEvents;
using cli::OutputEvent;
using cli::RunEvent;
using cli::Spawn;
using report_text::StableTimes;
using namespace std::chrono_literals;

// The report with its times and the fixture's source lines made stable.
std::string Stable(const std::string& report) {
  static const std::regex lines(R"(fixture_main\.cpp:\d+:)");
  return std::regex_replace(StableTimes(report), lines, "fixture_main.cpp:N:");
}

std::string Repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) {
    out += text;
  }
  return out;
}

const std::string kFirst =
    "=== RUN   TestFirstPasses\n"
    "--- PASS: TestFirstPasses (T)\n";
const std::string kLast =
    "=== RUN   TestLastPasses\n"
    "--- PASS: TestLastPasses (T)\n";

// What a case writes to its standard output and error is the case's: in the order written,
// with the case, in every form of the report; nothing reaches the report raw.
TEST(Misbehaving, OutputIsCapturedAndKeptWithItsCase) {
  const std::vector<std::string> select{"-run", "First|Mis_Writes"};
  std::vector<std::string> plainArgs = select;
  const Child plain = Spawn(FIXTURE_PATH, plainArgs);
  EXPECT_EQ(plain.status, 1);
  const std::string writes =
      "    to standard error\n"
      "    half-line without newlineprinted by printf\n";
  const std::string fails =
      "    before the message\n"
      "    fixture_main.cpp:N: the message\n"
      "    after the message\n";
  EXPECT_EQ(Stable(plain.out), "--- PASS: TestMis_WritesOutput (T)\n" + writes +
                                   "--- FAIL: TestMis_WritesThenFails (T)\n" + fails + "FAIL\n");
  EXPECT_EQ(plain.err, "");

  std::vector<std::string> verboseArgs = select;
  verboseArgs.emplace_back("-v");
  EXPECT_EQ(Stable(Spawn(FIXTURE_PATH, verboseArgs).out),
            kFirst + "=== RUN   TestMis_WritesOutput\n" + writes +
                "--- PASS: TestMis_WritesOutput (T)\n=== RUN   TestMis_WritesThenFails\n" + fails +
                "--- FAIL: TestMis_WritesThenFails (T)\nFAIL\n");

  std::vector<std::string> jsonArgs = select;
  jsonArgs.emplace_back("-json");
  const Child json = Spawn(FIXTURE_PATH, jsonArgs);
  std::vector<JsonEvent> events = JsonEvents(json.out);  // every line one valid object
  const std::vector<JsonEvent> want{
      RunEvent("TestFirstPasses"),
      cli::PassEvent("TestFirstPasses"),
      RunEvent("TestMis_WritesOutput"),
      OutputEvent("TestMis_WritesOutput", "to standard error\n"),
      OutputEvent("TestMis_WritesOutput", "half-line without newlineprinted by printf\n"),
      cli::PassEvent("TestMis_WritesOutput"),
      RunEvent("TestMis_WritesThenFails"),
      OutputEvent("TestMis_WritesThenFails", "before the message\n"),
      OutputEvent("TestMis_WritesThenFails", "fixture_main.cpp:128: the message"),
      OutputEvent("TestMis_WritesThenFails", "after the message\n"),
      cli::FailEvent("TestMis_WritesThenFails"),
      JsonEvent{"fail", "", "", 0, ""},
  };
  ASSERT_EQ(events.size(), want.size());
  events[8].output = std::regex_replace(events[8].output, std::regex(R"(:\d+:)"), ":128:");
  EXPECT_EQ(events, want);

  // In this process nothing is captured: the output goes where the runner's does, each
  // case's flushed before the case ends.
  const Child here =
      Spawn(FIXTURE_PATH, {"-isolate=false", "-v", "-run", "First|Mis_WritesOutput"});
  EXPECT_EQ(here.status, 0);
  EXPECT_EQ(Stable(here.out), kFirst +
                                  "=== RUN   TestMis_WritesOutput\n"
                                  "half-line without newlineprinted by printf\n"
                                  "--- PASS: TestMis_WritesOutput (T)\n"
                                  "PASS\n");
  EXPECT_EQ(here.err, "to standard error\n");
}

// A helper that leaves the case's session still ends with the case's process: a reader of
// the report sees its end when the run ends, not when the helper would (20 s later).
TEST(Misbehaving, AHelperInASessionOfItsOwnDoesNotOutliveTheRun) {
  std::array<int, 2> report{};
  ASSERT_EQ(pipe2(report.data(), O_CLOEXEC), 0);
  std::string text;
  std::chrono::duration<double> untilEnd{};
  cli::SpawnOptions options;
  options.stdoutFd = report[1];
  options.whileRunning = [&](pid_t, const auto&) {
    close(report[1]);
    const auto start = std::chrono::steady_clock::now();
    std::array<char, 4096> buffer{};
    for (ssize_t got = 0; (got = read(report[0], buffer.data(), buffer.size())) > 0;) {
      text.append(buffer.data(), static_cast<std::size_t>(got));
    }
    untilEnd = std::chrono::steady_clock::now() - start;
  };
  const Child c = Spawn(FIXTURE_PATH, {"-v", "-run", "Mis_StartsSession|LastPasses"}, options);
  close(report[0]);
  EXPECT_EQ(c.status, 0);
  EXPECT_LT(untilEnd, 5s);
  EXPECT_EQ(Stable(text), kLast +
                              "=== RUN   TestMis_StartsSessionHelper\n"
                              "--- PASS: TestMis_StartsSessionHelper (T)\n"
                              "PASS\n");
  EXPECT_EQ(cli::PidsOf(c, "session").size(), 1U);
  cli::ExpectAllGone(c);
}

// A case whose fork() returns in both processes fails, every time, and only it: the copy
// ends at once and says nothing, the cases around it pass. Thirty rounds in one run, in
// each report form and in this process, so that a race would show.
TEST(Misbehaving, AForkThatReturnsTwiceFailsItsCaseEveryTime) {
  const std::string round = kFirst + kLast +
                            "=== RUN   TestMis_ForksAndReturns\n"
                            "    case forked a process that returned from the case (the copy "
                            "was ended at once)\n"
                            "--- FAIL: TestMis_ForksAndReturns (T)\n";
  for (const char* isolate : {"-isolate=true", "-isolate=false"}) {
    const Child c =
        Spawn(FIXTURE_PATH, {isolate, "-v", "-count", "30", "-run", "First|Mis_Forks|LastPasses"});
    EXPECT_EQ(c.status, 1) << isolate;
    EXPECT_EQ(Stable(c.out), Repeat(round, 30) + "FAIL\n") << isolate;
  }
  const Child json = Spawn(FIXTURE_PATH, {"-json", "-count", "30", "-run", "First|Mis_Forks"});
  std::vector<JsonEvent> want;
  for (int i = 0; i < 30; ++i) {
    want.push_back(RunEvent("TestFirstPasses"));
    want.push_back(cli::PassEvent("TestFirstPasses"));
    want.push_back(RunEvent("TestMis_ForksAndReturns"));
    want.push_back(OutputEvent("TestMis_ForksAndReturns",
                               "case forked a process that returned from the case (the copy "
                               "was ended at once)"));
    want.push_back(cli::FailEvent("TestMis_ForksAndReturns"));
  }
  want.push_back({"fail", "", "", 0, ""});
  EXPECT_EQ(JsonEvents(json.out), want);
}

// A case that leaves a thread running fails by it, and the cases after it (the next round's)
// run in a new process: the thread's crash 50 ms later is nobody's.
TEST(Misbehaving, AThreadLeftRunningFailsItsCaseNotTheNext) {
  const Child c = Spawn(
      FIXTURE_PATH, {"-v", "-count", "10", "-run", "First|Mis_LeavesCrashingThread|LastPasses"});
  EXPECT_EQ(c.status, 1);
  const std::string round = kFirst + kLast +
                            "=== RUN   TestMis_LeavesCrashingThread\n"
                            "    case left 1 thread running\n"
                            "--- FAIL: TestMis_LeavesCrashingThread (T)\n";
  EXPECT_EQ(Stable(c.out), Repeat(round, 10) + "FAIL\n");
}

// A thread that the case joined is not left running, though the kernel lists it for some
// milliseconds after the join (the fixture's thread has a file table of its own to free):
// the runner counts the threads that have not begun their exit, in a child and in this
// process, every time and whatever the machine's load.
TEST(Misbehaving, AJoinedThreadIsNotLeftRunning) {
  for (const char* isolate : {"-isolate=true", "-isolate=false"}) {
    const Child c = Spawn(FIXTURE_PATH, {isolate, "-count", "5", "-run", "Mis_JoinsAThread"});
    EXPECT_EQ(c.status, 0) << isolate;
    EXPECT_EQ(c.out, "PASS\n") << isolate;
  }
}

// A stopped child is known at once, not at -timeout; standard input reads as its end.
TEST(Misbehaving, AStopIsKnownAtOnceAndStandardInputIsEmpty) {
  const Child c = Spawn(FIXTURE_PATH, {"-v", "-run", "Mis_StopsItself|Mis_ReadsStandard|Last"});
  EXPECT_EQ(c.status, 1);
  EXPECT_LT(c.took, 5s);
  EXPECT_EQ(Stable(c.out), kLast +
                               "=== RUN   TestMis_StopsItself\n"
                               "    case was stopped by signal SIGSTOP (stopped)\n"
                               "--- FAIL: TestMis_StopsItself (T)\n"
                               "=== RUN   TestMis_ReadsStandardInput\n"
                               "--- PASS: TestMis_ReadsStandardInput (T)\n"
                               "FAIL\n");
}

// SIGINT, SIGTERM and SIGHUP: the running case fails as interrupted, the verdict follows,
// the status is 128 + the signal, and nothing the case started is left.
TEST(Misbehaving, ASignalToTheRunnerEndsTheRunWithAReport) {
  for (const auto& [signal, name] :
       {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"}, std::pair{SIGHUP, "SIGHUP"}}) {
    cli::SpawnOptions options;
    options.whileRunning = [signal = signal](pid_t pid, const auto& pids) {
      for (int wait = 0; wait < 500 && pids().size() < 3; ++wait) {
        std::this_thread::sleep_for(10ms);
      }
      kill(pid, signal);
    };
    const Child c = Spawn(FIXTURE_PATH, {"-v", "-run", "First|Sleeps"}, options);
    EXPECT_EQ(c.status, 128 + signal) << name;
    EXPECT_LT(c.took, 10s);
    EXPECT_EQ(Stable(c.out), kFirst +
                                 "=== RUN   TestSleepsPastTimeout\n"
                                 "    fixture_main.cpp:N: going to sleep\n"
                                 "    interrupted by " +
                                 name +
                                 "\n"
                                 "--- FAIL: TestSleepsPastTimeout (T)\n"
                                 "FAIL\n")
        << name;
    EXPECT_EQ(cli::ExpectAllGone(c), 3U) << name;
  }
}

// A report that does not reach its reader is an error, never a pass: a full disk, a reader
// that went away, a reader that takes nothing (which cannot hold the run past -timeout).
TEST(Misbehaving, AReportThatCannotBeWrittenIsAnError) {
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-run", "Passes"},
                                             {"-v", "-run", "Passes"},
                                             {"-json", "-run", "Passes"},
                                             {"-isolate=false", "-run", "Passes"},
                                             {"-list", "."},
                                             {"-h"}}) {
    const std::string form = args[0];
    cli::SpawnOptions options;
    options.stdoutFd = full;
    const Child c = Spawn(FIXTURE_PATH, args, options);
    EXPECT_EQ(c.status, 2) << form;
    EXPECT_EQ(c.err, "runner-fixture: writing the report: No space left on device\n") << form;
  }
  close(full);

  std::array<int, 2> gone{};
  ASSERT_EQ(pipe2(gone.data(), O_CLOEXEC), 0);
  close(gone[0]);
  cli::SpawnOptions closed;
  closed.stdoutFd = gone[1];
  const Child c = Spawn(FIXTURE_PATH, {"-run", "Passes"}, closed);
  close(gone[1]);
  EXPECT_EQ(c.status, 2);
  EXPECT_EQ(c.err, "runner-fixture: writing the report: Broken pipe\n");

  for (const char* isolate : {"-isolate=true", "-isolate=false"}) {
    std::array<int, 2> stuck{};
    ASSERT_EQ(pipe2(stuck.data(), O_CLOEXEC), 0);
    cli::SpawnOptions unread;
    unread.stdoutFd = stuck[1];
    const Child slow =
        Spawn(FIXTURE_PATH, {isolate, "-v", "-timeout", "2s", "-run", "Mis_ManyMessages"}, unread);
    close(stuck[0]);
    close(stuck[1]);
    EXPECT_EQ(slow.status, 2) << isolate;
    EXPECT_GE(slow.took, 2s) << isolate;
    EXPECT_LT(slow.took, 5s) << isolate;
    EXPECT_EQ(slow.err,
              "runner-fixture: writing the report: the reader took nothing before the run passed "
              "its time limit\n")
        << isolate;
  }

  // A case that sets its standard output non-blocking changes nothing of the report: in
  // the child it sets its capture file so; in this process the runner's own output, a pipe
  // here, whose full moments the runner then waits out.
  const Child nonBlocking = Spawn(FIXTURE_PATH, {"-run", "Mis_NonBlocking|LastPasses"});
  EXPECT_EQ(nonBlocking.status, 0);
  EXPECT_EQ(cli::Lines(nonBlocking.out).size(), 1026U);  // the case's line, its 1024, PASS
  EXPECT_EQ(cli::Lines(nonBlocking.out).back(), "PASS");
  std::array<int, 2> slow{};
  ASSERT_EQ(pipe2(slow.data(), O_CLOEXEC), 0);
  std::string text;
  cli::SpawnOptions reader;
  reader.stdoutFd = slow[1];
  reader.whileRunning = [&](pid_t, const auto&) {
    close(slow[1]);
    std::array<char, 4096> buffer{};
    for (ssize_t got = 0; (got = read(slow[0], buffer.data(), buffer.size())) > 0;) {
      text.append(buffer.data(), static_cast<std::size_t>(got));
      std::this_thread::sleep_for(1ms);
    }
  };
  const Child here =
      Spawn(FIXTURE_PATH, {"-isolate=false", "-v", "-run", "Mis_NonBlocking|Mis_Joins"}, reader);
  close(slow[0]);
  EXPECT_EQ(here.status, 0);
  EXPECT_EQ(here.err, "");
  // What the case's own writes lost to the full pipe is the case's; the report is whole.
  const std::string end =
      "--- PASS: TestMis_NonBlockingOutput (T)\n"
      "=== RUN   TestMis_JoinsAThread\n"
      "--- PASS: TestMis_JoinsAThread (T)\n"
      "PASS\n";
  const std::string stable = StableTimes(text);
  ASSERT_GE(stable.size(), end.size());
  EXPECT_EQ(stable.substr(stable.size() - end.size()), end);
}

// -isolate=false: 100,000 messages cost time in proportion (not its square), and a case's
// own alarm(1) is the case's: the process dies of SIGALRM, not of a time-out report.
// A case that sends more than the pipe holds while the report waits for the case's end (the
// plain report reads the pipe only when something wakes the runner): the child rings the
// runner's doorbell when the pipe is full, and the run does not stall until its time limit.
TEST(Misbehaving, AFullPipeWakesTheRunner) {
  const Child many = Spawn(FIXTURE_PATH, {"-timeout", "120s", "-run", "Mis_ManyMessages"});
  EXPECT_EQ(many.status, 1);
  EXPECT_LT(many.took, 60s);                         // a stall would last to the limit
  EXPECT_EQ(cli::Lines(many.out).size(), 100'002U);  // the case's line, its messages, FAIL
  EXPECT_EQ(many.out.find("timed out"), std::string::npos);
}

// What the runner process itself spent (its own CPU time and voluntary context switches,
// not its children's), and what it and its children spent together, read from the runner
// while it is a zombie, before it is reaped.
struct RunnerCost {
  int status = -1;
  double ownSeconds = -1;
  long ownWaits = -1;  // voluntary context switches: the times it waited
  double allSeconds = -1;
};

RunnerCost RunAndMeasure(const std::vector<std::string>& args) {
  RunnerCost cost;
  std::vector<char*> argv{const_cast<char*>(FIXTURE_PATH)};
  for (const std::string& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    execv(FIXTURE_PATH, argv.data());
    _exit(127);
  }
  siginfo_t info{};
  if (pid < 0 || waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    ADD_FAILURE() << "could not start or wait for the fixture";
    return cost;
  }
  const std::string proc = "/proc/" + std::to_string(pid);
  const std::string stat = cli::ReadAll(proc + "/stat");
  const std::string status = cli::ReadAll(proc + "/status");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> field(std::istream_iterator<std::string>(fields), {});
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  if (field.size() > 12) {  // utime and stime are the 14th and 15th fields
    cost.ownSeconds = (std::stod(field[11]) + std::stod(field[12])) / tick;
  }
  if (const std::size_t at = status.find("\nvoluntary_ctxt_switches:"); at != std::string::npos) {
    cost.ownWaits = std::stol(status.substr(at + 25));
  }
  int raw = 0;
  rusage usage{};
  wait4(pid, &raw, 0, &usage);
  cost.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6;
  };
  cost.allSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  return cost;
}

// A report that nobody reads, in this process: the runner's write waits for the reader until
// the time limit, fails, and the run ends then with status 2, not when the case (sleeping
// 10 s after its message) would return; the JUnit file has the case, timed out.
TEST(Misbehaving, AStuckReportEndsTheRunInThisProcessAtTheTimeLimit) {
  char folder[] = "/tmp/cli_test_junit_XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string junit = std::string(folder) + "/r.xml";
  std::array<int, 2> stuck{};
  ASSERT_EQ(pipe2(stuck.data(), O_CLOEXEC), 0);
  cli::SpawnOptions unread;
  unread.stdoutFd = stuck[1];
  const Child c = Spawn(FIXTURE_PATH,
                        {"-isolate=false", "-v", "-timeout", "1s", "-junit", junit, "-run",
                         "Mis_BlocksTheReportThenSleeps"},
                        unread);
  close(stuck[0]);
  close(stuck[1]);
  EXPECT_EQ(c.status, 2);
  EXPECT_GE(c.took, 1s);
  EXPECT_LT(c.took, 6s);
  EXPECT_EQ(c.err,
            "runner-fixture: writing the report: the reader took nothing before the run passed "
            "its time limit\n");
  const std::string xml = cli::ReadAll(junit);
  EXPECT_NE(xml.find(R"(tests="1" failures="1" errors="1")"), std::string::npos) << xml;
  EXPECT_NE(xml.find(R"(type="timed out")"), std::string::npos);
  unlink(junit.c_str());
  rmdir(folder);
}

// A case that fills the pipe and then waits 800 ms costs the runner next to nothing while
// it waits: the doorbell that woke it is reset (a doorbell left ringing would make the wait
// return at once, and the runner spin through the 800 ms), and the plain report waits
// without a tick (a tick of 4 ms would be some 200 waits). The case's own process is
// bounded with it. The bounds leave room for sanitizers and a loaded machine.
TEST(Misbehaving, AFullPipeCostsTheRunnerNoSpinning) {
  const RunnerCost plain = RunAndMeasure({"-timeout", "10s", "-run", "Mis_FillsThePipeThenWaits"});
  EXPECT_EQ(plain.status, 1);  // the case recorded its messages
  EXPECT_GE(plain.ownSeconds, 0);
  EXPECT_LT(plain.ownSeconds, 0.35);
  EXPECT_GE(plain.ownWaits, 0);
  EXPECT_LT(plain.ownWaits, 60);
  EXPECT_LT(plain.allSeconds, 0.6);
  // The verbose report shows events as they come: its tick is there, and no more than that.
  const RunnerCost live =
      RunAndMeasure({"-timeout", "10s", "-v", "-run", "Mis_FillsThePipeThenWaits"});
  EXPECT_EQ(live.status, 1);
  EXPECT_LT(live.ownSeconds, 0.35);
  EXPECT_LT(live.allSeconds, 0.6);
}

TEST(Misbehaving, InProcessTheTimeLimitNeitherSlowsNorStealsSIGALRM) {
  const Child many =
      Spawn(FIXTURE_PATH, {"-isolate=false", "-timeout", "120s", "-run", "Mis_ManyMessages"});
  EXPECT_EQ(many.status, 1);
  EXPECT_LT(many.took, 60s);  // a stall would last to the limit
  EXPECT_EQ(cli::Lines(many.out).size(), 100'002U);
  EXPECT_EQ(cli::Lines(many.out).back(), "FAIL");
  EXPECT_EQ(many.out.find("timed out"), std::string::npos);

  const Child alarm = Spawn(FIXTURE_PATH, {"-isolate=false", "-v", "-run", "Mis_SetsAnAlarm"});
  EXPECT_EQ(alarm.signal, SIGALRM);
  EXPECT_LT(alarm.took, 3s);
  EXPECT_EQ(alarm.out, "=== RUN   TestMis_SetsAnAlarm\n");
  const Child supervised = Spawn(FIXTURE_PATH, {"-run", "Mis_SetsAnAlarm"});
  EXPECT_EQ(Stable(supervised.out),
            "--- FAIL: TestMis_SetsAnAlarm (T)\n"
            "    case died of signal SIGALRM (alarm clock)\n"
            "FAIL\n");
}

// The runner's words for what happened, one case each, the next case still passing.
TEST(Misbehaving, EveryEndIsNamedClearly) {
  struct Case {
    std::string name;
    std::string message;  // the case's last message line
  };
  const std::vector<Case> cases{
      {"TestMis_ClosesEventStream", "    case closed the runner's event stream"},
      {"TestMis_HugeMessage", "        [message cut at N of its 20000000 bytes]"},
      {"TestMis_ExceptionWithoutText",
       "    case threw an exception of type (anonymous namespace)::NoText without a text (what() "
       "gave a null pointer)"},
  };
  for (const Case& k : cases) {
    const Child c = Spawn(FIXTURE_PATH, {"-v", "-run", k.name + "|LastPasses"});
    EXPECT_EQ(c.status, 1) << k.name;
    const std::vector<std::string> lines = cli::Lines(c.out);
    ASSERT_GE(lines.size(), 6U) << k.name;
    EXPECT_EQ(lines[2], "=== RUN   " + k.name);
    EXPECT_EQ(std::regex_replace(lines[lines.size() - 3], std::regex(R"(cut at \d+)"), "cut at N"),
              k.message);
    EXPECT_EQ(StableTimes(lines[lines.size() - 2]), "--- FAIL: " + k.name + " (T)");
    EXPECT_EQ(lines.back(), "FAIL");
  }
}

}  // namespace

namespace {

// A child whose last event comes between two cases before the schedule is over: the next
// case fails by it (announced as starting, like any case that fails while none runs), and
// the run is not a pass.
TEST(Misbehaving, ALastEventBeforeTheEndFailsTheNextCase) {
  const Child c =
      Spawn(FIXTURE_PATH, {"-v", "-count", "2", "-run", "Mis_EndsItsStream|LastPasses"});
  EXPECT_EQ(c.status, 1);
  const std::string early =
      "=== RUN   TestMis_EndsItsStreamEarly\n"
      "--- PASS: TestMis_EndsItsStreamEarly (T)\n";
  EXPECT_EQ(Stable(c.out), kLast + early +
                               "=== RUN   TestLastPasses\n"
                               "    case's process sent events that cannot be read\n"
                               "--- FAIL: TestLastPasses (T)\n" +
                               early + "FAIL\n");
  const Child json =
      Spawn(FIXTURE_PATH, {"-json", "-count", "2", "-run", "Mis_EndsItsStream|LastPasses"});
  const std::vector<JsonEvent> events = JsonEvents(json.out);
  ASSERT_EQ(events.size(), 10U);
  EXPECT_EQ(events[4], RunEvent("TestLastPasses"));
  EXPECT_EQ(events[5],
            OutputEvent("TestLastPasses", "case's process sent events that cannot be read"));
  EXPECT_EQ(events[6], cli::FailEvent("TestLastPasses"));
  EXPECT_EQ(events.back(), (JsonEvent{"fail", "", "", 0, ""}));
}

// The time limit passing while the runner writes to a slow reader: every line of the report
// is whole, no message is lost or doubled before the time-out, and the time-out is
// reported as usual, soon after the limit.
TEST(Misbehaving, TheTimeLimitPassingWhileTheReportIsWrittenEndsItWhole) {
  static const std::regex line(
      R"((=== RUN   TestMis_ManyMessages|    fixture_main\.cpp:\d+: message (\d+)|    TestMis_ManyMessages timed out: still running when the run passed -timeout 300ms|--- FAIL: TestMis_ManyMessages \(\d+\.\d\ds\)|FAIL))");
  for (const char* isolate : {"-isolate=true", "-isolate=false"}) {
    std::array<int, 2> report{};
    ASSERT_EQ(pipe2(report.data(), O_CLOEXEC), 0);
    std::string text;
    cli::SpawnOptions options;
    options.stdoutFd = report[1];
    options.whileRunning = [&](pid_t, const auto&) {
      close(report[1]);
      std::array<char, 512> buffer{};
      for (ssize_t got = 0; (got = read(report[0], buffer.data(), buffer.size())) > 0;) {
        text.append(buffer.data(), static_cast<std::size_t>(got));
        std::this_thread::sleep_for(1ms);
      }
    };
    const Child c = Spawn(
        FIXTURE_PATH, {isolate, "-v", "-timeout", "300ms", "-run", "Mis_ManyMessages"}, options);
    close(report[0]);
    EXPECT_EQ(c.status, 1) << isolate;
    EXPECT_LT(c.took, 5s) << isolate;
    const std::vector<std::string> lines = cli::Lines(text);
    ASSERT_GE(lines.size(), 4U) << isolate;
    long next = 0;
    for (const std::string& l : lines) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(l, m, line)) << isolate << ": " << l;
      if (m[2].matched) {
        EXPECT_EQ(std::stol(m[2].str()), next++) << isolate;
      }
    }
    EXPECT_EQ(
        lines[lines.size() - 3],
        "    TestMis_ManyMessages timed out: still running when the run passed -timeout 300ms")
        << isolate;
    EXPECT_EQ(lines.back(), "FAIL") << isolate;
  }
}

}  // namespace
