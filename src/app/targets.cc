#include "app/targets.h"

#include "app/events.h"
#include "vmomi/listing.h"

namespace app {

watchTargets makeWatchTargets(const std::vector<std::optional<watchVm>>& watch) {
  watchTargets targets;
  for (const auto& entry : watch) {
    if (!entry) continue;
    targets.insert_or_assign(entry->Name, *entry);
  }
  return targets;
}

std::vector<watchdog> matchWatches(const watchTargets& targets,
                                   std::vector<vmomi::VirtualMachine>& vms, base::Output& out) {
  std::vector<watchdog> watches;
  for (auto& vm : vms) {
    std::string name(vm.Name());
    auto it = targets.find(name);
    if (it == targets.end()) continue;
    const std::string& addr = it->second.Addr;
    // Joined rather than printf'd so that a name with a NUL byte comes out whole.
    out.Out("watching virtual machine: addr=" + addr + ", name=" + name + "\n",
            {.id = kStarted.id, .vmName = name, .vmAddr = addr});
    watches.push_back(watchdog{addr, &vm, kFullLife, it->second.BootGrace});
  }
  return watches;
}

std::vector<vmomi::VirtualMachine> keepWatched(vmomi::VimClient& client, std::vector<watchdog>& watches) {
  std::vector<const vmomi::VirtualMachine*> handles;
  handles.reserve(watches.size());
  for (const watchdog& w : watches) handles.push_back(w.vm);
  std::vector<vmomi::VirtualMachine> kept = vmomi::KeepOnly(client, handles);
  for (size_t i = 0; i < watches.size(); ++i) watches[i].vm = &kept[i];
  return kept;
}

}  // namespace app
