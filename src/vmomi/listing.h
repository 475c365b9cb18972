// The listing of the host's virtual machines.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "vmomi/connector.h"
#include "vmomi/vm.h"

namespace vmomi {

// Sends CreateContainerView and RetrieveProperties, both bounded by `deadline`
// when given, and returns one handle per machine, in the host's order
// (possibly none). The records the handles refer
// to are kept by `c` for its life. Fails with the error of either exchange,
// or with the bare fault type of a missing property other than
// environmentBrowser and alarmActionsEnabled (then no handle is returned).
base::Result<std::vector<VirtualMachine>> ListVms(VimClient& c,
                                                  std::optional<base::Deadline> deadline = std::nullopt);

// Keeps in `c` copies of the records of `keep` (handles on `c`'s listings)
// and releases every listing, so that memory follows the machines still
// needed rather than all the host has. Returns new handles on the copies, in
// the order of `keep`; every earlier handle on `c`'s listings, those in
// `keep` included, is invalid afterwards. Cannot fail.
std::vector<VirtualMachine> KeepOnly(VimClient& c, std::span<const VirtualMachine* const> keep);

}  // namespace vmomi
