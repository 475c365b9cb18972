// The hard reset of one watched machine, with the wait for the host's task.
#pragma once

#include "base/clock.h"
#include "base/error.h"
#include "vmomi/vm.h"

namespace app {

// The two calls of the hypervisor access that reset makes, as a seam.
class ResetApi {
 public:
  virtual ~ResetApi() = default;
  // Starts the machine's reset (vmomi VirtualMachine::Reset).
  virtual base::Result<vmomi::TaskHandle> Reset(vmomi::VirtualMachine& vm) = 0;
  // Waits for the task to end by `deadline` (vmomi TaskHandle::AwaitTask).
  virtual base::Status AwaitTask(vmomi::TaskHandle& task, base::Deadline deadline) = 0;
};

// The real ResetApi: the vmomi calls themselves (reset_vmomi.cc).
class VmomiResetApi final : public ResetApi {
 public:
  base::Result<vmomi::TaskHandle> Reset(vmomi::VirtualMachine& vm) override;
  base::Status AwaitTask(vmomi::TaskHandle& task, base::Deadline deadline) override;
};

// Starts the reset of `vm` and waits for its task until kResetTaskWait after
// the start returned, as read from `clock`. Returns the error of the start or
// of the wait (the task's failure or the passed deadline), unchanged; the
// host's task is not cancelled.
// An allocation that fails outside an exchange gives kOutOfMemoryText.
base::Status reset(vmomi::VirtualMachine& vm, ResetApi& api, base::Clock& clock);

// The text of an allocation that failed outside an exchange.
inline constexpr char kOutOfMemoryText[] = "out of memory";

// reset through the vmomi calls and the system's monotonic clock.
base::Status reset(vmomi::VirtualMachine& vm);

}  // namespace app
