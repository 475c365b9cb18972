// The clock of the unit tests: it moves only when told to or when slept on,
// so a wait of a minute passes in no time. Header-only.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "base/clock.h"

namespace base::fake {

// The time of day at a fake clock's start, in nanoseconds since the epoch.
inline constexpr int64_t kFakeWallStart = 1797771909000000000;

// Starts at an arbitrary point; SleepUntil jumps there and records the target.
class FakeClock final : public Clock {
 public:
  TimePoint Now() override { return now; }
  void SleepUntil(TimePoint t) override {
    sleeps.push_back(t);
    if (t > now) now = t;
  }
  // Follows Now(), from wallStart at the clock's start.
  int64_t WallNs() override { return wallStart + (now - start).count(); }
  void Advance(Duration d) { now += d; }
  // Seconds since the clock's start, for readable expectations.
  double Elapsed(TimePoint t) const { return std::chrono::duration<double>(t - start).count(); }

  const TimePoint start = TimePoint{} + std::chrono::hours(1000);
  TimePoint now = start;
  int64_t wallStart = kFakeWallStart;
  std::vector<TimePoint> sleeps;
};

}  // namespace base::fake
