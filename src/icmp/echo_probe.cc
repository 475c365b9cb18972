#include "icmp/echo_probe.h"

#include <utility>

#include "icmp/echo_group.h"
#include "icmp/echo_loop.h"
#include "icmp/identity.h"
#include "icmp/log_line.h"
#include "icmp/datagram_socket.h"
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

namespace {

LoopSettings SettingsOf(const EchoProbe::State& st) {
  LoopSettings s;
  s.family = st.target.family;
  s.id = st.id;
  s.tracker = st.tracker;
  s.count = st.count;
  s.timeout = st.timeout;
  s.interval = kInterval;
  s.ttl = kTtl;
  return s;
}

}  // namespace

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

base::Status EchoProbe::Run(const LogSink& log) {
  auto socket = DatagramSocket::Open(state_->target);
  if (!socket) return std::unexpected(socket.error());
  base::SystemClock clock;
  return RunLoop(SettingsOf(*state_), **socket, clock, log, state_->stats);
}

std::vector<base::Status> EchoProbe::RunParallel(std::span<EchoProbe* const> probes, const LogSink& log) {
  std::vector<base::Status> results(probes.size());
  std::vector<std::unique_ptr<DatagramSocket>> sockets;
  std::vector<GroupMember> members;
  std::vector<size_t> memberOf;  // the probe of each member
  std::vector<int> fds;
  for (size_t i = 0; i < probes.size(); ++i) {
    State& st = *probes[i]->state_;
    auto socket = DatagramSocket::Open(st.target);
    if (!socket) {
      results[i] = std::unexpected(socket.error());
      continue;
    }
    fds.push_back((*socket)->fd());
    members.push_back(GroupMember{SettingsOf(st), socket->get(), &st.stats});
    memberOf.push_back(i);
    sockets.push_back(std::move(*socket));
  }
  PollWaiter waiter(std::move(fds));
  base::SystemClock clock;
  std::vector<base::Status> ran = icmp::RunParallel(members, waiter, clock, log);
  for (size_t k = 0; k < ran.size(); ++k) results[memberOf[k]] = std::move(ran[k]);
  return results;
}

const EchoStats& EchoProbe::Stats() const { return state_->stats; }

}  // namespace icmp
