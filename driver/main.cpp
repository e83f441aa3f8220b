// The self-check executable of the arena: hands the case table to the unit-check runner and
// exits with the status the run returns. It prints nothing itself.
#include <array>
#include <span>

#include "case_table.hpp"
#include "unittest/case.hpp"
#include "unittest/runner.hpp"

namespace {

#define QELT_CASE_ENTRY(name) unittest::CaseEntry{#name, &arena::name},
constexpr std::array kCases{QELT_ARENA_CASES(QELT_CASE_ENTRY)};
#undef QELT_CASE_ENTRY

// The process initialiser: records the path of the component under check before main.
[[maybe_unused]] const bool kComponentPathRecorded =
    unittest::RecordComponentPath("qelt-evolver/cmd/qelt-evolver/internal/arena");

}  // namespace

int main(int argc, char** argv) {
  unittest::Runner runner = unittest::MainStart(unittest::Tables{
      .Cases = kCases,
      .Benchmarks = std::span<const unittest::BenchmarkEntry>(),
      .FuzzTargets = std::span<const unittest::FuzzTargetEntry>(),
      .Examples = std::span<const unittest::ExampleEntry>(),
  });
  return runner.Run(argc, argv);
}
