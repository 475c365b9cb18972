// The watch loop's prober over the ICMP echo client.
#pragma once

#include "app/prober.h"

namespace app {

// Creates icmp::EchoProbe runs; errors are the echo client's, unchanged.
class EchoProber final : public Prober {
 public:
  base::Result<std::unique_ptr<Probe>> Create(const std::string& addr) override;
  // One event loop over the probes' sockets (icmp::EchoProbe::RunTogether).
  std::vector<base::Status> RunTogether(std::span<Probe* const> probes) override;
};

}  // namespace app
