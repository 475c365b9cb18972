// Start-up: the configuration, the HTTPS transport, login and the listing of
// the host's machines.
#pragma once

#include <memory>
#include <vector>

#include "app/config.h"
#include "app/journal_output.h"
#include "base/clock.h"
#include "base/output.h"
#include "soap/caller.h"
#include "vmomi/connector.h"
#include "vmomi/vm.h"

namespace app {

// What start-up has made once the host's machines are listed. The handles
// refer to the client; all of it lives until the process ends.
struct listed {
  config cfg;
  std::unique_ptr<vmomi::VimClient> client;
  std::vector<vmomi::VirtualMachine> vms;
};

// The HTTPS transport to the endpoint of the configured host, with its
// deadlines on `clock`; the credentials travel only inside the Login body,
// never in the address that requests are posted to. Fails with the endpoint's
// or the transport's error.
base::Result<std::unique_ptr<soap::Caller>> hostTransport(const config& cfg, base::Clock& clock);

// Reads "config.yaml", makes the HTTPS transport to its endpoint with its
// deadlines on `clock`, logs in and lists the host's machines. A failed step
// ends the process with the panic text and status 2; the file is read and
// decoded before any traffic. With `out`, the output is chosen as soon as
// the file is read (its setting journal), and a later panic goes through it,
// as does the warning about a file that others may read or change
// (configModeWarning).
listed startUp(base::Clock& clock, DaemonOutput* out = nullptr);

}  // namespace app
