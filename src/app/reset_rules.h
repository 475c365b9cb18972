// The judgement of one machine's cycle: its life, and the optional rules that
// hold a reset back (a boot grace after a reset, a limit on the resets of one
// machine within a window, the network guard). It decides; it makes no
// request and writes no line. Without the rules' settings none of them
// changes anything.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "app/config.h"
#include "app/machine_state.h"
#include "base/clock.h"

namespace app {

// What one machine's ping in a cycle came to.
enum class pingOutcome {
  kFailed,    // no probe, or its run failed: neither silence nor an answer
  kAnswered,  // at least one reply
  kSilent,    // the run ended without a reply
};

// What a machine's cycle comes to, judged; carried out by the watch loop.
enum class verdictKind {
  kNothing,   // a failed ping: nothing changes
  kAnswered,  // an answer: full life again
  kInGrace,   // silent within its boot grace: no life lost
  kLifeLost,  // silent: one life less, some left
  kHold,      // silent, life spent, and a rule holds the reset back
  kReset,     // silent, life spent: reset it
};

// Why a due reset is held back.
enum class ruleHold {
  kLimit,  // reset_limit resets started within reset_window
  kNever,  // reset_limit is 0
};

struct verdict {
  verdictKind kind = verdictKind::kNothing;
  base::Duration graceLeft{};  // kInGrace: how much of the grace is left
  ruleHold reason{};         // kHold
  base::Duration nextIn{};     // kHold for kLimit: how long until the limit lets the next reset through
  bool tell = false;           // kHold: the first hold of its spell, to be said in one line
};

// Judges `outcome` of `w` at `now`: restores or counts down w.life and keeps
// the rules' state of `w`. An answer gives full life and ends the grace; the
// first silent cycle after the grace starts again from full life. A spell of
// holds ends when the machine answers or is reset.
verdict judge(watchdog& w, pingOutcome outcome, const resetRules& rules, base::TimePoint now);

// A reset of `w` starts at `now`: it counts against the limit, failed or not,
// and ends the spell of holds.
void resetStarted(watchdog& w, const resetRules& rules, base::TimePoint now);

// The reset step of `w` ended at `now`. The boot grace starts here when
// `accepted` (the host returned a task) and the host did not say that the
// task failed; the wait's own failure (its deadline) does not prevent it.
void resetEnded(watchdog& w, const resetRules& rules, bool accepted, const base::Status& outcome,
                base::TimePoint now);

// The outcomes of a cycle's pings as the network guard weighs them.
struct guardTally {
  size_t silent = 0;           // machines that were silent
  size_t answered = 0;         // machines that answered
  size_t reachableSilent = 0;  // silent machines that answered when last judged
};

// Adds one machine's outcome to `tally`, before it is judged.
void countForGuard(guardTally& tally, const watchdog& w, pingOutcome outcome);

// Whether the network guard holds the cycle of `tally`: two or more machines
// that count as reachable were pinged and every machine pinged was silent.
bool networkGuardHolds(const resetRules& rules, const guardTally& tally);

// `t` + `d`, or the latest time point where that would not fit.
base::TimePoint addSaturated(base::TimePoint t, base::Duration d);

// `d` rounded up to a whole second, or down where that would not fit.
base::Duration roundUpToSecond(base::Duration d);

// A duration the way the configuration writes one: "2m", "1h30m", "45s",
// "1m30s250ms"; "0s" for none.
std::string formatDuration(base::Duration d);

}  // namespace app
