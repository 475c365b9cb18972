// The watch state of one kept machine and the numbers of the watch loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "vmomi/vm.h"

namespace app {

// `life` of a new watchdog, and the value a cycle with a reply restores.
inline constexpr int64_t kFullLife = 3;
// Time between two ticks of the cycle timer.
inline constexpr std::chrono::seconds kCyclePeriod{60};
// Echo replies that end a run, and the number of requests after which it stops sending.
inline constexpr int kPingCount = 4;
// Time limit of one run of the echo client.
inline constexpr std::chrono::seconds kPingTimeout{15};
// How long reset waits for the host's reset task, counted from when Reset returned.
inline constexpr std::chrono::seconds kResetTaskWait{60};

// One kept machine: where to ping it, its handle, and its silent cycles left.
struct watchdog {
  std::string addr;                     // the matched entry's Addr, unchanged
  vmomi::VirtualMachine* vm = nullptr;  // lives as long as the process
  int64_t life = kFullLife;             // may fall below 0; a reply restores it
  // The state of the optional reset rules (reset_rules.h); inert without them.
  std::optional<base::Duration> bootGrace{};    // this machine's own boot grace
  std::optional<base::TimePoint> graceEnd{};    // boot grace runs until here
  std::deque<base::TimePoint> resets{};         // starts of the resets counted by the limit
  bool limitWritten = false;                    // the limit's line is out since the last reply
  bool resetSinceAnswer = false;                // a reset was made since the last reply
};

}  // namespace app
