#include "app/watch.h"

#include <string>
#include <utility>

namespace app {

stepResult watchOne(watchdog& w, const watchEnv& env) {
  auto probe = env.prober.Create(w.addr);
  env.notify.Notify(kWatchdogState);
  if (!probe) {
    env.out.Err("ping to target failed: " + probe.error().text + "\n");
    return {};
  }
  (*probe)->SetCount(kPingCount);
  (*probe)->SetTimeout(kPingTimeout);
  env.out.Out("start ping to " + w.addr + "\n");
  base::Status run = (*probe)->Run();
  env.notify.Notify(kWatchdogState);
  return afterRun(w, env, run, run ? (*probe)->RepliesReceived() : 0);
}

stepResult afterRun(watchdog& w, const watchEnv& env, const base::Status& run, int replies) {
  if (!run) {
    env.out.Err("ping to target failed: " + run.error().text + "\n");
    return {};
  }
  env.out.Out("finished ping to " + w.addr + "\n");
  if (replies > 0) {
    w.life = kFullLife;
    return {.answered = true};
  }
  --w.life;
  std::string name(w.vm->Name());
  // The two texts below end without a line break: the next message on
  // standard output continues their line.
  env.out.Out("ping vm " + w.addr + "(" + name + ") failed, left " + std::to_string(w.life) + " life");
  if (w.life > 0) return {};
  env.out.Out("restarting vm " + w.addr + "(" + name + ")");
  // A reset leaves life as it is, so every further silent cycle resets again.
  auto done = env.reset(*w.vm);
  env.notify.Notify(kWatchdogState);
  if (!done) env.out.Err("restart vm failed: " + done.error().text + "\n");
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
  env.out.Out("in ping tick\n");
  env.notify.Notify(kWatchdogState);
  if (env.pingTogether) return runTogether(watches, env);
  loopStatus cycle;
  for (auto& w : watches) tally(cycle, w, watchOne(w, env));
  return cycle;
}

WatchLoop::WatchLoop(std::vector<watchdog>& watches, watchEnv env)
    : watches_(watches), env_(std::move(env)), timer_(env_.clock, kCyclePeriod) {
  status_.watched = watches_.size();
}

base::TimePoint WatchLoop::Step() {
  base::TimePoint tick = timer_.Take();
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
