// The optional rules that hold a reset back: a boot grace after a reset, a
// limit on the resets of one machine within a window, and the network guard.
// Without their settings none of them changes anything.
#pragma once

#include <cstddef>
#include <string>

#include "app/config.h"
#include "app/machine_state.h"
#include "base/clock.h"

namespace app {

// Whether `w` is silent within its boot grace at `now`.
bool inBootGrace(const watchdog& w, base::TimePoint now);

// Starts the boot grace of `w` after its reset succeeded at `now`.
void startBootGrace(watchdog& w, const resetRules& rules, base::TimePoint now);

// Whether the reset limit lets `w` be reset at `now`; forgets the resets
// that have left the window.
bool resetAllowed(watchdog& w, const resetRules& rules, base::TimePoint now);

// Counts a reset of `w` started at `now` against the limit.
void countReset(watchdog& w, const resetRules& rules, base::TimePoint now);

// `w` has answered: its boot grace ends and the limit counts afresh.
void answered(watchdog& w);

// Whether the network guard spares a cycle in which `silent` machines were
// pinged without a reply and `replied` machines answered.
bool networkGuardHolds(const resetRules& rules, size_t silent, size_t replied);

// A duration the way the configuration writes one: "2m", "1h30m", "45s",
// "1m30s250ms"; "0s" for none.
std::string formatDuration(base::Duration d);

}  // namespace app
