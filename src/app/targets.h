// The start-up matching of the host's machines to the configured names.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/config.h"
#include "app/machine_state.h"
#include "base/output.h"
#include "vmomi/vm.h"

namespace app {

// Configured machine name -> the entry that carries it. Keys compare byte for
// byte: no case folding, no trimming; the empty name is a key like any other.
using watchTargets = std::unordered_map<std::string, watchVm>;

// The entries of `watch` that take effect, in file order: a later entry of a
// name replaces an earlier one, which is left out; absent elements carry no
// name and are left out without a word. The daemon watches these, and
// vmkeeper-check shows them. Cannot fail.
std::vector<watchVm> effectiveWatch(const std::vector<std::optional<watchVm>>& watch);

// The entries that take effect (effectiveWatch), each under its Name. Cannot
// fail.
watchTargets makeWatchTargets(const std::vector<std::optional<watchVm>>& watch);

// Walks `vms` in the host's order and, for each machine whose Name is a key of
// `targets`, writes "watching virtual machine: addr=%s, name=%s\n" to `out` and
// appends a watchdog with that entry's Addr and Settings, the handle and full
// life. The
// watchdogs point into `vms`, which must outlive them. Cannot fail.
std::vector<watchdog> matchWatches(const watchTargets& targets,
                                   std::vector<vmomi::VirtualMachine>& vms, base::Output& out);

// Keeps in `client` only the records of the machines that `watches` point
// to and releases the rest of its listings; re-points each watchdog to its
// machine's new handle. Returns the new handles, which must outlive the
// watchdogs; the old handles are invalid afterwards. Cannot fail.
std::vector<vmomi::VirtualMachine> keepWatched(vmomi::VimClient& client, std::vector<watchdog>& watches);

}  // namespace app
