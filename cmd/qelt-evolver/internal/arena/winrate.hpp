// The win-rate summary of a candidate's match series: the fraction of its finished games it
// won, with a 95% Wilson score interval around it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace arena {

// The win-rate summary of a series, returned by value.
struct WinRateResult {
  std::int64_t Wins = 0;   // games won
  std::int64_t Total = 0;  // games counted: wins, losses and draws
  double Rate = 0;         // Wins / Total; 0.5 when Total is 0
  double Lower = 0;        // lower end of the 95% interval, never below 0
  double Upper = 0;        // upper end of the 95% interval, never above 1
};

// The outcome of one match. Carried for the producer of a Result; nothing here reads it.
struct MatchOutcome {
  std::string OpponentBotID;
  std::string OpponentName;
  std::int64_t CandidateSlot = 0;
  std::int64_t Winner = 0;
  std::vector<std::int64_t> Scores;
  std::int64_t Turns = 0;
  std::optional<std::string> Err;  // the match's error, absent when there is none
};

// One candidate's series against a set of opponents. The arena reads Wins, Losses, Draws
// and WinRateVec; the other fields belong to the record's producer.
struct Result {
  std::string CandidateEndpoint;
  std::vector<MatchOutcome> Outcomes;
  std::int64_t Wins = 0;
  std::int64_t Losses = 0;
  std::int64_t Draws = 0;
  std::int64_t Errors = 0;  // matches that ended in an error; never counted
  std::map<std::string, double> OpponentWinRates;
  std::vector<double> WinRateVec;  // win rate per opponent, in opponent order
};

// The summary of `wins` out of `total` counted games, with the 95% Wilson score interval
// (z = 1.96). The doubles are computed in a fixed order and grouping, so they are the same
// bit for bit on every build; Rate and both ends always lie within 0..1, never NaN.
//
// Counts that carry no evidence give the neutral summary {Wins 0, Total 0, Rate 0.5,
// Lower 0, Upper 1}: a `total` of 0 or below, whatever `wins` is, and a record that
// contradicts itself, `wins` below 0 or above a positive `total`. Such a result counts no
// games, so Rate = Wins / Total holds for every result except that 0 / 0 reads 0.5, and a
// gate with a win-rate bound above 0 rejects it. Every other input keeps Wins = wins and
// Total = total. Cost: a handful of double operations and one square root.
[[nodiscard]] WinRateResult WinRate(std::int64_t wins, std::int64_t total);

// The summaries of many series at once, as arrays: for every i below the returned count,
// rate[i], lower[i] and upper[i] are bit for bit WinRate(wins[i], totals[i]).Rate, .Lower and
// .Upper, neutral pairs included (0.5, 0 and 1). The count is the smallest of the five
// lengths; elements past it are neither read nor written. The three outputs must not overlap
// each other or the inputs. No allocation; one pass over memory in blocks that fit the L1
// cache, vectorized by the compiler (the same operations as WinRate, so the same doubles).
// Cost: about the cost of the divisions and square root of WinRate per element, spread over
// the vector lanes.
std::size_t WinRates(std::span<const std::int64_t> wins, std::span<const std::int64_t> totals,
                     std::span<double> rate, std::span<double> lower, std::span<double> upper);

// WinRate(r.Wins, r.Wins + r.Losses + r.Draws): matches counted in Errors are excluded. A
// record that contradicts itself, with Wins, Losses or Draws below 0 or a sum beyond the
// int64 range, gives the neutral summary {0, 0, 0.5, 0, 1}: it counts no games.
[[nodiscard]] WinRateResult ComputeFromResult(const Result& r);

}  // namespace arena
