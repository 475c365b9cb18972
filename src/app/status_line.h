// The status line that `systemctl status` shows, sent with the readiness and
// after every cycle (notifier.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "app/watch.h"

namespace app {

// "READY=1\nSTATUS=watching 3 machines, first cycle in 60 s".
std::string readyState(size_t watched);

// "WATCHDOG=1\nSTATUS=cycle 15: 2 of 3 machines answered, last reset: db in
// cycle 12" (", no reset yet" before the first; " (failed)" after a failed one).
// The name's controls are escaped (base::EscapeControls), so that it stays
// on the STATUS line.
std::string cycleState(const loopStatus& status);

// While a reset runs: "WATCHDOG=1\nSTATUS=cycle 16: resetting db".
std::string resettingState(uint64_t cycle, std::string_view name);

// While several run together: "WATCHDOG=1\nSTATUS=cycle 16: resetting 5
// machines: db, web, mail and 2 more" (one alone as above; empty for none).
std::string resettingState(uint64_t cycle, std::span<const std::string_view> names);

// Once it has ended, until the cycle's own line: "WATCHDOG=1\nSTATUS=cycle
// 16: reset db" (" (failed)" after one that failed).
std::string resetEndedState(uint64_t cycle, std::string_view name, bool failed);

}  // namespace app
