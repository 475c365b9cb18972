#include "app/watch.h"

#include <chrono>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "app/events.h"
#include "app/look.h"
#include "app/status_line.h"

namespace app {

base::Status reset(vmomi::VirtualMachine& vm, base::Clock& clock) {
  // An allocation that fails around the exchanges (each exchange reports its
  // own) is this step's failure; no failure ends the watch loop.
  try {
    auto task = vm.Reset();
    if (!task) return std::unexpected(task.error());
    base::Deadline deadline = clock.Now() + vmomi::kResetTimeLimit;
    return task->AwaitTask(deadline);
  } catch (const std::bad_alloc&) {
    return base::Fail(kOutOfMemoryText);
  }
}

base::Note noteOf(const watchdog& w, const watchEnv& env, std::optional<base::Priority> priority,
                  std::string_view id) {
  return {.priority = priority, .id = id, .vmName = w.vm->Name(), .vmAddr = w.addr, .cycle = env.cycle};
}

std::unique_ptr<Probe> startProbe(const watchdog& w, const watchEnv& env) {
  auto probe = env.prober.Create(w.addr);
  env.notify.Notify(kWatchdogState);
  if (!probe) {
    env.out.Err("ping to target failed: " + probe.error().text + "\n", noteOf(w, env));
    return nullptr;
  }
  (*probe)->SetCount(kPingCount);
  (*probe)->SetTimeout(kPingTimeout);
  env.out.Out("start ping to " + w.addr + "\n", noteOf(w, env));
  return std::move(*probe);
}

namespace {

// Pings w.addr and hands the run's outcome to `reported` right after its
// lines; nothing when the probe cannot be made.
void pingOne(watchdog& w, const watchEnv& env, const reportSink& reported) {
  std::unique_ptr<Probe> probe = startProbe(w, env);
  if (!probe) return;
  base::Status run = probe->Run();
  env.notify.Notify(kWatchdogState);
  reported(w, reportRun(w, env, run, run ? probe->RepliesReceived() : 0));
}

// Pings every machine, one after another or all in parallel.
void pingAll(std::vector<watchdog>& watches, const watchEnv& env, const reportSink& reported) {
  if (env.pingParallel) return runParallel(watches, env, reported);
  for (auto& w : watches) pingOne(w, env, reported);
}

}  // namespace

pingOutcome reportRun(const watchdog& w, const watchEnv& env, const base::Status& run, int replies) {
  if (!run) {
    env.out.Err("ping to target failed: " + run.error().text + "\n", noteOf(w, env));
    return pingOutcome::kFailed;
  }
  bool again = replies > 0 && w.resetSinceAnswer;
  env.out.Out("finished ping to " + w.addr + "\n", noteOf(w, env, {}, again ? kAnsweredAgain.id : ""));
  return replies > 0 ? pingOutcome::kAnswered : pingOutcome::kSilent;
}

stepResult judgeOne(watchdog& w, pingOutcome outcome, const watchEnv& env) {
  if (outcome == pingOutcome::kFailed) return {};
  if (outcome == pingOutcome::kAnswered) {
    w.life = kFullLife;
    w.resetSinceAnswer = false;
    w.lookHeldWritten = false;
    answered(w);
    return {.answered = true};
  }
  std::string vm = w.addr + "(" + std::string(w.vm->Name()) + ")";
  base::TimePoint now = env.clock.Now();
  if (inBootGrace(w, now)) {
    auto left = std::chrono::ceil<std::chrono::seconds>(*w.ruleState.graceEnd - now);
    env.out.Out("ping vm " + vm + " failed, in boot grace for " + formatDuration(left) + " more, left " +
                    std::to_string(w.life) + " life\n",
                noteOf(w, env, base::Priority::kWarning));
    return {};
  }
  --w.life;
  // The two texts below end without a line break: the next message on
  // standard output continues their line.
  env.out.Out("ping vm " + vm + " failed, left " + std::to_string(w.life) + " life",
              noteOf(w, env, base::Priority::kWarning));
  if (w.life > 0) return {};
  if (!resetAllowed(w, env.rules, now)) {
    // Once per spell: the machine is left alone until it answers or the
    // window lets another reset through.
    if (!w.ruleState.limitWritten) {
      env.out.Err("reset limit reached for vm " + vm + ": " + std::to_string(w.ruleState.resets.size()) +
                  " resets within " + formatDuration(env.rules.ResetWindow) + ", left alone until it answers\n",
                  noteOf(w, env, base::Priority::kWarning, kResetHeld.id));
      tellHost(w, env, heldSentence(w, "its reset limit is reached"));
    }
    w.ruleState.limitWritten = true;
    return {};
  }
  // Asked only for a reset that would be made: the limit does not count one
  // that the look holds back.
  if (lookHolds(w, env)) return {};
  env.out.Out("restarting vm " + vm, noteOf(w, env, base::Priority::kNotice, kResetMade.id));
  w.resetSinceAnswer = true;
  w.lookHeldWritten = false;
  countReset(w, env.rules, now);
  w.ruleState.limitWritten = false;
  // A reset leaves life as it is, so every further silent cycle resets again.
  std::string screenshot = screenshotBeforeReset(w, env);
  auto done = reset(*w.vm, env.clock);
  env.notify.Notify(kWatchdogState);
  if (!done)
    env.out.Err("restart vm failed: " + done.error().text + "\n",
                noteOf(w, env, base::Priority::kErr, kResetFailed.id));
  else
    startBootGrace(w, env.rules, env.clock.Now());
  tellHost(w, env, resetSentence(w, done, screenshot));
  return {.reset = true, .resetFailed = !done};
}

void tally(loopStatus& cycle, const watchdog& w, const stepResult& step) {
  if (step.answered) ++cycle.answered;
  if (step.reset) {
    cycle.lastReset = std::string(w.vm->Name());
    cycle.lastResetFailed = step.resetFailed;
  }
}

loopStatus runCycle(std::vector<watchdog>& watches, const watchEnv& env) {
  env.out.Out("in ping tick\n", {.cycle = env.cycle});
  env.notify.Notify(kWatchdogState);
  loopStatus cycle;
  if (!env.rules.NetworkGuard) {
    pingAll(watches, env, [&](watchdog& w, pingOutcome outcome) { tally(cycle, w, judgeOne(w, outcome, env)); });
    return cycle;
  }
  std::vector<std::pair<watchdog*, pingOutcome>> outcomes;
  size_t silent = 0, replied = 0;
  pingAll(watches, env, [&](watchdog& w, pingOutcome outcome) {
    outcomes.emplace_back(&w, outcome);
    silent += outcome == pingOutcome::kSilent;
    replied += outcome == pingOutcome::kAnswered;
  });
  // All silent at once points at this host's own network, not at every guest.
  if (networkGuardHolds(env.rules, silent, replied)) {
    env.out.Err("network guard: no reply from any of the " + std::to_string(silent) +
                    " machines pinged, no life lost and no reset\n",
                {.priority = base::Priority::kWarning, .id = kGuardHeld.id, .cycle = env.cycle});
    return cycle;
  }
  for (auto& [w, outcome] : outcomes) tally(cycle, *w, judgeOne(*w, outcome, env));
  return cycle;
}

WatchLoop::WatchLoop(std::vector<watchdog>& watches, watchEnv env)
    : watches_(watches), env_(std::move(env)), timer_(env_.clock, kCyclePeriod) {
  status_.watched = watches_.size();
}

base::TimePoint WatchLoop::Step() {
  base::TimePoint tick = timer_.WaitForTick();
  // Here rather than on a timer of its own: no wake-up between cycles.
  if (env_.transport != nullptr) env_.transport->CloseIdleConnections();
  env_.cycle = status_.cycle + 1;
  loopStatus cycle = runCycle(watches_, env_);
  status_.answered = cycle.answered;
  ++status_.cycle;
  if (cycle.lastReset) {
    status_.lastReset = std::move(cycle.lastReset);
    status_.lastResetCycle = status_.cycle;
    status_.lastResetFailed = cycle.lastResetFailed;
  }
  env_.notify.Notify(cycleState(status_));
  return tick;
}

void doWatch(std::vector<watchdog>& watches, const watchEnv& env) {
  WatchLoop loop(watches, env);
  for (;;) loop.Step();
}

}  // namespace app
