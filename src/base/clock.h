// Monotonic time and deadlines, behind a seam so that waits of a minute are
// tested in microseconds.
#pragma once

#include <chrono>

namespace base {

using MonoClock = std::chrono::steady_clock;
using TimePoint = MonoClock::time_point;
using Duration = MonoClock::duration;
// A point in time on the monotonic clock by which a blocking wait must end.
using Deadline = TimePoint;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // Blocks until Now() >= t. Returns at once when t has passed.
  virtual void SleepUntil(TimePoint t) = 0;
};

// The system's monotonic clock; SleepUntil sleeps in the kernel (no polling).
class SystemClock final : public Clock {
 public:
  TimePoint Now() override;
  void SleepUntil(TimePoint t) override;
};

}  // namespace base
