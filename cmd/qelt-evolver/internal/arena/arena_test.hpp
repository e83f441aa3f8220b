// Fixture helpers of the arena's check cases, shared with the project's unit tests.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "arena/arena.hpp"
#include "arena/winrate.hpp"

namespace arena {

// `n` bots (none for n <= 0); bot i has BotID "b_%04d" of i, Name "bot-%d" of i, no
// endpoint or secret, and RatingMu 1000 + 50 i.
[[nodiscard]] std::vector<BotRecord> makeBots(std::int64_t n);

// The ten per-opponent win rates of the gate cases (minimum 0.6, at index 3).
inline const std::vector<double> kTenRates{0.8, 0.7, 0.9, 0.6, 0.8, 0.7, 0.8, 0.9, 0.7, 0.8};

// The behaviour of every gate case: two descriptors, so the cell is [5,5,5,5] of 10 bins.
inline constexpr std::array<double, 2> kHalfHalf{0.5, 0.5};

// A match series of `wins` and `losses` (no draws or errors) with the per-opponent rates.
[[nodiscard]] Result makeSeries(std::int64_t wins, std::int64_t losses, std::vector<double> rates);

}  // namespace arena
