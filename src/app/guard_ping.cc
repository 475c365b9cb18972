// The pings of the guard addresses (network_guard_addresses) at the start of
// a cycle: addresses of the daemon's own network, such as its gateway, not
// machines of the host. Their lines say "guard ping", so that none is taken
// for a machine's.
#include <memory>
#include <string>
#include <vector>

#include "app/watch.h"

namespace app {
namespace {

// Makes the probe of `addr` set for one run and writes its start line, or
// its failure line and gives null.
std::unique_ptr<Probe> startGuardProbe(const std::string& addr, const watchEnv& env) {
  auto probe = env.prober.Create(addr);
  env.notify.Notify(kWatchdogState);
  if (!probe) {
    env.out.Err("guard ping to " + addr + " failed: " + probe.error().text + "\n", {.cycle = env.cycle});
    return nullptr;
  }
  (*probe)->SetCount(kPingCount);
  (*probe)->SetTimeout(kPingTimeout);
  env.out.Out("start guard ping to " + addr + "\n", {.cycle = env.cycle});
  return std::move(*probe);
}

// The lines of a run that has ended; whether it counted a reply.
bool reportGuardRun(const std::string& addr, const watchEnv& env, const base::Status& run, int replies) {
  if (!run) {
    env.out.Err("guard ping to " + addr + " failed: " + run.error().text + "\n", {.cycle = env.cycle});
    return false;
  }
  env.out.Out("finished guard ping to " + addr + "\n", {.cycle = env.cycle});
  return replies > 0;
}

}  // namespace

bool guardAddressAnswers(const watchEnv& env) {
  const std::vector<std::string>& addrs = env.rules.NetworkGuardAddresses;
  if (!env.pingParallel) {
    // One answer settles it: the rest would only make the cycle longer.
    for (const std::string& addr : addrs) {
      std::unique_ptr<Probe> probe = startGuardProbe(addr, env);
      if (!probe) continue;
      base::Status run = probe->Run();
      env.notify.Notify(kWatchdogState);
      if (reportGuardRun(addr, env, run, run ? probe->RepliesReceived() : 0)) return true;
    }
    return false;
  }
  std::vector<std::unique_ptr<Probe>> probes(addrs.size());
  std::vector<Probe*> running;
  for (size_t i = 0; i < addrs.size(); ++i) {
    probes[i] = startGuardProbe(addrs[i], env);
    if (probes[i]) running.push_back(probes[i].get());
  }
  std::vector<base::Status> results = env.prober.RunParallel(running, {});
  env.notify.Notify(kWatchdogState);
  bool answered = false;
  size_t k = 0;
  for (size_t i = 0; i < addrs.size(); ++i) {
    if (!probes[i]) continue;
    const base::Status& run = results[k++];
    answered |= reportGuardRun(addrs[i], env, run, run ? probes[i]->RepliesReceived() : 0);
  }
  return answered;
}

}  // namespace app
