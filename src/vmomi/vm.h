// Handles on the host's virtual machines and on the reset tasks they start.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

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
};

// A new handle on `mvm` through `c`, with `ovm` from mvm.GetOvm(c).
VirtualMachine makeVirtualMachine(VimClient* c, const MoVirtualMachine& mvm);

}  // namespace vmomi
