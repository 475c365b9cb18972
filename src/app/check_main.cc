// vmkeeper-check: checks the config.yaml of the working directory against the
// host and the network, and resets nothing.
#include "app/check.h"
#include "base/output.h"

int main(int argc, char**) {
  if (argc > 1) {
    base::StdOutput().Err("usage: vmkeeper-check (in the directory of config.yaml; it takes no arguments)\n");
    return 2;
  }
  return app::runCheck();
}
