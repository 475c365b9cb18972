// What the daemon tells beyond its lines: the on_event hook on each event,
// and the metrics file after start-up and after each cycle, with the count of
// each machine's resets that it keeps for it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/config.h"
#include "app/events.h"
#include "app/hook.h"
#include "app/machine_state.h"
#include "app/metrics.h"
#include "base/clock.h"
#include "base/output.h"

namespace app {

// Starts a hook on an event; HookRunner::Run in the daemon.
using hookStarter = std::function<void(hookEvent)>;

class Teller final : public eventSink {
 public:
  // The metrics file of `settings`, if any, written with failures to `out`;
  // `startHook` (none for no hook) runs on each hooked event. Wall-clock
  // times come from `clock`.
  Teller(const tellSettings& settings, base::Output& out, base::Clock& clock, hookStarter startHook);

  // Start-up is done with `watches`: the metrics file, once.
  void Started(const std::vector<watchdog>& watches);
  void Event(const eventKind& kind, const watchdog* w, std::string_view text, std::string_view screenshot,
             uint64_t cycle) override;
  void CycleEnded(const std::vector<watchdog>& watches, const cycleFacts& facts) override;

  // The figures of the metrics file for `watches`.
  daemonFigures Figures(const std::vector<watchdog>& watches) const;

 private:
  struct tally {
    uint64_t made = 0, failed = 0, held = 0;
    std::optional<double> lastReset{};
  };
  double WallSeconds() const;

  base::Clock& clock_;
  std::optional<MetricsFile> metrics_;
  hookStarter startHook_;
  std::map<const watchdog*, tally> tallies_;
  double started_ = 0;
  uint64_t cycles_ = 0;
  double lastCycle_ = 0;
  double cycleDuration_ = 0;
};

}  // namespace app
