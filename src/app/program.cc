#include "app/program.h"

#include <dirent.h>
#include <malloc.h>
#include <sys/resource.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/startup.h"
#include "app/status_line.h"
#include "app/targets.h"
#include "app/tell.h"
#include "app/watch.h"

namespace app {
namespace {

// A cycle that probes all machines at the same time holds one socket per
// machine; the usual soft limit of 1024 open files would cut it short at
// about a thousand machines. The hard limit is what the system grants the
// process; past it each machine without a socket gets its failure line
// ("socket: too many open files"). Left as it is when it cannot be raised.
void raiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

// The files this process has open, or none when /proc does not say.
std::optional<size_t> openFiles() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  size_t n = 0;
  while (const dirent* e = readdir(dir))
    if (e->d_name[0] != '.') ++n;
  closedir(dir);
  return n - 1;  // the directory's own descriptor
}

// A parallel cycle opens one socket per machine, in list order; past the
// open-file limit the last machines get none and are never probed. Said
// once, at start, so that the limit can be raised (LimitNOFILE= of the unit).
void tellOpenFileShortage(size_t machines, base::Output& out) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return;
  std::optional<size_t> open = openFiles();
  if (!open || *open + machines <= lim.rlim_cur) return;
  out.Err("parallel_ping: the open-file limit of " + std::to_string(lim.rlim_cur) +
          " leaves no socket for the last machines of the list (" + std::to_string(machines) +
          " machines watched, " + std::to_string(*open) + " files open); they will not be probed\n");
}

}  // namespace

int run(systemEdges& edges) {
  listed host = startUp(edges.clock, &edges.out);
  if (host.cfg.ParallelPing) raiseOpenFileLimit();
  watchTargets targets = makeWatchTargets(host.cfg.Watch);
  // The client, the handles and the watchdogs live here until the process ends.
  std::vector<watchdog> watches = matchWatches(targets, host.vms, edges.out);
  if (host.cfg.ParallelPing) tellOpenFileShortage(watches.size(), edges.out);
  // From here on memory follows the watched machines, not all the host has:
  // the listing and the handles of the others are released, and the freed
  // heap is handed back to the system (glibc keeps it mapped otherwise).
  std::vector<vmomi::VirtualMachine> watched = keepWatched(*host.client, watches);
  std::vector<vmomi::VirtualMachine>().swap(host.vms);
  watchTargets().swap(targets);
  malloc_trim(0);
  // systemctl start returns once the watch list is out, and fails when
  // start-up does.
  edges.notify.Notify(readyState(watches.size()));
  // The hook's thread, only with a hook; the teller, only with something to tell.
  const tellSettings& tell = host.cfg.Tell;
  std::unique_ptr<HookRunner> hooks;
  if (!tell.OnEvent.empty()) hooks = std::make_unique<HookRunner>(tell.OnEvent, edges.out, edges.clock);
  hookStarter startHook;
  if (hooks) startHook = [&hooks](hookEvent e) { hooks->Run(std::move(e)); };
  Teller teller(tell, edges.out, edges.clock, std::move(startHook));
  teller.Started(watches);
  watchEnv env{.out = edges.out,
               .clock = edges.clock,
               .prober = edges.prober,
               .pingParallel = host.cfg.ParallelPing,
               .notify = edges.notify,
               .rules = host.cfg.Rules,
               .look = host.cfg.Look,
               .transport = &host.client->transport(),
               .resetsInFlight = host.cfg.ParallelResets};
  if (hooks || !tell.MetricsFile.empty()) env.events = &teller;
  doWatch(watches, env);
}

}  // namespace app
