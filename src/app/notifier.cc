#include "app/notifier.h"

#include <systemd/sd-daemon.h>

#include <string>

namespace app {
namespace {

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

}  // namespace app
