// Start-up: configuration, login, listing, matching, and the hand-over to the
// watch loop.
#pragma once

#include <memory>
#include <vector>

#include "app/config.h"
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

// Reads "config.yaml", logs in at the built-in endpoint and lists the host's
// machines. A failed step ends the process with the panic text and status 2;
// the file is read and decoded before any traffic.
listed startUp();

// The whole program: start-up, then the "watching" lines and the watch loop,
// which never returns.
int run();

}  // namespace app
