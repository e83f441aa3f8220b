// Fixture helpers of the arena's check cases, shared with the project's unit tests.
#pragma once

#include <cstdint>
#include <vector>

#include "arena/arena.hpp"
#include "arena/winrate.hpp"

namespace arena {

// `n` bots (none for n <= 0); bot i has BotID "b_%04d" of i, Name "bot-%d" of i, no
// endpoint or secret, and RatingMu 1000 + 50 i.
[[nodiscard]] std::vector<BotRecord> makeBots(std::int64_t n);

// A match series of `wins` and `losses` (no draws or errors) with the per-opponent rates.
[[nodiscard]] Result makeSeries(std::int64_t wins, std::int64_t losses, std::vector<double> rates);

}  // namespace arena
