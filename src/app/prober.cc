/*
 * Fits icmp::EchoProbe to the Probe and Prober interfaces. Each echo probe made here is wrapped in
 * an EchoProbeRun, which passes settings, run and results through; a parallel run unwraps them and
 * hands the bare probes to one joint call. Single and joint runs log through the sink that the
 * prober owns, so a probe must not run after its prober is gone.
 */
#include "app/prober.h"

#include "icmp/echo_probe.h"
#include "icmp/log_line.h"

namespace app {
namespace {

class EchoProbeRun final : public Probe {
 public:
  EchoProbeRun(std::unique_ptr<icmp::EchoProbe> probe, const icmp::LogSink& log)
      : probe_(std::move(probe)), log_(log) {}
  void SetCount(int count) override { probe_->SetCount(count); }
  void SetTimeout(std::chrono::milliseconds timeout) override { probe_->SetTimeout(timeout); }
  base::Status Run() override { return probe_->Run(log_); }
  int RepliesReceived() const override { return probe_->Stats().packetsRecv; }
  bool AddressKnown() const override { return probe_->AddressKnown(); }
  // Lends the pointer for a joint run; this object stays the owner.
  icmp::EchoProbe* echo() const { return probe_.get(); }

 private:
  std::unique_ptr<icmp::EchoProbe> probe_;
  const icmp::LogSink& log_;
};

}  // namespace

EchoProber::EchoProber(base::Output& out)
    : log_([&out](std::string_view message) { out.Err(icmp::LogLineNow(message)); }) {}

base::Result<std::unique_ptr<Probe>> EchoProber::Create(const std::string& addr) {
  auto probe = icmp::EchoProbe::Create(addr);
  if (!probe) return std::unexpected(probe.error());
  return std::make_unique<EchoProbeRun>(std::move(*probe), log_);
}

base::Result<std::unique_ptr<Probe>> EchoProber::Prepare(const std::string& addr) {
  auto probe = icmp::EchoProbe::Prepare(addr);
  if (!probe) return std::unexpected(probe.error());
  return std::make_unique<EchoProbeRun>(std::move(*probe), log_);
}

std::vector<base::Status> EchoProber::RunParallel(std::span<Probe* const> probes, const knownSink& known) {
  std::vector<icmp::EchoProbe*> echoes;
  echoes.reserve(probes.size());
  // Every probe of this prober is an EchoProbeRun: Create makes no other.
  for (Probe* p : probes) echoes.push_back(static_cast<EchoProbeRun*>(p)->echo());
  // echoes keeps the order of probes, so result i belongs to probes[i].
  return icmp::EchoProbe::RunParallel(echoes, log_, known);
}

}  // namespace app
