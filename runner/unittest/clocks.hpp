// The runner's two clocks and the one conversion of a deadline into a wait.
//
// The wall clock stamps what the report shows (the JSON and JUnit times); the steady clock
// measures and limits (elapsed times, -timeout), and is the same clock in every process of
// a run, so that a child's stamps compare with the runner's deadline.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>

namespace unittest {

using WallTime = std::chrono::system_clock::time_point;
using MonoClock = std::chrono::steady_clock;

// A moment on both clocks.
struct Stamp {
  WallTime Wall;
  MonoClock::time_point Mono;
};

// Now, on the wall clock.
[[nodiscard]] inline WallTime WallNow() { return std::chrono::system_clock::now(); }

// Now, on both clocks (read one after the other).
[[nodiscard]] inline Stamp StampNow() { return {WallNow(), MonoClock::now()}; }

// Seconds from `from` to `to`, as the reports show elapsed times.
[[nodiscard]] inline double SecondsBetween(MonoClock::time_point from, MonoClock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// The time left until `until`, as the timespec that ppoll(2) and timer_settime(2) take: never
// negative, and at least `atLeast` (a zero timer_settime disarms instead of firing).
[[nodiscard]] inline timespec TimeLeft(
    MonoClock::time_point until, std::chrono::nanoseconds atLeast = std::chrono::nanoseconds(0)) {
  const auto left = std::max(
      std::chrono::duration_cast<std::chrono::nanoseconds>(until - MonoClock::now()), atLeast);
  const std::int64_t nanos = std::max<std::int64_t>(left.count(), 0);
  return timespec{static_cast<time_t>(nanos / 1'000'000'000),
                  static_cast<long>(nanos % 1'000'000'000)};
}

}  // namespace unittest
