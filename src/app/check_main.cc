// vmkeeper-check: checks the config.yaml of the working directory against the
// host and the network, and resets nothing. The real edges of the process are
// made here, once, and handed down.
#include "app/check.h"
#include "app/program.h"

int main(int argc, char**) {
  app::systemEdges edges;
  if (argc > 1) {
    edges.out.Err("usage: vmkeeper-check (in the directory of config.yaml; it takes no arguments)\n");
    return 2;
  }
  return app::runCheck(edges);
}
