// The C++ answers the Python tests compare the module with: reads commands from standard
// input, one a line, and writes one line of answer for each. Doubles are read with strtod,
// so the tests pass them as hexadecimal floats (float.hex()), exactly.
//
//   config NASH_THRESHOLD WIN_RATE_LOWER_BOUND GRID_SIZE
//       a new grid and gate; answers "ok"
//   eval PROGRAM FITNESS WINS LOSSES DRAWS K RATE... M BEHAVIOUR...
//       the gate's verdict on the candidate: "promoted|rejected placed improved REASON"
//   select SEED N M RATING...
//       the pool of M bots with ids "0".."M-1": the ids chosen, then "|", then the pool's
//       order afterwards
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "arena/arena.hpp"
#include "arena/gate.hpp"
#include "mapelites/grid.hpp"
#include "prng/generator.hpp"

namespace {

double ReadDouble(std::istream& in) {
  std::string word;
  in >> word;
  return std::strtod(word.c_str(), nullptr);
}

std::vector<double> ReadDoubles(std::istream& in) {
  std::size_t count = 0;
  in >> count;
  std::vector<double> values;
  for (std::size_t i = 0; i < count && in; ++i) {
    values.push_back(ReadDouble(in));
  }
  return values;
}

}  // namespace

int main() {
  std::optional<mapelites::Grid> grid;
  std::optional<arena::Gate> gate;
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "config") {
      arena::GateConfig cfg;
      cfg.NashThreshold = ReadDouble(in);
      cfg.WinRateLowerBound = ReadDouble(in);
      std::int64_t size = 0;
      in >> size;
      gate.reset();
      grid.emplace(mapelites::New(size));
      gate.emplace(arena::NewGate(cfg, *grid));
      std::cout << "ok\n";
    } else if (command == "eval" && gate) {
      std::int64_t program = 0;
      in >> program;
      const double fitness = ReadDouble(in);
      arena::Result result;
      in >> result.Wins >> result.Losses >> result.Draws;
      result.WinRateVec = ReadDoubles(in);
      const std::vector<double> behaviour = ReadDoubles(in);
      const arena::GateResult r = gate->Evaluate(result, program, fitness, behaviour);
      std::cout << (r.Promoted ? "promoted" : "rejected") << " " << r.MapElitesPlaced << " "
                << r.MapElitesImproved << " " << r.Reason << "\n";
    } else if (command == "select") {
      std::uint64_t seed = 0;
      std::int64_t n = 0;
      in >> seed >> n;
      std::vector<arena::BotRecord> pool;
      for (const double rating : ReadDoubles(in)) {
        pool.push_back({std::to_string(pool.size()), "", "", "", rating});
      }
      prng::Generator rng(seed);
      for (const arena::BotRecord& bot : arena::selectDiverse(pool, n, rng)) {
        std::cout << bot.BotID << " ";
      }
      std::cout << "|";
      for (const arena::BotRecord& bot : pool) {
        std::cout << " " << bot.BotID;
      }
      std::cout << "\n";
    } else {
      std::cout << "error: cannot read: " << line << "\n";
    }
    std::cout.flush();
  }
}
