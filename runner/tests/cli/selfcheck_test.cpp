// The self-check executable as its users run it: the report, the listing, usage errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "case_table.hpp"
#include "cli/json_events.hpp"
#include "cli/process.hpp"
#include "report_text.hpp"

namespace cli {
namespace {

using report_text::StableTimes;
using report_text::StartedCases;

// Runs the executable whose path the macro SELFCHECK_PATH gives, with only these arguments and
// default SpawnOptions: standard output and error come back in the Child's strings, no environment
// is added, and nothing signals the child while it runs.
Child SelfCheck(const std::vector<std::string>& args) { return Spawn(SELFCHECK_PATH, args); }

// The case table's names, in run order, from the table itself.
#define QELT_CASE_NAME(name) #name,
// QELT_ARENA_CASES calls QELT_CASE_NAME once per case, and the stringizing turns each name into a
// string literal. The expected names therefore come from the table itself and need no separate
// list kept in step.
const std::vector<std::string> kTable{QELT_ARENA_CASES(QELT_CASE_NAME)};
#undef QELT_CASE_NAME

// The check cases the self-check must always carry, in this order. Others may be added
// anywhere among them.
TEST(CaseTable, HoldsTheRequiredCasesInOrder) {
  // The order here is the order the table must keep for these names. Cases not listed may sit
  // anywhere, before, between or after them.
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
  // copy_if keeps the table's order and drops every name not listed above. Extra cases therefore
  // pass, while a missing required case, two required cases swapped, or a required name appearing
  // twice in the table all make found differ from required.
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
  // A passing run without -v prints a single PASS line on standard output and nothing at all on
  // standard error.
  EXPECT_EQ(c.out, "PASS\n");
  EXPECT_EQ(c.err, "");
}

TEST(SelfCheck, ListsTheTableInOrder) {
  // The pattern "." matches every name, so the listing must be the whole table, one name a line,
  // in table order.
  const Child c = SelfCheck({"-list", "."});
  EXPECT_EQ(c.status, 0);
  EXPECT_EQ(Lines(c.out), kTable);
}

TEST(SelfCheck, VerboseRunsEveryCaseInTableOrder) {
  const Child c = SelfCheck({"-v"});
  EXPECT_EQ(c.status, 0);
  const std::vector<std::string> lines = Lines(c.out);
  // Each case gives a RUN line and a PASS line, and the final verdict adds one more: a table of 21
  // cases gives 43 lines. ASSERT stops the test here so the indexing below stays in range.
  ASSERT_EQ(lines.size(), 2 * kTable.size() + 1);
  // The elapsed time must have exactly two decimals, as in "(0.00s)". The group captures the case
  // name so it can be compared with the table entry at the same index.
  const std::regex pass(R"(--- PASS: (\w+) \(\d+\.\d\ds\))");
  for (std::size_t i = 0; i < kTable.size(); ++i) {
    EXPECT_EQ(lines[2 * i], "=== RUN   " + kTable[i]);
    std::smatch m;
    // An unmatched line stops the test, because m would then hold no group to compare.
    ASSERT_TRUE(std::regex_match(lines[2 * i + 1], m, pass)) << lines[2 * i + 1];
    EXPECT_EQ(m[1].str(), kTable[i]);
  }
  EXPECT_EQ(lines.back(), "PASS");
}

TEST(SelfCheck, RunGateSelectsTheGateCases) {
  // The pattern is not anchored, so it picks every name containing "Gate". The expected list is
  // filtered the same way from the table, so its order is the table's.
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
  // Each command line must exit with status 2 and print nothing on standard output. Standard error
  // must start with the one-line message and then the usage line. Both the separate spelling
  // "-count 0" and the joined spelling "-count=abc" are covered.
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
    // The usage text must also name the component path that the help output shows.
    EXPECT_NE(child.err.find("qelt-evolver/cmd/qelt-evolver/internal/arena"), std::string::npos);
  }
  // "[z-a]" is a range that runs backwards, which the regex engine refuses. Only the prefix is
  // checked, since the engine's explanation follows it.
  const Child badRegex = SelfCheck({"-run", "[z-a]"});
  EXPECT_EQ(badRegex.status, 2);
  EXPECT_EQ(badRegex.err.rfind("arena-selfcheck: invalid value \"[z-a]\" for option -run: ", 0),
            0U);
}

TEST(SelfCheck, HelpExitsZero) {
  // All three spellings of help must exit with status 0 and print the usage, including the
  // component path, on standard output rather than on standard error.
  for (const char* flag : {"-h", "-help", "--help"}) {
    const Child c = SelfCheck({flag});
    EXPECT_EQ(c.status, 0) << flag;
    EXPECT_NE(c.out.find("qelt-evolver/cmd/qelt-evolver/internal/arena"), std::string::npos);
  }
}

// The -json stream of a passing run: every case of the table, in order, and the verdict.
TEST(SelfCheck, TheJsonStreamHasEveryCase) {
  const Child c = SelfCheck({"-json"});
  EXPECT_EQ(c.status, 0);
  std::vector<cli::JsonEvent> want;
  for (const std::string& name : kTable) {
    want.push_back(cli::RunEvent(name));
    want.push_back(cli::PassEvent(name));
  }
  // The event after every case's run/pass pair is the run's verdict, which names no case.
  want.push_back({"pass", "", "", 0, ""});
  EXPECT_EQ(cli::JsonEvents(c.out), want);
  EXPECT_EQ(c.err, "");
}

}  // namespace
}  // namespace cli
