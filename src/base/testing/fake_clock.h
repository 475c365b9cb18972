// The clock of the unit tests: it moves only when told to or when slept on,
// so a wait of a minute passes in no time. Header-only.
#pragma once

#include <chrono>
#include <vector>

#include "base/clock.h"

namespace base::fake {

// Starts at an arbitrary point; SleepUntil jumps there and records the target.
class FakeClock final : public Clock {
 public:
  TimePoint Now() override { return now; }
  void SleepUntil(TimePoint t) override {
    sleeps.push_back(t);
    if (t > now) now = t;
  }
  void Advance(Duration d) { now += d; }
  // Seconds since the clock's start, for readable expectations.
  double Elapsed(TimePoint t) const { return std::chrono::duration<double>(t - start).count(); }

  const TimePoint start = TimePoint{} + std::chrono::hours(1000);
  TimePoint now = start;
  std::vector<TimePoint> sleeps;
};

}  // namespace base::fake
