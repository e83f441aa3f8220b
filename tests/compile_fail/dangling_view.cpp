// Each CASE must fail to build: a result that views a temporary list (or grid) would dangle.
// CASE 0 passes lists and grids that outlive the results and must build.
#include <span>
#include <vector>

#include "arena/gate.hpp"
#include "arena/psro.hpp"

void Use() {
  [[maybe_unused]] const std::vector<double> rates{0.5};
  [[maybe_unused]] mapelites::Grid grid = mapelites::New(10);
  [[maybe_unused]] arena::Gate gate = arena::NewGate({}, grid);
#if CASE == 0
  (void)arena::ComputeNash(rates);
  (void)arena::ComputeNash(std::span<const double>(rates));
  (void)arena::FictitiousPlayNash(rates, 10);
  const arena::Result result;
  (void)gate.Evaluate(result, 1, 0.5, rates);
  (void)grid.Elites();
#elif CASE == 1
  (void)arena::ComputeNash(std::vector<double>{0.5});
#elif CASE == 2
  (void)arena::FictitiousPlayNash(std::vector<double>{0.5}, 10);
#elif CASE == 3
  (void)gate.Evaluate(arena::Result{}, 1, 0.5, rates);
#elif CASE == 4
  (void)arena::ComputeNash(std::move(rates));
#elif CASE == 5
  (void)mapelites::New(10).Elites();
#endif
}
