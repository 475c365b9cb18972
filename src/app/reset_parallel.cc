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
  std::vector<size_t> machineOf;  // by the group's task number
  try {
    size_t next = 0;
    vmomi::TaskGroup group(client);
    size_t limit = env.resetsInFlight > 0 ? env.resetsInFlight : 1;
    for (;;) {
      while (next < due.size() && group.Pending() < limit) {
        size_t i = next++;
        screenshots[i] = screenshotBeforeReset(*due[i], env);
        auto task = due[i]->vm->Reset();
        if (!task) {
          finish(i, std::unexpected(task.error()));
          continue;
        }
        accepted[i] = 1;
        inFlight.push_back(due[i]->vm->Name());
        // One alone is told by its own "resetting" status already.
        if (inFlight.size() > 1) tellInFlight();
        size_t id = group.Add(*task, env.clock.Now() + vmomi::kResetTimeLimit);
        if (machineOf.size() <= id) machineOf.resize(id + 1);
        machineOf[id] = i;
      }
      if (group.Pending() == 0) break;
      for (const vmomi::TaskEnd& end : group.Next()) finish(machineOf[end.id], end.result);
    }
  } catch (const std::bad_alloc&) {
    // The machines whose reset had not ended get the allocation's failure.
    for (size_t i = 0; i < due.size(); ++i)
      if (!ended[i]) finish(i, base::Fail(kOutOfMemoryText));
  }
  return lastDone && !*lastDone;
}

}  // namespace app
