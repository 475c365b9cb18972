#include "app/watch.h"

#include <string>
#include <utility>

namespace app {

void watchOne(watchdog& w, const watchEnv& env) {
  auto probe = env.prober.Create(w.addr);
  if (!probe) {
    env.out.Err("ping to target failed: " + probe.error().text + "\n");
    return;
  }
  (*probe)->SetCount(kPingCount);
  (*probe)->SetTimeout(kPingTimeout);
  env.out.Out("start ping to " + w.addr + "\n");
  base::Status run = (*probe)->Run();
  afterRun(w, env, run, run ? (*probe)->RepliesReceived() : 0);
}

void afterRun(watchdog& w, const watchEnv& env, const base::Status& run, int replies) {
  if (!run) {
    env.out.Err("ping to target failed: " + run.error().text + "\n");
    return;
  }
  env.out.Out("finished ping to " + w.addr + "\n");
  if (replies > 0) {
    w.life = kFullLife;
    return;
  }
  --w.life;
  std::string name(w.vm->Name());
  // The two texts below end without a line break: the next message on
  // standard output continues their line.
  env.out.Out("ping vm " + w.addr + "(" + name + ") failed, left " + std::to_string(w.life) + " life");
  if (w.life > 0) return;
  env.out.Out("restarting vm " + w.addr + "(" + name + ")");
  // A reset leaves life as it is, so every further silent cycle resets again.
  if (auto done = env.reset(*w.vm); !done) env.out.Err("restart vm failed: " + done.error().text + "\n");
}

void runCycle(std::vector<watchdog>& watches, const watchEnv& env) {
  env.out.Out("in ping tick\n");
  if (env.pingTogether) return runTogether(watches, env);
  for (auto& w : watches) watchOne(w, env);
}

WatchLoop::WatchLoop(std::vector<watchdog>& watches, watchEnv env)
    : watches_(watches), env_(std::move(env)), timer_(env_.clock, kCyclePeriod) {}

base::TimePoint WatchLoop::Step() {
  base::TimePoint tick = timer_.Take();
  runCycle(watches_, env_);
  return tick;
}

void doWatch(std::vector<watchdog>& watches, const watchEnv& env) {
  WatchLoop loop(watches, env);
  for (;;) loop.Step();
}

}  // namespace app
