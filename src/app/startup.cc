#include "app/startup.h"

#include <new>
#include <string>
#include <vector>

#include "app/endpoint.h"
#include "app/reset.h"
#include "app/targets.h"
#include "app/watch.h"
#include "base/output.h"
#include "base/panic.h"
#include "vmomi/utils.h"

namespace app {

listed startUp() {
  // The file is read and decoded before any traffic: a bad file never logs in.
  auto cfg = parseConfig("config.yaml");
  if (!cfg) base::Panic(cfg.error());
  auto url = endpointUrl(cfg->Host);
  if (!url) base::Panic(url.error());

  try {
    auto client = vmomi::Connect(*url, cfg->User, cfg->Password);
    if (!client) base::Panic(client.error());
    auto vms = vmomi::ListVms(**client);
    if (!vms) base::Panic(vms.error());
    return listed{std::move(*cfg), std::move(*client), std::move(*vms)};
  } catch (const std::bad_alloc&) {
    // Each exchange reports its own; this is one that failed around them.
    base::Panic(base::Error{kOutOfMemoryText, {}});
  }
}

int run() {
  listed host = startUp();
  watchTargets targets = makeWatchTargets(host.cfg.Watch);
  // The client, the handles and the watchdogs live here until the process ends.
  base::StdOutput out;
  std::vector<watchdog> watches = matchWatches(targets, host.vms, out);
  doWatch(watches);
}

}  // namespace app
