// vmkeeper: keeps chosen virtual machines on one ESXi host alive. The real
// edges of the process are made here, once, and handed down.
#include "app/program.h"

int main() {
  app::systemEdges edges;
  return app::run(edges);
}
