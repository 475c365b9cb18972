// The listing of the host's virtual machines.
#pragma once

#include <vector>

#include "base/error.h"
#include "vmomi/connector.h"
#include "vmomi/vm.h"

namespace vmomi {

// Sends CreateContainerView and RetrieveProperties and returns one handle per
// machine, in the host's order (possibly none). The records the handles refer
// to are kept by `c` for its life. Fails with the error of either exchange,
// or with the bare fault type of a missing property other than
// environmentBrowser and alarmActionsEnabled (then no handle is returned).
base::Result<std::vector<VirtualMachine>> ListVms(VimClient& c);

}  // namespace vmomi
