/*
 * Turns the configured entries into watchdogs on the host's machines. Entries are first reduced to
 * one per name and indexed by it, then the host's list is walked against that index. Watchdogs
 * hold plain pointers to handles, so keepWatched, which runs after matchWatches, has to move them
 * to the new handles.
 */
#include "app/targets.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "app/events.h"
#include "vmomi/listing.h"

namespace app {

std::vector<watchVm> effectiveWatch(const std::vector<std::optional<watchVm>>& watch) {
  // From the end, so the first entry of a name met is the one that counts.
  std::unordered_set<std::string_view> seen;
  // Holds copies, while `seen` views the names inside `watch`, which stay put as this vector
  // grows.
  std::vector<watchVm> entries;
  for (auto it = watch.rbegin(); it != watch.rend(); ++it)
    if (*it && seen.insert((*it)->Name).second) entries.push_back(**it);
  // For a=1, b=2, a=3 the walk collects a=3, b=2; reversing gives file order, b=2, a=3.
  std::reverse(entries.begin(), entries.end());
  return entries;
}

watchTargets makeWatchTargets(const std::vector<std::optional<watchVm>>& watch) {
  watchTargets targets;
  for (watchVm& entry : effectiveWatch(watch)) {
    std::string name = entry.Name;
    targets.emplace(std::move(name), std::move(entry));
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
    // The entry is copied, not used up, so a second machine of the same name gets its own
    // watchdog.
    watches.push_back(watchdog{.addr = addr, .vm = &vm, .settings = it->second.Settings});
  }
  return watches;
}

std::vector<vmomi::VirtualMachine> keepWatched(vmomi::VimClient& client, std::vector<watchdog>& watches) {
  std::vector<const vmomi::VirtualMachine*> handles;
  handles.reserve(watches.size());
  for (const watchdog& w : watches) handles.push_back(w.vm);
  std::vector<vmomi::VirtualMachine> kept = vmomi::KeepOnly(client, handles);
  // Pairs by index, so KeepOnly must return the handles in the order asked. Returning `kept`
  // leaves its elements in place, so these pointers stay valid.
  for (size_t i = 0; i < watches.size(); ++i) watches[i].vm = &kept[i];
  return kept;
}

}  // namespace app
