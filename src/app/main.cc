// vmkeeper: keeps chosen virtual machines on one ESXi host alive.
#include "app/startup.h"

int main() { return app::run(); }
