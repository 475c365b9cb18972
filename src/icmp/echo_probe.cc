#include "icmp/echo_probe.h"

#include <optional>
#include <utility>

#include "icmp/echo_group.h"
#include "icmp/echo_loop.h"
#include "icmp/identity.h"
#include "icmp/log_line.h"
#include "icmp/datagram_socket.h"
#include "icmp/lookup_pool.h"
#include "icmp/target.h"

namespace icmp {
namespace {

// Time between two requests of a run.
constexpr auto kInterval = std::chrono::seconds(1);
// TTL (IPv4) or hop limit (IPv6) of every request.
constexpr int kTtl = 64;

}  // namespace

struct EchoProbe::State {
  std::string addr;  // as given
  bool known = false;  // target holds the address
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

namespace {

// A probe's state with its identifier and tracker drawn; the target is left to the caller.
base::Result<std::unique_ptr<EchoProbe::State>> NewState(const std::string& addr) {
  auto tracker = DrawTracker();
  if (!tracker) return std::unexpected(tracker.error());
  auto state = std::make_unique<EchoProbe::State>();
  state->addr = addr;
  state->id = DrawIdentifier();
  state->tracker = *tracker;
  return state;
}

}  // namespace

base::Result<std::unique_ptr<EchoProbe>> EchoProbe::Create(const std::string& addr) {
  auto target = Resolve(addr);
  if (!target) return std::unexpected(target.error());
  auto state = NewState(addr);
  if (!state) return std::unexpected(state.error());
  (*state)->target = std::move(*target);
  (*state)->known = true;
  return std::unique_ptr<EchoProbe>(new EchoProbe(std::move(*state)));
}

base::Result<std::unique_ptr<EchoProbe>> EchoProbe::Prepare(const std::string& addr) {
  if (addr.empty()) return base::Fail("addr cannot be empty");
  auto state = NewState(addr);
  if (!state) return std::unexpected(state.error());
  if (auto literal = ResolveLiteral(addr)) {
    (*state)->target = std::move(*literal);
    (*state)->known = true;
  }
  return std::unique_ptr<EchoProbe>(new EchoProbe(std::move(*state)));
}

void EchoProbe::SetCount(int count) { state_->count = count; }

void EchoProbe::SetTimeout(std::chrono::milliseconds timeout) { state_->timeout = timeout; }

base::Status EchoProbe::Run(const LogSink& log) {
  auto socket = DatagramSocket::Open(state_->target);
  if (!socket) return std::unexpected(socket.error());
  base::SystemClock clock;
  return RunLoop(SettingsOf(*state_), **socket, clock, log, state_->stats);
}

namespace {

// The probes of a parallel run and what became of each: the members of the
// group with their sockets, and the results of those that never joined.
struct ParallelRun {
  std::span<EchoProbe* const> probes;
  std::vector<EchoProbe::State*> states{};
  const EchoProbe::KnownSink& known;
  base::SystemClock clock{};
  PollWaiter waiter{{}};
  std::vector<base::Status> results{};
  std::vector<std::unique_ptr<DatagramSocket>> sockets{};
  std::vector<size_t> memberOf{};  // the probe of each member

  // Opens the socket of probe `i`, whose address is known, and makes it a
  // member; a socket that cannot be had is the probe's result.
  void Join(size_t i, std::vector<GroupMember>& members) {
    EchoProbe::State& st = *states[i];
    auto socket = DatagramSocket::Open(st.target);
    if (!socket) {
      results[i] = std::unexpected(socket.error());
      return;
    }
    waiter.Add((*socket)->fd());
    members.push_back(GroupMember{SettingsOf(st), socket->get(), &st.stats});
    memberOf.push_back(i);
    sockets.push_back(std::move(*socket));
  }
};

// The probes whose names are being looked up: each joins the group when its
// lookup ends, or ends itself when the lookup fails or outlasts its time
// limit (the probe's own).
class LookupJoiner final : public GroupJoiner {
 public:
  LookupJoiner(ParallelRun& run, LookupPool& pool) : run_(run), pool_(pool) {}

  void Look(size_t i) {
    const EchoProbe::State& st = *run_.states[i];
    std::optional<base::TimePoint> giveUp;
    if (st.timeout > std::chrono::milliseconds::zero()) giveUp = run_.clock.Now() + st.timeout;
    pending_.push_back(Pending{i, giveUp});
    pool_.Start(i, st.addr);
  }

  void Take(std::vector<GroupMember>& joining) override {
    if (pending_.empty()) return;
    for (auto& [i, target] : pool_.Ended()) {
      std::erase_if(pending_, [&](const Pending& p) { return p.probe == i; });
      Known(i, std::move(target), joining);
    }
    base::TimePoint now = run_.clock.Now();
    std::vector<Pending> late;
    std::erase_if(pending_, [&](const Pending& p) {
      bool over = p.giveUp && now >= *p.giveUp;
      if (over) late.push_back(p);
      return over;
    });
    for (const Pending& p : late) Known(p.probe, std::unexpected(LookupGivenUp(run_.states[p.probe]->addr)), joining);
  }

  bool Waiting() const override { return !pending_.empty(); }

  std::optional<base::TimePoint> WakeAt() const override {
    std::optional<base::TimePoint> at;
    for (const Pending& p : pending_)
      if (p.giveUp) at = at ? std::min(*at, *p.giveUp) : *p.giveUp;
    return at;
  }

  // The probes still being looked up when the group ended early (a failed
  // wait): their lookups are given up.
  void GiveUpAll() {
    for (const Pending& p : pending_) run_.results[p.probe] = std::unexpected(LookupGivenUp(run_.states[p.probe]->addr));
    pending_.clear();
  }

 private:
  struct Pending {
    size_t probe;
    std::optional<base::TimePoint> giveUp;
  };

  void Known(size_t i, base::Result<Target> target, std::vector<GroupMember>& joining) {
    if (!target) {
      base::Status failed = std::unexpected(target.error());
      run_.results[i] = failed;
      if (run_.known) run_.known(i, failed);
      return;
    }
    run_.states[i]->target = std::move(*target);
    run_.states[i]->known = true;
    if (run_.known) run_.known(i, {});
    run_.Join(i, joining);
  }

  ParallelRun& run_;
  LookupPool& pool_;
  std::vector<Pending> pending_;
};

}  // namespace

std::vector<base::Status> EchoProbe::RunParallel(std::span<EchoProbe* const> probes, const LogSink& log,
                                                 const KnownSink& known) {
  ParallelRun run{.probes = probes, .known = known};
  run.results.resize(probes.size());
  std::vector<GroupMember> members;
  std::vector<size_t> names;
  for (size_t i = 0; i < probes.size(); ++i) {
    run.states.push_back(probes[i]->state_.get());
    if (!run.states[i]->known) {
      names.push_back(i);
      continue;
    }
    if (known) known(i, {});
    run.Join(i, members);
  }
  std::unique_ptr<LookupPool> pool;
  std::optional<LookupJoiner> joiner;
  if (!names.empty()) {
    auto opened = LookupPool::Open();
    if (!opened) {
      for (size_t i : names) {
        run.results[i] = std::unexpected(opened.error());
        if (known) known(i, run.results[i]);
      }
    } else {
      pool = std::move(*opened);
      joiner.emplace(run, *pool);
      run.waiter.WakeOn(pool->fd());
      for (size_t i : names) joiner->Look(i);
    }
  }
  std::vector<base::Status> ran =
      icmp::RunParallel(members, run.waiter, run.clock, log, joiner ? &*joiner : nullptr);
  if (joiner) joiner->GiveUpAll();
  for (size_t k = 0; k < ran.size(); ++k) run.results[run.memberOf[k]] = std::move(ran[k]);
  return std::move(run.results);
}

const EchoStats& EchoProbe::Stats() const { return state_->stats; }

bool EchoProbe::AddressKnown() const { return state_->known; }

}  // namespace icmp
