// The real binding of reset, kept apart so that the unit tests of reset link
// without the hypervisor access.
#include "app/reset.h"

namespace app {

base::Result<vmomi::TaskHandle> VmomiResetApi::Reset(vmomi::VirtualMachine& vm) { return vm.Reset(); }

base::Status VmomiResetApi::AwaitTask(vmomi::TaskHandle& task, base::Deadline deadline) {
  return task.AwaitTask(deadline);
}

base::Status reset(vmomi::VirtualMachine& vm) {
  base::SystemClock clock;
  VmomiResetApi api;
  return reset(vm, api, clock);
}

}  // namespace app
