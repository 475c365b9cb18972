// Notifications to the service manager in systemd's protocol: readiness once
// the watch list is announced, the watchdog's keep-alive at every step of the
// watch loop, and the status line (status_line.h) for `systemctl status`.
#pragma once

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

}  // namespace app
