// Notifications to the service manager in systemd's protocol: readiness once
// the watch list is announced, the watchdog's keep-alive at every step of the
// watch loop, and one status line for `systemctl status`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace app {

// Sent once the "watching" lines are out.
inline constexpr char kReadyState[] = "READY=1";
// Sent at every step of the watch loop; the unit's WatchdogSec bounds the gap.
inline constexpr char kWatchdogState[] = "WATCHDOG=1";

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Sends `state`: assignments such as "READY=1\nSTATUS=...", one a line.
  // Cannot fail: a service manager that does not listen changes nothing.
  virtual void Notify(std::string_view state) = 0;
};

// The real notifier: sd_notify, which sends nothing when NOTIFY_SOCKET is
// unset, so that a daemon run by hand behaves as without a service manager.
class SdNotifier final : public Notifier {
 public:
  void Notify(std::string_view state) override;
};

// A notifier that sends nothing: the watch loop's default.
Notifier& NoNotifier();

// What the status line tells after a cycle.
struct loopStatus {
  size_t watched = 0;
  uint64_t cycle = 0;     // cycles run, counted from 1
  size_t answered = 0;    // machines that answered in that cycle
  std::optional<std::string> lastReset;  // the name of the machine last reset
  uint64_t lastResetCycle = 0;
  bool lastResetFailed = false;
};

// "READY=1\nSTATUS=watching 3 machines, first cycle in 60 s".
std::string readyState(size_t watched);

// "WATCHDOG=1\nSTATUS=cycle 15: 2 of 3 machines answered, last reset: db in
// cycle 12" (", no reset yet" before the first; " (failed)" after a failed one).
// The name's controls are escaped (base::EscapeControls), so that it stays
// on the STATUS line.
std::string cycleState(const loopStatus& status);

}  // namespace app
