/*
 * Turns what the watch loop reports into running figures and hook starts. Events update a tally
 * per watchdog and may start the hook; start-up and the end of a cycle write the metrics file from
 * those tallies and the watchdogs' current state. Tallies are keyed by watchdog address, so the
 * watchdogs must stay where they are between calls.
 */
#include "app/tell.h"

#include <utility>

namespace app {

Teller::Teller(const tellSettings& settings, base::Output& out, base::Clock& clock, hookStarter startHook)
    : clock_(clock), startHook_(std::move(startHook)) {
  if (!settings.MetricsFile.empty()) metrics_.emplace(settings.MetricsFile, out);
  // Until a cycle has ended, the last cycle's time equals the start time.
  started_ = lastCycle_ = WallSeconds();
}

double Teller::WallSeconds() const { return static_cast<double>(clock_.WallNs()) / 1e9; }

void Teller::Started(const std::vector<watchdog>& watches) {
  if (metrics_) metrics_->Write(Figures(watches));
}

void Teller::Event(const eventKind& kind, const watchdog* w, std::string_view text, std::string_view screenshot,
                   uint64_t cycle) {
  if (w != nullptr) {
    tally& t = tallies_[w];
    // Kinds are recognised by the address of their constant, so a copy wouldn't count. A failed
    // reset also sets the time; a held one doesn't.
    if (&kind == &kResetMade || &kind == &kResetFailed) t.lastReset = WallSeconds();
    if (&kind == &kResetMade) ++t.made;
    if (&kind == &kResetFailed) ++t.failed;
    if (&kind == &kResetHeld) ++t.held;
  }
  // Comes after the tally, so resets are counted even with no hook set.
  if (!kind.hooked || !startHook_) return;
  hookEvent e{.name = std::string(kind.name), .text = std::string(text), .screenshot = std::string(screenshot),
              .cycle = cycle};
  // Events without a watchdog, such as the network guard's, leave name and address empty.
  if (w != nullptr) {
    e.vmName = std::string(w->vm->Name());
    e.vmAddr = w->addr;
  }
  startHook_(std::move(e));
}

void Teller::CycleEnded(const std::vector<watchdog>& watches, const cycleFacts& facts) {
  cycles_ = facts.cycle;
  lastCycle_ = WallSeconds();
  // Fractional seconds: a cycle of 1500 ms gives 1.5.
  cycleDuration_ = std::chrono::duration<double>(facts.ended - facts.began).count();
  if (metrics_) metrics_->Write(Figures(watches));
}

daemonFigures Teller::Figures(const std::vector<watchdog>& watches) const {
  daemonFigures f{.started = started_, .cycles = cycles_, .lastCycle = lastCycle_, .cycleDuration = cycleDuration_};
  f.machines.reserve(watches.size());
  for (const watchdog& w : watches) {
    machineFigures m{.name = std::string(w.vm->Name()), .addr = w.addr, .up = w.answered, .lives = w.life};
    // A lookup that adds nothing; a machine without a tally keeps the default figures.
    if (auto t = tallies_.find(&w); t != tallies_.end()) {
      m.resetsMade = t->second.made;
      m.resetsFailed = t->second.failed;
      m.resetsHeld = t->second.held;
      m.lastReset = t->second.lastReset;
    }
    f.machines.push_back(std::move(m));
  }
  return f;
}

}  // namespace app
