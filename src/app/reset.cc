#include "app/reset.h"

#include <new>

#include "app/watchdog.h"

namespace app {

base::Status reset(vmomi::VirtualMachine& vm, ResetApi& api, base::Clock& clock) {
  // An allocation that fails around the exchanges (each exchange reports its
  // own) is this step's failure; no failure ends the watch loop.
  try {
    auto task = api.Reset(vm);
    if (!task) return std::unexpected(task.error());
    base::Deadline deadline = clock.Now() + kResetTaskWait;
    return api.AwaitTask(*task, deadline);
  } catch (const std::bad_alloc&) {
    return base::Fail(kOutOfMemoryText);
  }
}

}  // namespace app
