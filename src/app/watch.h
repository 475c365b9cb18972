// The watch loop: a cycle every kCyclePeriod that pings each watched machine,
// counts its life and resets it when its life is spent.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/cycle_timer.h"
#include "app/events.h"
#include "app/notifier.h"
#include "app/prober.h"
#include "app/reset_rules.h"
#include "app/loop_constants.h"
#include "app/machine_state.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/output.h"
#include "soap/caller.h"
#include "vmomi/vm.h"

namespace app {

// The edges of the watch loop, made once at start-up. All must outlive the
// loop. The machines' client measures its request deadlines on the same clock.
struct watchEnv {
  base::Output& out;   // progress to Out, failures to Err
  base::Clock& clock;  // drives the cycle timer and the reset's task deadline
  Prober& prober;      // one probe per machine and cycle
  // Whether a cycle probes all machines at the same time (the setting
  // parallel_ping) rather than one after another.
  bool pingParallel = false;
  // Hears WATCHDOG=1 after every step that may block (a probe's creation, its
  // run, a reset) and at both ends of a cycle, so the longest gap between two
  // notifications is one step or the wait for the next tick.
  Notifier& notify = NoNotifier();
  resetRules rules{};  // boot grace, reset limit, network guard: none by default
  lookSettings look{};  // the look before a reset and its evidence: none by default
  // The host's transport, whose idle connections are closed at each tick,
  // before the cycle; none in loops that have no host connection.
  soap::Caller* transport = nullptr;
  // The cycle being run, counted from 1, for the notes of its messages;
  // WatchLoop sets it before each cycle.
  uint64_t cycle = 0;
  // Hears the events and the end of each cycle (the hook, the metrics file);
  // none by default.
  eventSink* events = nullptr;
  // With pingParallel: the resets of a cycle in flight at once, at most
  // (the setting parallel_resets).
  size_t resetsInFlight = kDefaultParallelResets;
  // Where judgeOne puts a machine whose reset is due, in place of resetting
  // it; runCycle sets it in a parallel cycle, whose resets then go together.
  std::vector<watchdog*>* resetsDue = nullptr;
};

// Tells env.events, if any, that `kind` happened to `w` (null for an event
// of no one machine), with its message `text`.
void told(const watchEnv& env, const eventKind& kind, const watchdog* w, std::string_view text,
          std::string_view screenshot = {});

// The note of a message about `w` in the cycle of `env`: its priority (unset
// for its stream's own) and the kind of event it tells, if any.
base::Note noteOf(const watchdog& w, const watchEnv& env, std::optional<base::Priority> priority = {},
                  std::string_view id = {});

// Called with each machine whose run has ended, right after its lines.
using reportSink = std::function<void(watchdog&, pingOutcome)>;

// What one machine's step did, for the status line.
struct stepResult {
  bool answered = false;     // the run counted a reply
  bool reset = false;        // a reset was started
  bool resetFailed = false;  // and it failed
};

// How a reset step ended.
struct resetResult {
  bool accepted = false;  // the host took the ResetVM_Task and returned a task
  base::Status status;    // the error of the start or of the wait, unchanged
};

// Starts the reset of `vm` and waits for its task until vmomi::kResetTimeLimit
// after the start returned, as read from `clock`. Gives the error of the start
// or of the wait (the task's failure or the passed deadline), unchanged, and
// whether the host took the reset; the host's task is not cancelled. An
// allocation that fails outside an exchange gives kOutOfMemoryText.
resetResult resetStep(vmomi::VirtualMachine& vm, base::Clock& clock);

// The error of resetStep alone.
base::Status reset(vmomi::VirtualMachine& vm, base::Clock& clock);

// The text of an allocation that failed outside an exchange.
inline constexpr char kOutOfMemoryText[] = "out of memory";

// The end of a machine's reset step, whose outcome is `done`, after the
// screenshot `screenshot` (its path; empty without one): the status line,
// its failure line, the event to env.events, the reset rules' end of the
// step (the boot grace) and the event on the host.
void finishReset(watchdog& w, const watchEnv& env, const resetResult& done, const std::string& screenshot);

// The resets of a parallel cycle (reset_parallel.cc): started in the order of
// `due` (each after its screenshot, when one is taken), at most
// env.resetsInFlight in flight, their tasks awaited together
// over the one client (vmomi::TaskGroup), each until vmomi::kResetTimeLimit
// after its own start returned; each machine's reset ends with finishReset
// when its task ends. Gives whether the reset of the last of `due` failed.
// Cannot fail.
bool resetParallel(const std::vector<watchdog*>& due, const watchEnv& env);

// Makes the probe of w.addr, set for one cycle's run, and writes "start ping
// to"; when it cannot be made, writes the failure line and gives null.
// Either way a keep-alive goes to env.notify (the lookup may have blocked).
std::unique_ptr<Probe> startProbe(const watchdog& w, const watchEnv& env);

// The two lines of a probe's start: "start ping to", or the failure line of
// a probe that could not be made (its address not looked up, say).
void writeProbeStart(const watchdog& w, const watchEnv& env, const base::Status& made);

// The lines of a machine whose run has ended with `run` and counted
// `replies`: the failure line, or "finished ping to". Gives the outcome.
pingOutcome reportRun(const watchdog& w, const watchEnv& env, const base::Status& run, int replies);

// Applies a ping's outcome to `w`: judges it (reset_rules.h), writes the
// life and rule lines of the verdict and carries out a reset that it calls
// for (resetMachine). Cannot fail.
stepResult judgeOne(watchdog& w, pingOutcome outcome, const watchEnv& env);

// The reset road of `w`, whose verdict is a reset: "restarting vm", the reset
// step, its failure line; the reset counts against the limit and, once the
// step has ended, starts the boot grace. Cannot fail.
stepResult resetMachine(watchdog& w, const watchEnv& env);

// What the loop has come to after a cycle: the cycle's counts and the last
// reset so far, for the status line.
struct loopStatus {
  size_t watched = 0;
  uint64_t cycle = 0;     // cycles run, counted from 1
  size_t answered = 0;    // machines that answered in that cycle
  std::optional<std::string> lastReset;  // the name of the machine last reset
  uint64_t lastResetCycle = 0;
  bool lastResetFailed = false;
};

// Counts one machine's step into a cycle's status.
void tally(loopStatus& cycle, const watchdog& w, const stepResult& step);

// One cycle: "in ping tick\n", the guard addresses if any, then each machine
// pinged and judged in list order, or all pinged at the same time when
// env.pingParallel is set. With the network guard, or when no guard address
// answered, every machine is pinged first; a cycle that the guard holds
// writes one line instead of judging them. Pinging in turn under the guard,
// the reachable machines silent before the first answer are pinged once more
// at the end. Returns how many answered and the last reset (cycle and
// watched unset).
loopStatus runCycle(std::vector<watchdog>& watches, const watchEnv& env);

// Pings the guard addresses of env.rules (guard_ping.cc): in turn until one
// answers, or all at the same time when env.pingParallel is set; each with
// "start guard ping to", "finished guard ping to" or its failure line
// "guard ping to ADDR failed: TEXT". Whether any answered. Cannot fail.
bool guardAddressAnswers(const watchEnv& env);

// The pings of a cycle that probes all machines at the same time
// (watch_parallel.cc): in list order each probe is created (its failure line,
// or "start ping to"); then all run in one event loop; then, in list order,
// each run's lines, each followed by `reported`. Cannot fail.
void runParallel(std::vector<watchdog>& watches, const watchEnv& env, const reportSink& reported);

// The loop's state: the cycle timer, started at construction, and the list.
class WatchLoop {
 public:
  WatchLoop(std::vector<watchdog>& watches, watchEnv env);

  // Takes the next tick of the timer (waiting on env.clock), runs one whole
  // cycle and sends its status line. Returns the grid point at which the
  // tick fell due.
  base::TimePoint Step();

 private:
  std::vector<watchdog>& watches_;
  watchEnv env_;
  CycleTimer timer_;
  loopStatus status_;
};

// Runs WatchLoop steps for ever on `env`.
[[noreturn]] void doWatch(std::vector<watchdog>& watches, const watchEnv& env);

}  // namespace app
