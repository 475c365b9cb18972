// The watch loop: a cycle every kCyclePeriod that pings each watched machine,
// counts its life and resets it when its life is spent.
#pragma once

#include <functional>
#include <vector>

#include "app/cycle_timer.h"
#include "app/notifier.h"
#include "app/prober.h"
#include "app/watchdog.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/output.h"
#include "vmomi/vm.h"

namespace app {

// The edges of the watch loop. All must outlive the loop.
struct watchEnv {
  base::Output& out;      // progress to Out, failures to Err
  base::Clock& clock;     // drives the cycle timer
  Prober& prober;         // one probe per machine and cycle
  // Resets a machine and waits for the task (app::reset in the real loop).
  std::function<base::Status(vmomi::VirtualMachine&)> reset;
  // Whether a cycle probes all machines at the same time (the setting
  // parallel_ping) rather than one after another.
  bool pingTogether = false;
  // Hears WATCHDOG=1 after every step that may block (a probe's creation, its
  // run, a reset) and at both ends of a cycle, so the longest gap between two
  // notifications is one step or the wait for the next tick.
  Notifier& notify = NoNotifier();
};

// What one machine's step did, for the status line.
struct stepResult {
  bool answered = false;     // the run counted a reply
  bool reset = false;        // a reset was started
  bool resetFailed = false;  // and it failed
};

// One machine's step of a cycle: probes w.addr, restores or counts down
// w.life, and resets the machine when its life is 0 or less. Failures go to
// env.out's Err as lines and leave w.life unchanged. Cannot fail.
stepResult watchOne(watchdog& w, const watchEnv& env);

// The rest of a machine's step once its run has ended with `run` and counted
// `replies`: the failure line, or "finished ping to", the life count and the
// reset. Cannot fail.
stepResult afterRun(watchdog& w, const watchEnv& env, const base::Status& run, int replies);

// Counts one machine's step into a cycle's status.
void tally(loopStatus& cycle, const watchdog& w, const stepResult& step);

// One cycle: "in ping tick\n", then watchOne for each record in list order,
// or runTogether when env.pingTogether is set. Returns how many answered and
// the last reset (cycle and watched unset).
loopStatus runCycle(std::vector<watchdog>& watches, const watchEnv& env);

// The body of a cycle that probes all machines at the same time
// (watch_together.cc): in list order each probe is created (its failure line,
// or "start ping to"); then all run in one event loop; then, in list order,
// afterRun for each, resets included, one after another. Cannot fail.
loopStatus runTogether(std::vector<watchdog>& watches, const watchEnv& env);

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

// The program's watch loop: doWatch on standard output and error, the
// system's monotonic clock, the ICMP echo client and app::reset, probing all
// machines of a cycle at the same time when `pingTogether`, and `notify`
// (watch_system.cc).
[[noreturn]] void doWatch(std::vector<watchdog>& watches, bool pingTogether, Notifier& notify);

}  // namespace app
