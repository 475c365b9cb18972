#include "app/startup.h"

#include <unistd.h>

#include "app/config.h"
#include "base/panic.h"

namespace app {

int run() {
  auto cfg = parseConfig("config.yaml");
  if (!cfg) base::Panic(cfg.error());
  // Login, listing and the watch loop follow.
  for (;;) pause();
}

}  // namespace app
