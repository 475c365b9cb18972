// Monotonic time and deadlines, and the time of day where a message is
// stamped with it, behind one seam so that waits of a minute are tested in
// microseconds.
#pragma once

#include <chrono>
#include <cstdint>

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
  // Wall-clock nanoseconds since 1970-01-01 UTC: a stamp, never a deadline.
  virtual int64_t WallNs() = 0;
};

// The system's monotonic clock; SleepUntil sleeps in the kernel (no polling).
class SystemClock final : public Clock {
 public:
  TimePoint Now() override;
  void SleepUntil(TimePoint t) override;
  int64_t WallNs() override;
};

}  // namespace base
