#include "app/look.h"

#include <cstdint>
#include <new>

#include "app/events.h"
#include "app/loop_constants.h"
#include "vmomi/vm.h"

namespace app {
namespace {

// The power state of a machine that can be reset.
constexpr std::string_view kPoweredOn = "poweredOn";
// The heartbeat of VMware Tools that run and report.
constexpr std::string_view kGreen = "green";

std::string vmText(const watchdog& w) { return w.addr + "(" + std::string(w.vm->Name()) + ")"; }

// Silent cycles counted against the machine's life since its last answer.
// Life has no lower bound, and never exceeds kFullLife: the difference is
// taken in unsigned arithmetic, where it always fits.
uint64_t silentCycles(const watchdog& w) {
  return static_cast<uint64_t>(kFullLife) - static_cast<uint64_t>(w.life);
}

// What a failure line adds for a privilege the account lacks.
std::string lacking(const base::Error& e) {
  return e.privilege.empty() ? std::string() : " (the account lacks the privilege " + e.privilege + ")";
}

// Why the host's answer holds the reset back, and the line that says so;
// both empty when it does not.
struct holdReason {
  std::string why, line;
};

holdReason reasonOf(const watchdog& w, const lookSettings& look, const vmomi::MachineState& state) {
  std::string vm = vmText(w);
  if (look.PowerCheck && state.powerState != kPoweredOn)
    return {"it is " + state.powerState,
            "power check: vm " + vm + " is " + state.powerState + ", not reset while it is not powered on\n"};
  if (look.HeartbeatCheck && state.guestHeartbeatStatus == kGreen)
    return {"its VMware Tools heartbeat is green",
            "heartbeat check: vm " + vm + " has a green VMware Tools heartbeat, not reset while it stays green\n"};
  return {};
}

}  // namespace

bool lookHolds(watchdog& w, const watchEnv& env) {
  if (!env.look.PowerCheck && !env.look.HeartbeatCheck) return false;
  auto state = [&]() -> base::Result<vmomi::MachineState> {
    try {
      return w.vm->QueryState(env.clock.Now() + vmomi::kResetTimeLimit);
    } catch (const std::bad_alloc&) {
      return base::Fail(kOutOfMemoryText);
    }
  }();
  env.notify.Notify(kWatchdogState);
  if (!state) {
    // The look may never prevent a reset that would be made without it.
    env.out.Err(std::string(env.look.PowerCheck ? "power" : "heartbeat") + " check of vm " + vmText(w) +
                    " failed, resetting anyway: " + state.error().text + "\n",
                noteOf(w, env, base::Priority::kErr));
    return false;
  }
  holdReason held = reasonOf(w, env.look, *state);
  if (held.line.empty()) return false;
  if (!w.lookHeldWritten) {
    env.out.Err(held.line, noteOf(w, env, base::Priority::kWarning, kResetHeld.id));
    told(env, kResetHeld, &w, held.line);
    tellHost(w, env, heldSentence(w, held.why));
  }
  w.lookHeldWritten = true;
  return true;
}

std::string screenshotBeforeReset(watchdog& w, const watchEnv& env) {
  if (!env.look.ScreenshotBeforeReset) return {};
  auto path = [&]() -> base::Result<std::string> {
    try {
      // One limit for the request and its task together: the reset waits
      // no longer than that for its screenshot.
      base::Deadline deadline = env.clock.Now() + kScreenshotTimeLimit;
      auto task = w.vm->CreateScreenshot(deadline);
      if (!task) return std::unexpected(std::move(task.error()));
      return task->AwaitResult(deadline);
    } catch (const std::bad_alloc&) {
      return base::Fail(kOutOfMemoryText);
    }
  }();
  return screenshotTaken(w, env, std::move(path));
}

std::string screenshotTaken(watchdog& w, const watchEnv& env, base::Result<std::string> path) {
  env.notify.Notify(kWatchdogState);
  if (!path) {
    env.out.Err("screenshot of vm " + vmText(w) + " failed: " + path.error().text + lacking(path.error()) + "\n",
                noteOf(w, env, base::Priority::kErr));
    return {};
  }
  env.out.Out("screenshot of vm " + vmText(w) + ": " + *path + "\n", noteOf(w, env));
  return std::move(*path);
}

void tellHost(watchdog& w, const watchEnv& env, const std::string& sentence) {
  if (!env.look.HostEvents) return;
  base::Status st = [&]() -> base::Status {
    try {
      return w.vm->LogUserEvent(sentence, env.clock.Now() + vmomi::kResetTimeLimit);
    } catch (const std::bad_alloc&) {
      return base::Fail(kOutOfMemoryText);
    }
  }();
  env.notify.Notify(kWatchdogState);
  if (!st)
    env.out.Err("host event for vm " + vmText(w) + " failed: " + st.error().text + lacking(st.error()) + "\n",
                noteOf(w, env, base::Priority::kErr));
}

std::string resetSentence(const watchdog& w, const base::Status& done, std::string_view screenshot) {
  std::string silence = "no echo reply from " + w.addr + " in " + std::to_string(silentCycles(w)) + " cycles";
  std::string s = done ? "vmkeeper reset this machine: " + silence
                       : "vmkeeper tried to reset this machine: " + silence + "; the reset failed: " + done.error().text;
  if (!screenshot.empty()) s += "; console screenshot before the reset: " + std::string(screenshot);
  return s;
}

std::string heldSentence(const watchdog& w, std::string_view why) {
  return "vmkeeper did not reset this machine: no echo reply from " + w.addr + " in " +
         std::to_string(silentCycles(w)) + " cycles, but " + std::string(why);
}

}  // namespace app
