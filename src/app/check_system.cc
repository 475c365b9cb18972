// vmkeeper-check on the real edges: the daemon's start-up, the ICMP echo
// client and standard output.
#include "app/check.h"
#include "app/startup.h"
#include "icmp/socket_transport.h"

namespace app {

int runCheck(systemEdges& edges) {
  listed host = startUp(edges.clock);
  std::vector<checkRow> rows = checkMachines(host.cfg, host.vms, edges.prober);
  // Opening an IPv4 echo socket answers for IPv6 too: one sysctl,
  // net.ipv4.ping_group_range, admits a process to both.
  base::Status permission;
  if (auto socket = icmp::SocketTransport::Open(icmp::Target{}); !socket)
    permission = std::unexpected(socket.error());
  edges.out.Out(checkReport(rows, permission));
  return checkStatus(rows);
}

}  // namespace app
