// The resets of a parallel cycle: started one after another over the one
// session, each as soon as a place in flight is free, and their tasks awaited
// together, so that the cycle takes about its longest reset rather than the
// sum of them.
#include <algorithm>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "app/look.h"
#include "app/loop_constants.h"
#include "app/status_line.h"
#include "app/watch.h"
#include "vmomi/task_group.h"

namespace app {

bool resetParallel(const std::vector<watchdog*>& due, const watchEnv& env) {
  vmomi::VimClient& client = *due.front()->vm->c;
  std::optional<base::Status> lastDone;
  std::vector<char> ended(due.size(), 0), accepted(due.size(), 0);
  std::vector<std::string> screenshots(due.size());
  // The machines whose reset is in flight, for the status line.
  std::vector<std::string_view> inFlight;
  auto tellInFlight = [&] {
    if (!inFlight.empty()) env.notify.Notify(resettingState(env.cycle, inFlight));
  };
  auto finish = [&](size_t i, const base::Status& done) {
    ended[i] = 1;
    std::erase(inFlight, due[i]->vm->Name());
    finishReset(*due[i], env, {.accepted = accepted[i] != 0, .status = done}, screenshots[i]);
    tellInFlight();
    if (i + 1 == due.size()) lastDone = done;
  };
  // An allocation that fails around the exchanges (each exchange reports its
  // own) ends the resets not yet ended; no failure ends the watch loop.
  try {
    vmomi::TaskGroup group(client);
    // What each of the group's tasks is: the screenshot or the reset of a machine.
    struct Task {
      size_t machine;
      bool screenshot;
    };
    std::vector<Task> tasks;
    auto follow = [&](const vmomi::TaskHandle& task, base::Deadline deadline, Task what) {
      size_t id = group.Add(task, deadline);
      if (tasks.size() <= id) tasks.resize(id + 1);
      tasks[id] = what;
    };
    auto startReset = [&](size_t i) {
      auto task = due[i]->vm->Reset();
      if (!task) return finish(i, std::unexpected(task.error()));
      accepted[i] = 1;
      inFlight.push_back(due[i]->vm->Name());
      // One alone is told by its own "resetting" status already.
      if (inFlight.size() > 1) tellInFlight();
      follow(*task, env.clock.Now() + vmomi::kResetTimeLimit, {i, false});
    };
    // With screenshot_before_reset the screenshots go together too, each
    // machine's reset starting as soon as its own screenshot has ended.
    auto start = [&](size_t i) {
      if (!env.look.ScreenshotBeforeReset) return startReset(i);
      // One limit for the request and its task together, as in turn.
      base::Deadline deadline = env.clock.Now() + kScreenshotTimeLimit;
      auto task = due[i]->vm->CreateScreenshot(deadline);
      if (!task) {
        screenshots[i] = screenshotTaken(*due[i], env, std::unexpected(task.error()));
        return startReset(i);
      }
      follow(*task, deadline, {i, true});
    };
    size_t next = 0;
    size_t limit = env.resetsInFlight > 0 ? env.resetsInFlight : 1;
    auto ongoing = [&] {
      size_t done = 0;
      for (size_t i = 0; i < next; ++i) done += ended[i];
      return next - done;
    };
    for (;;) {
      while (next < due.size() && ongoing() < limit) start(next++);
      if (group.Pending() == 0 && next == due.size()) break;
      for (vmomi::TaskEnd& end : group.Next()) {
        Task what = tasks[end.id];
        if (!what.screenshot) {
          finish(what.machine, end.result);
          continue;
        }
        base::Result<std::string> path = std::move(end.value);
        if (!end.result) path = std::unexpected(end.result.error());
        screenshots[what.machine] = screenshotTaken(*due[what.machine], env, std::move(path));
        startReset(what.machine);
      }
    }
  } catch (const std::bad_alloc&) {
    // The machines whose reset had not ended get the allocation's failure.
    for (size_t i = 0; i < due.size(); ++i)
      if (!ended[i]) finish(i, base::Fail(kOutOfMemoryText));
  }
  return lastDone && !*lastDone;
}

}  // namespace app
