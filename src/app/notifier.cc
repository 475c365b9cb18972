#include "app/notifier.h"

#include <systemd/sd-daemon.h>

#include <string>

#include "app/loop_constants.h"
#include "base/quote.h"

namespace app {
namespace {

std::string Machines(size_t n) { return std::to_string(n) + (n == 1 ? " machine" : " machines"); }

class Silent final : public Notifier {
 public:
  void Notify(std::string_view) override {}
};

}  // namespace

void SdNotifier::Notify(std::string_view state) {
  // Keeps NOTIFY_SOCKET: every later notification needs it. The result is
  // dropped: without a listener the daemon does its work all the same.
  sd_notify(0, std::string(state).c_str());
}

Notifier& NoNotifier() {
  static Silent silent;
  return silent;
}

std::string readyState(size_t watched) {
  return std::string(kReadyState) + "\nSTATUS=watching " + Machines(watched) + ", first cycle in " +
         std::to_string(kCyclePeriod.count()) + " s";
}

std::string cycleState(const loopStatus& s) {
  std::string line = std::string(kWatchdogState) + "\nSTATUS=cycle " + std::to_string(s.cycle) + ": " +
                     std::to_string(s.answered) + " of " + Machines(s.watched) + " answered";
  if (!s.lastReset) return line + ", no reset yet";
  // One assignment a line: a name with a line break must not add one.
  line += ", last reset: " + base::EscapeControls(*s.lastReset) + " in cycle " + std::to_string(s.lastResetCycle);
  return s.lastResetFailed ? line + " (failed)" : line;
}

}  // namespace app
