// Start-up: configuration, login, listing, matching, and the hand-over to the
// watch loop.
#pragma once

namespace app {

// The whole program: reads "config.yaml", logs in, lists the host's machines,
// announces the watched ones and runs the watch loop, which never returns. A
// failed start-up step ends the process with the panic text and status 2.
int run();

}  // namespace app
