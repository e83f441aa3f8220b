// The game as the league's tests write it: rows of payoffs to the row player.
#pragma once

#include <cstdint>
#include <vector>

namespace league::test_games {

struct Game {
  std::int64_t rows = 0, cols = 0;
  std::vector<double> a;
  [[nodiscard]] std::int64_t m() const { return rows; }
  [[nodiscard]] std::int64_t n() const { return cols; }
};

}  // namespace league::test_games
