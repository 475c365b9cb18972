#include "base/clock.h"

#include <cerrno>
#include <ctime>

namespace base {

TimePoint SystemClock::Now() { return MonoClock::now(); }

void SystemClock::SleepUntil(TimePoint t) {
  // steady_clock is CLOCK_MONOTONIC on Linux; an absolute sleep survives EINTR
  // without drifting.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  if (ns < 0) return;
  timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

int64_t SystemClock::WallNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace base
