#include "app/startup.h"

#include <new>
#include <string>
#include <utility>

#include "app/config_mode.h"
#include "app/endpoint.h"
#include "app/events.h"
#include "app/watch.h"
#include "base/panic.h"
#include "soap/https_caller.h"
#include "vmomi/listing.h"

namespace app {

base::Result<std::unique_ptr<soap::Caller>> hostTransport(const config& cfg, base::Clock& clock) {
  auto url = endpointUrl(cfg.Host);
  if (!url) return std::unexpected(std::move(url.error()));
  // Without user information the credentials are in no request line, header or error.
  return soap::NewHttpsCaller(withoutUserInfo(*url), clock);
}

listed startUp(base::Clock& clock, DaemonOutput* out) {
  // The file is read and decoded before any traffic: a bad file never logs in.
  auto cfg = parseConfig(kConfigFile);
  if (!cfg) base::Panic(cfg.error());
  // From here on the journal may take the messages, the panic's too.
  if (out != nullptr) out->Choose(cfg->Tell.Journal);
  // A warning only: the daemon starts all the same.
  if (auto warning = configModeWarning(kConfigFile); warning && out != nullptr) out->Err(*warning);
  auto panic = [out](const base::Error& e) {
    if (out == nullptr) base::Panic(e);
    base::Panic(e, *out, {.priority = base::Priority::kErr, .id = kPanic.id});
  };

  try {
    auto transport = hostTransport(*cfg, clock);
    if (!transport) panic(transport.error());
    auto client =
        vmomi::Connect(std::move(*transport), cfg->User, cfg->Password, vmomi::ProcessLoginLocale(), clock);
    if (!client) panic(client.error());
    auto vms = vmomi::ListVms(**client);
    if (!vms) panic(vms.error());
    return listed{std::move(*cfg), std::move(*client), std::move(*vms)};
  } catch (const std::bad_alloc&) {
    // Each exchange reports its own; this is one that failed around them.
    panic(base::Error{kOutOfMemoryText, {}});
  }
  __builtin_unreachable();
}

}  // namespace app
