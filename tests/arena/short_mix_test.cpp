// The check cases that read entries of the opponent mix, run against a Nash component whose
// mix is one entry short: each names the mix, its length and the length wanted, and reads
// no entry it does not have.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "case_table.hpp"
#include "unittest/case.hpp"

namespace {

std::vector<std::string> Texts(const unittest::CaseHandle& t) {
  std::vector<std::string> texts;
  for (const unittest::Message& m : t.Messages()) {
    texts.push_back(m.Text);
  }
  return texts;
}

TEST(ShortMix, CasesNameTheMixAndItsLength) {
  struct Case {
    const char* name;
    unittest::CaseFunc func;
    std::vector<std::string> messages;
  };
  for (const Case& c : {
           Case{"single",
                &arena::TestComputeNash_SingleOpponent,
                {"single: OpponentMix has 0 entries, want 1"}},
           Case{"tied",
                &arena::TestComputeNash_TiedMinimum,
                {"tied: OpponentMix has 2 entries, want 3"}},
       }) {
    SCOPED_TRACE(c.name);
    unittest::CaseHandle t(c.name);
    c.func(t);
    EXPECT_EQ(Texts(t), c.messages);
  }
}

}  // namespace
