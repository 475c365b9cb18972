#include "icmp/echo_probe.h"

#include <utility>

#include "icmp/echo_loop.h"
#include "icmp/identity.h"
#include "icmp/log_line.h"
#include "icmp/socket_transport.h"
#include "icmp/target.h"

namespace icmp {
namespace {

// Time between two requests of a run.
constexpr auto kInterval = std::chrono::seconds(1);
// TTL (IPv4) or hop limit (IPv6) of every request.
constexpr int kTtl = 64;

}  // namespace

struct EchoProbe::State {
  Target target;
  uint16_t id = 0;
  Tracker tracker{};
  int count = 0;
  std::chrono::milliseconds timeout{0};
  EchoStats stats;
};

EchoProbe::EchoProbe(std::unique_ptr<State> state) : state_(std::move(state)) {}
EchoProbe::~EchoProbe() = default;

base::Result<std::unique_ptr<EchoProbe>> EchoProbe::Create(const std::string& addr) {
  auto target = Resolve(addr);
  if (!target) return std::unexpected(target.error());
  auto tracker = DrawTracker();
  if (!tracker) return std::unexpected(tracker.error());
  auto state = std::make_unique<State>();
  state->target = std::move(*target);
  state->id = DrawIdentifier();
  state->tracker = *tracker;
  return std::unique_ptr<EchoProbe>(new EchoProbe(std::move(state)));
}

void EchoProbe::SetCount(int count) { state_->count = count; }

void EchoProbe::SetTimeout(std::chrono::milliseconds timeout) { state_->timeout = timeout; }

base::Status EchoProbe::Run() {
  auto transport = SocketTransport::Open(state_->target);
  if (!transport) return std::unexpected(transport.error());
  LoopSettings s;
  s.family = state_->target.family;
  s.id = state_->id;
  s.tracker = state_->tracker;
  s.count = state_->count;
  s.timeout = state_->timeout;
  s.interval = kInterval;
  s.ttl = kTtl;
  return RunLoop(s, **transport, LogFatal, state_->stats);
}

const EchoStats& EchoProbe::Stats() const { return state_->stats; }

}  // namespace icmp
