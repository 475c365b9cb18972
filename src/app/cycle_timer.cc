#include "app/cycle_timer.h"

namespace app {

CycleTimer::CycleTimer(base::Clock& clock, base::Duration period)
    : clock_(clock), period_(period), start_(clock.Now()), next_(start_ + period) {}

base::TimePoint CycleTimer::WaitForTick() {
  // The slot is empty whenever the loop is not holding a tick, so the tick due
  // at next_ is the one that fills it; any later grid point up to now found
  // the slot full and was dropped.
  if (clock_.Now() < next_) clock_.SleepUntil(next_);
  base::TimePoint tick = next_;
  next_ = GridPointAfter(clock_.Now());
  return tick;
}

base::TimePoint CycleTimer::GridPointAfter(base::TimePoint t) const {
  auto periods = (t - start_) / period_;  // whole periods elapsed, >= 1 here
  return start_ + (periods + 1) * period_;
}

}  // namespace app
