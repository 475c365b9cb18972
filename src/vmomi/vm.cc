/*
 * Sends the requests about one machine. Each request method makes a single client.Request with a
 * text built for the machine's reference, a reader for the reply and a deadline, then checks what
 * the reader found, because an exchange can succeed while its reply lacks the answer. The handle
 * owns neither the client nor the record, so both must outlive it.
 */
#include "vmomi/vm.h"

#include "base/quote.h"
#include "vmomi/connector.h"
#include "vmomi/properties.h"
#include "vmomi/reply_readers.h"
#include "vmomi/requests.h"

namespace vmomi {

ObjectVirtualMachine MoVirtualMachine::GetOvm(VimClient* c) const {
  return ObjectVirtualMachine{std::string(), c, self};
}

VirtualMachine makeVirtualMachine(VimClient* c, const MoVirtualMachine& mvm) {
  // Keeps the address of `mvm`: a temporary passed here would leave Name reading a dead record.
  return VirtualMachine{c, &mvm, mvm.GetOvm(c)};
}

std::string_view VirtualMachine::Name() const { return mvm->summaryConfigName; }

base::Result<TaskHandle> VirtualMachine::Reset() {
  VimClient& client = *ovm.client;
  MoRefReader task;
  // Fixed once, before the request, so a new login within it gets no extra time.
  base::Deadline limit = client.clock().Now() + kResetTimeLimit;
  if (auto st = client.Request(ResetVmTaskRequest(ovm.reference), task, limit); !st)
    return std::unexpected(std::move(st.error()));
  // Without this check the caller would await a Task that the host never named.
  if (!task.found) return base::Fail("ResetVM_Task: no returnval in the reply");
  return TaskHandle{&client, task.ref};
}

base::Result<MachineState> VirtualMachine::QueryState(base::Deadline deadline) {
  VimClient& client = *ovm.client;
  ListingReader reader;
  if (auto st = client.Request(MachineStateRequest(client.content().propertyCollector, ovm.reference), reader,
                               deadline);
      !st)
    return std::unexpected(std::move(st.error()));
  auto records = reader.Records();
  // A missing power state ends here with its fault type, before any record is looked at.
  if (!records) return std::unexpected(std::move(records.error()));
  for (MoVirtualMachine& r : *records) {
    // Another machine's state must not pass for this one's, so such a record is skipped.
    if (r.self != ovm.reference || r.powerState.empty()) continue;
    return MachineState{std::move(r.powerState), std::move(r.guestHeartbeatStatus)};
  }
  // The reference is the host's text.
  return base::Fail("RetrieveProperties: no runtime.powerState of " + base::EscapeControls(ovm.reference.value) +
                    " in the reply");
}

base::Result<TaskHandle> VirtualMachine::CreateScreenshot(base::Deadline deadline) {
  VimClient& client = *ovm.client;
  MoRefReader task;
  if (auto st = client.Request(CreateScreenshotTaskRequest(ovm.reference), task, deadline); !st)
    return std::unexpected(std::move(st.error()));
  if (!task.found) return base::Fail("CreateScreenshot_Task: no returnval in the reply");
  return TaskHandle{&client, task.ref};
}

base::Result<std::vector<bool>> VirtualMachine::HasPrivileges(std::span<const std::string_view> privileges,
                                                              base::Deadline deadline) {
  VimClient& client = *ovm.client;
  BooleansReader reader;
  std::string request = HasPrivilegeOnEntityRequest(client.content().authorizationManager, ovm.reference,
                                                    client.session().key, privileges);
  if (auto st = client.Request(request, reader, deadline); !st) return std::unexpected(std::move(st.error()));
  // Answers belong to privileges by position alone; with 1 answer for 2 privileges nothing tells
  // which was answered.
  if (reader.values.size() != privileges.size())
    return base::Fail("HasPrivilegeOnEntity: " + std::to_string(reader.values.size()) + " answers for " +
                      std::to_string(privileges.size()) + " privileges");
  return std::move(reader.values);
}

base::Status VirtualMachine::LogUserEvent(std::string_view msg, base::Deadline deadline) {
  VimClient& client = *ovm.client;
  IgnoreReader reply;
  return client.Request(LogUserEventRequest(client.content().eventManager, ovm.reference, msg), reply, deadline);
}

}  // namespace vmomi
