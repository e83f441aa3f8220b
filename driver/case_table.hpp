// The self-check's case table, in run order. Each entry is written once: the X-macro gives
// both the case's name (its spelling as a string) and its function, so the two cannot
// drift apart. A case listed here but not defined fails to link.
//
// To add a case: define `void TestSubject_Situation(unittest::CaseHandle& t)` in namespace
// arena (cmd/qelt-evolver/internal/arena/arena_test.cpp) and add X(TestSubject_Situation)
// where it belongs below.
#pragma once

#include "unittest/case.hpp"

#define QELT_ARENA_CASES(X)                            \
  X(TestComputeNash_EmptySlice)                        \
  X(TestComputeNash_SingleOpponent)                    \
  X(TestComputeNash_MinimumIsHardestOpponent)          \
  X(TestComputeNash_TiedMinimum)                       \
  X(TestComputeNash_AllEqual)                          \
  X(TestFictitiousPlayNash_MatchesMinimaxForSingleRow) \
  X(TestWinRate_ZeroTotal)                             \
  X(TestWinRate_AllWins)                               \
  X(TestWinRate_AllLosses)                             \
  X(TestWinRate_FiftyPercent)                          \
  X(TestWinRate_CIBounds)                              \
  X(TestComputeFromResult_Basic)                       \
  X(TestComputeFromResult_OnlyErrors)                  \
  X(TestGate_PromotedWhenAllCriteriaMet)               \
  X(TestGate_RejectedWhenNashTooLow)                   \
  X(TestGate_RejectedWhenNicheOccupiedByFitterBot)     \
  X(TestGate_PromotedWhenOutperformsNicheChampion)     \
  X(TestSelectDiverse_EmptyPool)                       \
  X(TestSelectDiverse_ExactlyN)                        \
  X(TestSelectDiverse_MoreThanN)                       \
  X(TestSelectDiverse_FewerThanN)

// The case functions, declared from the list (defined in arena_test.cpp).
namespace arena {
#define QELT_DECLARE_CASE(name) void name(unittest::CaseHandle& t);
QELT_ARENA_CASES(QELT_DECLARE_CASE)
#undef QELT_DECLARE_CASE
}  // namespace arena
