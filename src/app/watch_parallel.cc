// A cycle that probes all watched machines at the same time, so that it takes
// one run's time (about 3 s when all answer, 15 s when any is silent) however
// many machines are watched. Host names are looked up at the same time too,
// each probe starting as soon as its address is known.
#include <memory>
#include <optional>
#include <vector>

#include "app/watch.h"

namespace app {
namespace {

// The start lines of a parallel cycle, written in list order: a machine's
// line goes out once its own start and those of the machines before it are
// settled (made, looked up, or failed), so a slow lookup holds up lines but
// never a probe.
class StartLines {
 public:
  StartLines(std::vector<watchdog>& watches, const watchEnv& env)
      : watches_(watches), env_(env), settled_(watches.size()) {}

  // Settles machine i's start, once; a later call changes nothing.
  void Settle(size_t i, base::Status start) {
    if (settled_[i]) return;
    settled_[i] = std::move(start);
    while (next_ < settled_.size() && settled_[next_]) {
      writeProbeStart(watches_[next_], env_, *settled_[next_]);
      ++next_;
    }
  }
  // Whether machine i's probe got its address.
  bool Started(size_t i) const { return settled_[i] && settled_[i]->has_value(); }

 private:
  std::vector<watchdog>& watches_;
  const watchEnv& env_;
  std::vector<std::optional<base::Status>> settled_;
  size_t next_ = 0;
};

}  // namespace

void runParallel(std::vector<watchdog>& watches, const watchEnv& env, const reportSink& reported) {
  StartLines lines(watches, env);
  // probes[i] belongs to watches[i]; it stays empty when it cannot be made.
  std::vector<std::unique_ptr<Probe>> probes(watches.size());
  std::vector<Probe*> running;
  std::vector<size_t> watchOf;  // the machine of each running probe
  for (size_t i = 0; i < watches.size(); ++i) {
    auto probe = env.prober.Prepare(watches[i].addr);
    env.notify.Notify(kWatchdogState);
    if (!probe) {
      lines.Settle(i, std::unexpected(probe.error()));
      continue;
    }
    probes[i] = std::move(*probe);
    probes[i]->SetCount(kPingCount);
    probes[i]->SetTimeout(kPingTimeout);
    // A literal needs no lookup: its line goes out now, as without lookups.
    if (probes[i]->AddressKnown()) lines.Settle(i, {});
    running.push_back(probes[i].get());
    watchOf.push_back(i);
  }
  std::vector<base::Status> results =
      env.prober.RunParallel(running, [&](size_t k, const base::Status& lookup) { lines.Settle(watchOf[k], lookup); });
  // A probe that the prober never announced is settled by its result.
  for (size_t k = 0; k < running.size(); ++k) lines.Settle(watchOf[k], results[k]);
  env.notify.Notify(kWatchdogState);
  // Reported in list order once every run has ended; a reset holds up only
  // the reports after it, never a probe.
  for (size_t k = 0; k < running.size(); ++k) {
    size_t i = watchOf[k];
    if (!lines.Started(i)) continue;  // its lookup failed: its line is out
    reported(watches[i], reportRun(watches[i], env, results[k], results[k] ? probes[i]->RepliesReceived() : 0));
  }
}

}  // namespace app
