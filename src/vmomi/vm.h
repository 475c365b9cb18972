// Handles on the host's virtual machines, the requests about one machine
// (its reset, a look at its state, a screenshot, an event) and the tasks
// they start.
#pragma once

#include <chrono>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "vmomi/types.h"

namespace vmomi {

class VimClient;

// The time limit of each of a reset's waits: the ResetVM_Task exchange, the
// wait for its task (counted from when that exchange returned) and the
// DestroyPropertyCollector exchange. A host may accept a request and never
// answer it.
inline constexpr std::chrono::seconds kResetTimeLimit{60};

// The object handle of one machine: what a request about it needs.
struct ObjectVirtualMachine {
  std::string inventoryPath;  // empty in every handle that ListVms makes
  VimClient* client = nullptr;
  ManagedObjectReference reference;
};

// A started host Task, awaited once.
struct TaskHandle {
  VimClient* client = nullptr;
  ManagedObjectReference task;

  // Follows the Task through a private PropertyCollector until it ends or
  // `deadline` passes. Returns no error when the Task succeeded; otherwise the
  // Task's localizedMessage, the fault type of a missing `info`, the deadline
  // error or the failed exchange's error.
  base::Status AwaitTask(base::Deadline deadline);
  // The same wait; gives the ended Task's `result` as text (a screenshot's
  // datastore path; empty when the TaskInfo carries none).
  base::Result<std::string> AwaitResult(base::Deadline deadline);
};

// What the host says of one machine at the moment it is asked.
struct MachineState {
  std::string powerState;            // runtime.powerState: poweredOn, poweredOff, suspended
  std::string guestHeartbeatStatus;  // VMware Tools: green, yellow, red, gray; empty when not sent
};

// The handle on one virtual machine of the host.
struct VirtualMachine {
  VimClient* c = nullptr;
  const MoVirtualMachine* mvm = nullptr;
  ObjectVirtualMachine ovm;

  // The machine's display name (summary.config.name) as listed; no request.
  std::string_view Name() const;
  // Sends ResetVM_Task; returns the handle on the host's Task or the error.
  base::Result<TaskHandle> Reset();
  // Sends one RetrieveProperties for the machine's runtime.powerState and
  // guestHeartbeatStatus, bounded by `deadline`. Fails with the exchange's
  // error, the bare fault type of a missing property, or a text when the
  // reply holds no power state of this machine.
  base::Result<MachineState> QueryState(base::Deadline deadline);
  // Sends CreateScreenshot_Task, bounded by `deadline`; returns the handle on
  // the host's Task or the error.
  base::Result<TaskHandle> CreateScreenshot(base::Deadline deadline);
  // Sends LogUserEvent: `msg` becomes an event on this machine in the host's
  // event list. Bounded by `deadline`; fails with the exchange's error.
  base::Status LogUserEvent(std::string_view msg, base::Deadline deadline);
  // Sends HasPrivilegeOnEntity: whether this session holds each of
  // `privileges` on this machine, in their order. Bounded by `deadline`;
  // fails with the exchange's error, or a text when the host answers for
  // another number of privileges.
  base::Result<std::vector<bool>> HasPrivileges(std::span<const std::string_view> privileges,
                                                base::Deadline deadline);
};

// A new handle on `mvm` through `c`, with `ovm` from mvm.GetOvm(c).
VirtualMachine makeVirtualMachine(VimClient* c, const MoVirtualMachine& mvm);

}  // namespace vmomi
