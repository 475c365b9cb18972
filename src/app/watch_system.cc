// The watch loop bound to the real system, kept apart so that the unit tests
// of the loop link without the ICMP client and the hypervisor access.
#include "app/echo_prober.h"
#include "app/reset.h"
#include "app/watch.h"

namespace app {

void doWatch(std::vector<watchdog>& watches, bool pingTogether, Notifier& notify, const resetRules& rules) {
  base::StdOutput out;
  base::SystemClock clock;
  EchoProber prober;
  watchEnv env{out, clock, prober, [](vmomi::VirtualMachine& vm) { return reset(vm); }, false, notify};
  env.pingTogether = pingTogether;
  env.rules = rules;
  doWatch(watches, env);
}

}  // namespace app
