// Builds against the arena's public surface only; exits 0 when a promotion goes through.
#include <cstdio>
#include <vector>

#include "arena/arena.hpp"
#include "arena/gate.hpp"
#include "arena/psro.hpp"
#include "arena/winrate.hpp"
#include "mapelites/grid.hpp"

int main() {
  mapelites::Grid grid = mapelites::New(10);
  arena::Gate gate = arena::NewGate(arena::GateConfig{0.5, 0.4}, grid);
  arena::Result result;
  result.Wins = 8;
  result.Losses = 2;
  result.WinRateVec = {0.8, 0.7, 0.9, 0.6};
  const std::vector<double> behaviour{0.5, 0.5};
  const arena::GateResult verdict = gate.Evaluate(result, 1, 0.8, behaviour);
  std::vector<arena::BotRecord> pool(3);
  prng::Generator rng(42);
  const auto opponents = arena::selectDiverse(pool, 2, rng);
  std::printf("%s\n", verdict.Reason.c_str());
  return verdict.Promoted && opponents.size() == 2 ? 0 : 1;
}
