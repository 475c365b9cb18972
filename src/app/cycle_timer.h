// The periodic timer of the watch loop, with its one-slot mailbox.
#pragma once

#include "base/clock.h"

namespace app {

// Ticks fall due on the grid start + k * period (k = 1, 2, ...). A tick goes
// into a mailbox of one slot; while the slot is full, further ticks are
// dropped. WaitForTick() hands over the tick in the slot, waiting for one if
// the slot is empty, so a caller that runs one cycle per tick never overlaps
// cycles: after a cycle that outlasted grid points it gets the held tick at
// once, and the ticks that fell due meanwhile are lost. A tick taken late puts
// the next one at the first grid point after the current time.
//
// The timer is pure scheduling over `clock`: between WaitForTick() calls
// nothing runs, and the state of the slot follows from the time alone.
class CycleTimer {
 public:
  // Starts the grid at clock.Now(); the first tick falls due one period later.
  CycleTimer(base::Clock& clock, base::Duration period);

  // Waits (clock.SleepUntil, never polling) until a tick is in the slot and
  // takes it. Returns the grid point at which that tick fell due. Cannot fail.
  base::TimePoint WaitForTick();

 private:
  // The first grid point strictly after `t`.
  base::TimePoint GridPointAfter(base::TimePoint t) const;

  base::Clock& clock_;
  base::Duration period_;
  base::TimePoint start_;
  base::TimePoint next_;  // when the next tick falls due into the empty slot
};

}  // namespace app
