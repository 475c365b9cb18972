// Test tool: one run of the ICMP echo client, as a cycle of the watch loop
// makes it, with its counters printed for the tests that drive it from
// network namespaces.
//
//   icmp_probe ADDR [COUNT [TIMEOUT_MS]]   (defaults: 4 and 15000)
//
// Prints "resolved=<numeric address>" after creating the probe, then
// "sent=%d recv=%d dup=%d elapsed_us=%lld" after a run without error, on
// standard output, exit status 0. A failure prints "create failed: %s" or
// "run failed: %s" and exits with status 1. The echo client's own log lines
// go to standard error.
#include <chrono>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "base/output.h"
#include "icmp/echo_probe.h"
#include "icmp/target.h"

namespace {

// The settings of a cycle's probe.
constexpr int kDefaultCount = 4;
constexpr long kDefaultTimeoutMs = 15000;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    base::WriteWhole(STDERR_FILENO, "usage: icmp_probe ADDR [COUNT [TIMEOUT_MS]]\n");
    return 2;
  }
  const std::string addr = argv[1];
  const int count = argc > 2 ? std::atoi(argv[2]) : kDefaultCount;
  const long timeoutMs = argc > 3 ? std::atol(argv[3]) : kDefaultTimeoutMs;

  auto probe = icmp::EchoProbe::Create(addr);
  if (!probe) {
    base::WriteWhole(STDOUT_FILENO, "create failed: " + probe.error().text + "\n");
    return 1;
  }
  // The address the probe will use, for the resolution tests.
  auto target = icmp::Resolve(addr);
  base::WriteWhole(STDOUT_FILENO, "resolved=" + (target ? target->text : "?") + "\n");

  (*probe)->SetCount(count);
  (*probe)->SetTimeout(std::chrono::milliseconds(timeoutMs));
  auto start = std::chrono::steady_clock::now();
  base::Status run = (*probe)->Run(icmp::LogFatal);
  auto elapsed = std::chrono::steady_clock::now() - start;
  if (!run) {
    base::WriteWhole(STDOUT_FILENO, "run failed: " + run.error().text + "\n");
    return 1;
  }
  const icmp::EchoStats& s = (*probe)->Stats();
  base::WriteWhole(STDOUT_FILENO,
                   base::Sprintf("sent=%d recv=%d dup=%d elapsed_us=%lld\n", s.packetsSent,
                                 s.packetsRecv, s.packetsRecvDuplicates,
                                 static_cast<long long>(
                                     std::chrono::duration_cast<std::chrono::microseconds>(elapsed)
                                         .count())));
  return 0;
}
