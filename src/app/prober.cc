#include "app/prober.h"

#include "icmp/echo_probe.h"

namespace app {
namespace {

class EchoProbeRun final : public Probe {
 public:
  explicit EchoProbeRun(std::unique_ptr<icmp::EchoProbe> probe) : probe_(std::move(probe)) {}
  void SetCount(int count) override { probe_->SetCount(count); }
  void SetTimeout(std::chrono::milliseconds timeout) override { probe_->SetTimeout(timeout); }
  base::Status Run() override { return probe_->Run(); }
  int RepliesReceived() const override { return probe_->Stats().packetsRecv; }
  icmp::EchoProbe* echo() const { return probe_.get(); }

 private:
  std::unique_ptr<icmp::EchoProbe> probe_;
};

}  // namespace

base::Result<std::unique_ptr<Probe>> EchoProber::Create(const std::string& addr) {
  auto probe = icmp::EchoProbe::Create(addr);
  if (!probe) return std::unexpected(probe.error());
  return std::make_unique<EchoProbeRun>(std::move(*probe));
}

std::vector<base::Status> EchoProber::RunTogether(std::span<Probe* const> probes) {
  std::vector<icmp::EchoProbe*> echoes;
  echoes.reserve(probes.size());
  // Every probe of this prober is an EchoProbeRun: Create makes no other.
  for (Probe* p : probes) echoes.push_back(static_cast<EchoProbeRun*>(p)->echo());
  return icmp::EchoProbe::RunTogether(echoes);
}

}  // namespace app
