// The watch state of one kept machine (`watchdog`): where it is pinged, its
// handle, its life, and beside them its own settings and the reset rules'
// state.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "app/config.h"
#include "app/loop_constants.h"
#include "base/clock.h"
#include "vmomi/vm.h"

namespace app {

// What the optional reset rules (reset_rules.h) keep of one machine; inert
// without their settings.
struct resetRuleState {
  std::optional<base::TimePoint> graceEnd{};  // boot grace runs until here
  std::deque<base::TimePoint> resets{};       // starts of the resets the limit counts, oldest first
  bool holdTold = false;                      // a held-back reset has been told in this spell
  // It answered when it was last judged; until its first judgement it
  // counts as reachable, as the host listed it.
  bool reachable = true;
};

// One kept machine: where to ping it, its handle, and its silent cycles left.
struct watchdog {
  std::string addr;                     // the matched entry's Addr, unchanged
  vmomi::VirtualMachine* vm = nullptr;  // lives as long as the process
  int64_t life = kFullLife;             // may fall below 0; a reply restores it
  vmSettings settings{};                // the matched entry's own settings, read only
  resetRuleState ruleState{};           // the reset rules' own record of this machine
  bool resetSinceAnswer = false;        // a reset was made since the last reply
  bool answered = false;                // it answered in the last cycle
  bool lookHeldWritten = false;         // the look's hold line is out since the last reply or reset
};

}  // namespace app
