#include "app/reset.h"

#include "app/watchdog.h"

namespace app {

base::Status reset(vmomi::VirtualMachine& vm, ResetApi& api, base::Clock& clock) {
  auto task = api.Reset(vm);
  if (!task) return std::unexpected(task.error());
  base::Deadline deadline = clock.Now() + kResetTaskWait;
  return api.AwaitTask(*task, deadline);
}

}  // namespace app
