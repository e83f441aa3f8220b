// Builds against the arena's and the league's public surface only, as a trainer does. Exits 0
// when a promotion goes through, the archive reads back exactly the elites that were placed,
// and a league of three in rock-paper-scissors finds its uniform meta-game mixture.
#include <array>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "arena/arena.hpp"
#include "arena/gate.hpp"
#include "arena/psro.hpp"
#include "arena/winrate.hpp"
#include "league/payoff_table.hpp"
#include "league/pfsp.hpp"
#include "league/zero_sum.hpp"
#include "mapelites/grid.hpp"

int main() {
  mapelites::Grid grid = mapelites::New(10);
  (void)grid.TryPlace(7, 0.3, 0.1, 0.9, 0.1, 0.9);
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

  // The archive: program 7 in its niche, and the promoted program 1 in [5,5,5,5].
  std::int64_t seen = 0;
  bool both = true;
  for (const auto& [key, cell] : grid.Elites()) {
    std::printf("niche [%" PRId64 ",%" PRId64 ",%" PRId64 ",%" PRId64 "]: program %" PRId64
                ", fitness %.3f\n",
                key[0], key[1], key[2], key[3], cell.ProgramID, cell.Fitness);
    const bool first = key == std::array<std::int64_t, 4>{1, 9, 1, 9} && cell.ProgramID == 7;
    const bool second = key == std::array<std::int64_t, 4>{5, 5, 5, 5} && cell.ProgramID == 1;
    both = both && (first || second);
    ++seen;
  }
  const bool archive = both && seen == 2 && grid.Count() == 2;

  // The league: player k beats player k + 1 (mod 3) in every game.
  league::PayoffTable table(3);
  bool recorded = true;
  for (std::int64_t k = 0; k < 3; ++k) {
    recorded = recorded && table.Record(k, (k + 1) % 3, 4, 0).Code == league::TableError::None;
  }
  const league::MetaNashResult nash = table.MetaNash();
  bool uniform = nash.Status.Code == league::TableError::None && nash.Mix.size() == 3 &&
                 nash.Certificate.Verified;
  for (const double w : nash.Mix) {
    uniform = uniform && w > 0.333 && w < 0.334;
  }
  const league::SampleResult drawn = league::SampleOpponents(nash.Mix, 5, rng);
  std::printf("meta-game gap %g, %zu opponents drawn\n", nash.Gap, drawn.Indices.size());
  const bool leagueOk = recorded && uniform && drawn.Indices.size() == 5;
  return verdict.Promoted && opponents.size() == 2 && archive && leagueOk ? 0 : 1;
}
