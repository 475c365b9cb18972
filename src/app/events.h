// The kinds of event the daemon tells an operator about. Each has a fixed
// journal message id (MESSAGE_ID=, so that `journalctl MESSAGE_ID=...` finds
// every one of its kind), and those an on_event hook hears have a name for
// VMKEEPER_EVENT. An event happens when its message is written.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace app {

struct eventKind {
  std::string_view name;  // VMKEEPER_EVENT of the hook
  std::string_view id;    // MESSAGE_ID: 128 bits in 32 lower-case hex digits
  bool hooked;            // whether an on_event hook runs on it
};

// "restarting vm": a reset went out to the host.
inline constexpr eventKind kResetMade{"reset-made", "06c7bd00325346268266ffbf102e8073", true};
// "restart vm failed": the reset, or the wait for its task, failed.
inline constexpr eventKind kResetFailed{"reset-failed", "35653bb6864844acb3ed36d016f03131", true};
// A reset that was due and was held back (the reset limit, or a look at the
// machine before it), once per spell.
inline constexpr eventKind kResetHeld{"reset-held", "a31128503a7447768d0b9de951f7beea", true};
// "finished ping to" of the first answer of a machine after its reset.
inline constexpr eventKind kAnsweredAgain{"answered-again", "85f7bf66925548f6b2d99c81d04951f0", true};
// The network guard's line: a cycle judged to be the daemon's network's fault.
inline constexpr eventKind kGuardHeld{"guard-held", "38637dd177754698b177dd8c2cc73968", true};
// A "watching virtual machine" line: start-up is done and the machine is watched.
inline constexpr eventKind kStarted{"started", "36fcc7ad5d334ecf8f19c4b6bead5471", false};
// A start-up failure ("panic: ...").
inline constexpr eventKind kPanic{"panic", "831fc6d7fc99497283cec87a66f2348b", false};

inline constexpr const eventKind* kEventKinds[] = {&kResetMade, &kResetFailed, &kResetHeld, &kAnsweredAgain,
                                                   &kGuardHeld, &kStarted, &kPanic};

// The kind whose message id is `id`; null for none.
inline const eventKind* eventById(std::string_view id) {
  if (id.empty()) return nullptr;
  for (const eventKind* k : kEventKinds)
    if (k->id == id) return k;
  return nullptr;
}

struct watchdog;

// A cycle that has ended: its number and, on the loop's clock, when it began
// and ended.
struct cycleFacts {
  uint64_t cycle = 0;
  base::TimePoint began{}, ended{};
};

// Hears each event of the watch loop beside its message, and the end of each
// cycle: the on_event hook and the metrics file (tell.h).
class eventSink {
 public:
  virtual ~eventSink() = default;
  // `kind` happened to `w` (null for an event of no one machine) in cycle
  // `cycle`; `text` is its message as written, `screenshot` the console
  // screenshot taken before the reset (empty for none).
  virtual void Event(const eventKind& kind, const watchdog* w, std::string_view text, std::string_view screenshot,
                     uint64_t cycle) = 0;
  // Cycle `facts` has ended with `watches` as they are.
  virtual void CycleEnded(const std::vector<watchdog>& watches, const cycleFacts& facts) = 0;
};

}  // namespace app
