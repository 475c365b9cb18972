#include "vmomi/vm.h"

#include "vmomi/connector.h"
#include "vmomi/reply_readers.h"
#include "vmomi/requests.h"

namespace vmomi {

ObjectVirtualMachine MoVirtualMachine::GetOvm(VimClient* c) const {
  return ObjectVirtualMachine{std::string(), c, self};
}

VirtualMachine makeVirtualMachine(VimClient* c, const MoVirtualMachine& mvm) {
  return VirtualMachine{c, &mvm, mvm.GetOvm(c)};
}

std::string_view VirtualMachine::Name() const { return mvm->summaryConfigName; }

base::Result<TaskHandle> VirtualMachine::Reset() {
  VimClient& client = *ovm.client;
  MoRefReader task;
  base::Deadline limit = client.clock().Now() + kResetTimeLimit;
  if (auto st = client.Request(ResetVmTaskRequest(ovm.reference), task, limit); !st)
    return std::unexpected(std::move(st.error()));
  if (!task.found) return base::Fail("ResetVM_Task: no returnval in the reply");
  return TaskHandle{&client, task.ref};
}

}  // namespace vmomi
