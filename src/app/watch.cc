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

resetResult resetStep(vmomi::VirtualMachine& vm, base::Clock& clock) {
  // An allocation that fails around the exchanges (each exchange reports its
  // own) is this step's failure; no failure ends the watch loop.
  resetResult done;
  try {
    auto task = vm.Reset();
    if (!task) return {.status = std::unexpected(task.error())};
    done.accepted = true;
    base::Deadline deadline = clock.Now() + vmomi::kResetTimeLimit;
    done.status = task->AwaitTask(deadline);
  } catch (const std::bad_alloc&) {
    done.status = base::Fail(kOutOfMemoryText);
  }
  return done;
}

void told(const watchEnv& env, const eventKind& kind, const watchdog* w, std::string_view text,
          std::string_view screenshot) {
  if (env.events != nullptr) env.events->Event(kind, w, text, screenshot, env.cycle);
}

base::Status reset(vmomi::VirtualMachine& vm, base::Clock& clock) { return resetStep(vm, clock).status; }

base::Note noteOf(const watchdog& w, const watchEnv& env, std::optional<base::Priority> priority,
                  std::string_view id) {
  return {.priority = priority, .id = id, .vmName = w.vm->Name(), .vmAddr = w.addr, .cycle = env.cycle};
}

std::unique_ptr<Probe> startProbe(const watchdog& w, const watchEnv& env) {
  auto probe = env.prober.Create(w.addr);
  env.notify.Notify(kWatchdogState);
  if (!probe) {
    writeProbeStart(w, env, std::unexpected(probe.error()));
    return nullptr;
  }
  (*probe)->SetCount(kPingCount);
  (*probe)->SetTimeout(kPingTimeout);
  writeProbeStart(w, env, {});
  return std::move(*probe);
}

void writeProbeStart(const watchdog& w, const watchEnv& env, const base::Status& made) {
  if (!made)
    env.out.Err("ping to target failed: " + made.error().text + "\n", noteOf(w, env));
  else
    env.out.Out("start ping to " + w.addr + "\n", noteOf(w, env));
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

// Pings every machine, one after another or all in parallel, and notes
// which answered.
void pingAll(std::vector<watchdog>& watches, const watchEnv& env, const reportSink& reported) {
  for (auto& w : watches) w.answered = false;
  reportSink noted = [&reported](watchdog& w, pingOutcome outcome) {
    w.answered = outcome == pingOutcome::kAnswered;
    reported(w, outcome);
  };
  if (env.pingParallel) return runParallel(watches, env, noted);
  for (auto& w : watches) pingOne(w, env, noted);
}

}  // namespace

pingOutcome reportRun(const watchdog& w, const watchEnv& env, const base::Status& run, int replies) {
  if (!run) {
    env.out.Err("ping to target failed: " + run.error().text + "\n", noteOf(w, env));
    return pingOutcome::kFailed;
  }
  bool again = replies > 0 && w.resetSinceAnswer;
  std::string line = "finished ping to " + w.addr + "\n";
  env.out.Out(line, noteOf(w, env, {}, again ? kAnsweredAgain.id : ""));
  if (again) told(env, kAnsweredAgain, &w, line);
  return replies > 0 ? pingOutcome::kAnswered : pingOutcome::kSilent;
}

stepResult judgeOne(watchdog& w, pingOutcome outcome, const watchEnv& env) {
  verdict v = judge(w, outcome, env.rules, env.clock.Now());
  if (v.kind == verdictKind::kNothing) return {};
  if (v.kind == verdictKind::kAnswered) {
    w.resetSinceAnswer = false;
    w.lookHeldWritten = false;
    return {.answered = true};
  }
  std::string vm = w.addr + "(" + std::string(w.vm->Name()) + ")";
  if (v.kind == verdictKind::kInGrace) {
    std::string left = formatDuration(roundUpToSecond(v.graceLeft));
    env.out.Out("ping vm " + vm + " failed, in boot grace for " + left + " more, left " + std::to_string(w.life) +
                    " life\n",
                noteOf(w, env, base::Priority::kWarning));
    return {};
  }
  // The two texts below end without a line break: the next message on
  // standard output continues their line.
  env.out.Out("ping vm " + vm + " failed, left " + std::to_string(w.life) + " life",
              noteOf(w, env, base::Priority::kWarning));
  if (v.kind == verdictKind::kReset) {
    // Asked only for a reset that would be made: the limit does not count
    // one that the look holds back.
    if (lookHolds(w, env)) return {};
    return resetMachine(w, env);
  }
  if (v.kind == verdictKind::kHold && v.tell) {
    std::string why = v.reason == ruleHold::kNever
                          ? "reset_limit is 0, so it is never reset"
                          : std::to_string(w.ruleState.resets.size()) + " resets within " +
                                formatDuration(env.rules.ResetWindow) + ", next reset allowed in " +
                                formatDuration(roundUpToSecond(v.nextIn));
    std::string line = "reset limit reached for vm " + vm + ": " + why + "\n";
    env.out.Err(line, noteOf(w, env, base::Priority::kWarning, kResetHeld.id));
    told(env, kResetHeld, &w, line);
    tellHost(w, env, heldSentence(w, "its reset limit is reached"));
  }
  return {};
}

stepResult resetMachine(watchdog& w, const watchEnv& env) {
  std::string restarting = "restarting vm " + w.addr + "(" + std::string(w.vm->Name()) + ")";
  env.out.Out(restarting, noteOf(w, env, base::Priority::kNotice, kResetMade.id));
  // The status line says which machine is being reset while it is.
  env.notify.Notify(resettingState(env.cycle, w.vm->Name()));
  w.resetSinceAnswer = true;
  w.lookHeldWritten = false;
  resetStarted(w, env.rules, env.clock.Now());
  if (env.resetsDue != nullptr) {
    // A parallel cycle starts it with the others once all are judged.
    env.resetsDue->push_back(&w);
    return {.reset = true};
  }
  std::string screenshot = screenshotBeforeReset(w, env);
  // A reset leaves life as it is, so without a grace every further silent
  // cycle resets again.
  resetResult done = resetStep(*w.vm, env.clock);
  finishReset(w, env, done, screenshot);
  return {.reset = true, .resetFailed = !done.status};
}

void finishReset(watchdog& w, const watchEnv& env, const resetResult& done, const std::string& screenshot) {
  env.notify.Notify(resetEndedState(env.cycle, w.vm->Name(), !done.status));
  if (!done.status) {
    std::string line = "restart vm failed: " + done.status.error().text + "\n";
    env.out.Err(line, noteOf(w, env, base::Priority::kErr, kResetFailed.id));
    told(env, kResetFailed, &w, line, screenshot);
  } else {
    told(env, kResetMade, &w, "restarting vm " + w.addr + "(" + std::string(w.vm->Name()) + ")", screenshot);
  }
  // From the end of the step, however long it took.
  resetEnded(w, env.rules, done.accepted, done.status, env.clock.Now());
  tellHost(w, env, resetSentence(w, done.status, screenshot));
}

void tally(loopStatus& cycle, const watchdog& w, const stepResult& step) {
  if (step.answered) ++cycle.answered;
  if (step.reset) {
    cycle.lastReset = std::string(w.vm->Name());
    cycle.lastResetFailed = step.resetFailed;
  }
}

namespace {

// Writes the guard's line, which tells that the cycle was held.
void guardHeld(const watchEnv& env, const std::string& line) {
  env.out.Err(line, {.priority = base::Priority::kWarning, .id = kGuardHeld.id, .cycle = env.cycle});
  told(env, kGuardHeld, nullptr, line);
}

// In a cycle that pings one machine after another, a link that came back
// during it would cost a life to the reachable machines pinged before the
// first answer. Those are pinged once more, after the others, and judged by
// that run.
void secondChance(std::vector<std::pair<watchdog*, pingOutcome>>& outcomes, const watchEnv& env) {
  size_t firstAnswer = 0;
  while (firstAnswer < outcomes.size() && outcomes[firstAnswer].second != pingOutcome::kAnswered) ++firstAnswer;
  if (firstAnswer == outcomes.size()) return;
  for (size_t i = 0; i < firstAnswer; ++i) {
    auto& [w, outcome] = outcomes[i];
    if (outcome != pingOutcome::kSilent || !w->ruleState.reachable) continue;
    pingOne(*w, env, [&](watchdog&, pingOutcome again) { outcome = again; });
  }
}

// A cycle's pings and judgements; the resets with them, or into env.resetsDue.
loopStatus pingAndJudge(std::vector<watchdog>& watches, const watchEnv& env) {
  loopStatus cycle;
  const std::vector<std::string>& guards = env.rules.NetworkGuardAddresses;
  // When none of the guard addresses answers, the daemon's network has
  // failed, whatever the machines do: they are pinged, but not judged.
  bool guardsSilent = !guards.empty() && !guardAddressAnswers(env);
  if (!env.rules.NetworkGuard && !guardsSilent) {
    pingAll(watches, env, [&](watchdog& w, pingOutcome outcome) { tally(cycle, w, judgeOne(w, outcome, env)); });
    return cycle;
  }
  std::vector<std::pair<watchdog*, pingOutcome>> outcomes;
  pingAll(watches, env, [&](watchdog& w, pingOutcome outcome) { outcomes.emplace_back(&w, outcome); });
  if (guardsSilent) {
    std::string list;
    for (const std::string& addr : guards) list += (list.empty() ? "" : ", ") + addr;
    guardHeld(env, "network guard: no reply from any guard address (" + list + "), no life lost and no reset\n");
    return cycle;
  }
  if (!env.pingParallel) secondChance(outcomes, env);
  guardTally weighed;
  for (const auto& [w, outcome] : outcomes) countForGuard(weighed, *w, outcome);
  // All silent at once, machines that answered before among them, points at
  // this host's own network, not at every guest. The cycle changes nothing,
  // so an outage of many cycles stays guarded throughout.
  if (networkGuardHolds(env.rules, weighed)) {
    guardHeld(env, "network guard: no reply from any of the " + std::to_string(weighed.silent) +
                       " machines pinged, no life lost and no reset\n");
    return cycle;
  }
  for (auto& [w, outcome] : outcomes) tally(cycle, *w, judgeOne(*w, outcome, env));
  return cycle;
}

}  // namespace

loopStatus runCycle(std::vector<watchdog>& watches, const watchEnv& env) {
  env.out.Out("in ping tick\n", {.cycle = env.cycle});
  env.notify.Notify(kWatchdogState);
  if (!env.pingParallel) return pingAndJudge(watches, env);
  // Every machine judged first, then the resets that are due, together.
  std::vector<watchdog*> due;
  watchEnv deferring = env;
  deferring.resetsDue = &due;
  loopStatus cycle = pingAndJudge(watches, deferring);
  if (!due.empty()) cycle.lastResetFailed = resetParallel(due, env);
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
  base::TimePoint began = env_.clock.Now();
  loopStatus cycle = runCycle(watches_, env_);
  status_.answered = cycle.answered;
  ++status_.cycle;
  if (cycle.lastReset) {
    status_.lastReset = std::move(cycle.lastReset);
    status_.lastResetCycle = status_.cycle;
    status_.lastResetFailed = cycle.lastResetFailed;
  }
  env_.notify.Notify(cycleState(status_));
  if (env_.events != nullptr) env_.events->CycleEnded(watches_, {status_.cycle, began, env_.clock.Now()});
  return tick;
}

void doWatch(std::vector<watchdog>& watches, const watchEnv& env) {
  WatchLoop loop(watches, env);
  for (;;) loop.Step();
}

}  // namespace app
