// A cycle that probes all watched machines at the same time, so that it takes
// one run's time (about 3 s when all answer, 15 s when any is silent) however
// many machines are watched.
#include <memory>
#include <vector>

#include "app/watch.h"

namespace app {

void runParallel(std::vector<watchdog>& watches, const watchEnv& env, const reportSink& reported) {
  // probes[i] belongs to watches[i]; it stays empty when creation failed.
  std::vector<std::unique_ptr<Probe>> probes(watches.size());
  std::vector<Probe*> running;
  for (size_t i = 0; i < watches.size(); ++i) {
    probes[i] = startProbe(watches[i], env);
    if (probes[i]) running.push_back(probes[i].get());
  }
  std::vector<base::Status> results = env.prober.RunParallel(running);
  env.notify.Notify(kWatchdogState);
  // Reported in list order once every run has ended; a reset holds up only
  // the reports after it, never a probe.
  size_t k = 0;
  for (size_t i = 0; i < watches.size(); ++i) {
    if (!probes[i]) continue;
    const base::Status& run = results[k++];
    reported(watches[i], reportRun(watches[i], env, run, run ? probes[i]->RepliesReceived() : 0));
  }
}

}  // namespace app
