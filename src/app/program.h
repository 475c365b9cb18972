// The daemon's process: its real edges (which vmkeeper-check makes too) and
// its whole run, from start-up through the match of the watch list to the
// watch loop.
#pragma once

#include "app/journal_output.h"
#include "app/notifier.h"
#include "app/prober.h"
#include "base/clock.h"
#include "base/output.h"

namespace app {

// The real edges of a program, made once by its main function and handed
// down; the HTTPS transport joins them in startUp, once the configuration
// names the endpoint. One clock serves the cycle timer, the reset's task
// deadline and every request deadline of the client.
struct systemEdges {
  base::SystemClock clock;
  base::StdOutput streams;
  DaemonOutput out{streams};  // the streams, or the journal once the file asks for it
  EchoProber prober{out};     // its log lines go to out
  SdNotifier notify;  // the service manager, when there is one
};

// The whole program on `edges`: start-up, then the "watching" lines and the
// watch loop, which never returns.
int run(systemEdges& edges);

}  // namespace app
