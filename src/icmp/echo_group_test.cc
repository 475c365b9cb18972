#include "icmp/echo_group.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/output.h"
#include "icmp/testing/fake_socket.h"

namespace icmp {
namespace {

using namespace std::chrono_literals;

using fake::FakeSocket;
using fake::ReplyTo;
using fake::SeqOf;

// One clock for a whole group of fake sockets. Time moves only when the
// group waits: to the next message due on a socket that is waited on, or to
// the end of the wait.
struct FakeNet {
  base::fake::FakeClock clock;
  std::deque<int> waitErrors;  // errnos returned by the next waits
  int waits = 0;
  long long ElapsedMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now - clock.start).count();
  }
};

// `s` answers a request with a sequence number after the time `after` gives
// (none: never).
void Answer(FakeSocket& s, std::function<std::optional<base::Duration>(uint16_t seq)> after) {
  s.onSent = [&s, after](const fake::Bytes& m) {
    if (auto in = after(SeqOf(m))) s.Deliver(*in, ReplyTo(m));
  };
}

class FakeWaiter final : public GroupWaiter {
 public:
  // sockets[i] is the socket of run i; a run that joins adds its own.
  FakeWaiter(FakeNet& net, std::vector<FakeSocket*> sockets) : net_(net), sockets_(std::move(sockets)) {}
  void Add(FakeSocket* socket) { sockets_.push_back(socket); }
  int Wait(std::span<const size_t> members, std::optional<base::TimePoint> until,
           std::vector<char>& readable) override {
    ++net_.waits;
    if (!net_.waitErrors.empty()) {
      int err = net_.waitErrors.front();
      net_.waitErrors.pop_front();
      return err;
    }
    base::TimePoint next = base::TimePoint::max();
    for (size_t i : members) next = std::min(next, sockets_[i]->NextDue());
    if (next == base::TimePoint::max() || (until && next > *until)) {
      if (!until) {
        ADD_FAILURE() << "the group waits for ever";
        return EDEADLK;
      }
      next = *until;
    }
    net_.clock.now = std::max(net_.clock.now, next);
    for (size_t i : members) readable[i] = sockets_[i]->NextDue() <= net_.clock.now;
    return 0;
  }

 private:
  FakeNet& net_;
  std::vector<FakeSocket*> sockets_;
};

// Members that join at set times, as runs whose lookups end then.
class FakeJoiner final : public GroupJoiner {
 public:
  FakeJoiner(FakeNet& net, FakeWaiter& waiter) : net_(net), waiter_(waiter) {}
  void Take(std::vector<GroupMember>& joining) override {
    while (!due_.empty() && due_.begin()->first <= net_.clock.now) {
      auto [member, socket] = due_.begin()->second;
      waiter_.Add(socket);
      joining.push_back(member);
      due_.erase(due_.begin());
    }
  }
  bool Waiting() const override { return !due_.empty(); }
  std::optional<base::TimePoint> WakeAt() const override {
    if (due_.empty()) return std::nullopt;
    return due_.begin()->first;
  }
  void JoinAt(base::TimePoint at, GroupMember member, FakeSocket* socket) { due_.emplace(at, std::pair(member, socket)); }

 private:
  FakeNet& net_;
  FakeWaiter& waiter_;
  std::multimap<base::TimePoint, std::pair<GroupMember, FakeSocket*>> due_;
};

// A group of peers on one fake network; each member has its own tracker.
struct Group {
  FakeNet net;
  std::vector<std::unique_ptr<FakeSocket>> sockets;
  std::vector<EchoStats> stats;
  std::vector<std::string> logs;

  FakeSocket& Add() {
    sockets.push_back(std::make_unique<FakeSocket>(&net.clock));
    FakeSocket& s = *sockets.back();
    s.waitsAlone = false;
    s.fault = [](const char* what) { ADD_FAILURE() << what; };
    return s;
  }
  // Sockets that join the running group this long after its start, by number.
  std::map<size_t, base::Duration> joinAfter;

  std::vector<std::string> Run() {
    stats.assign(sockets.size(), EchoStats{});
    std::vector<GroupMember> members;
    FakeWaiter waiter(net, {});
    FakeJoiner joiner(net, waiter);
    for (size_t i = 0; i < sockets.size(); ++i) {
      LoopSettings s;
      s.family = Family::kV4;
      s.tracker.fill(static_cast<uint8_t>(i + 1));
      s.count = 4;
      s.timeout = 15s;
      s.interval = 1s;
      s.ttl = 64;
      GroupMember m{s, sockets[i].get(), &stats[i]};
      if (auto it = joinAfter.find(i); it != joinAfter.end()) {
        joiner.JoinAt(net.clock.now + it->second, m, sockets[i].get());
        continue;
      }
      members.push_back(m);
      waiter.Add(sockets[i].get());
    }
    LogSink log = [this](std::string_view line) { logs.emplace_back(line); };
    std::vector<std::string> texts;
    for (const base::Status& r : RunParallel(members, waiter, net.clock, log, joinAfter.empty() ? nullptr : &joiner))
      texts.push_back(r ? "ok" : r.error().text);
    return texts;
  }
};

// `s` fails its first send with `err`.
void FailFirstSend(FakeSocket& s, int err) {
  s.sendResult = [err](uint16_t seq, int attempt) { return seq == 0 && attempt == 0 ? err : 0; };
}

auto Always(base::Duration after) {
  return [after](uint16_t) { return std::optional<base::Duration>(after); };
}

TEST(EchoGroupTest, RunsShareTheirSecondsAndEachKeepsItsOwnSchedule) {
  Group g;
  FakeSocket& prompt = g.Add();
  Answer(prompt, Always(5ms));
  g.Add();  // silent
  FakeSocket& once = g.Add();
  Answer(once, [](uint16_t seq) { return seq == 2 ? std::optional(base::Duration(40ms)) : std::nullopt; });
  FakeSocket& slow = g.Add();
  Answer(slow, Always(1500ms));

  EXPECT_EQ(g.Run(), (std::vector<std::string>{"ok", "ok", "ok", "ok"}));
  const std::vector<long long> grid = {0, 1000, 2000, 3000};
  for (auto& s : g.sockets) EXPECT_EQ(s->sentAtMs, grid);
  EXPECT_EQ(g.stats[0].packetsRecv, 4);
  EXPECT_EQ(g.stats[1].packetsRecv, 0);
  EXPECT_EQ(g.stats[2].packetsRecv, 1);
  EXPECT_EQ(g.stats[3].packetsRecv, 4);
  // The silent and the half-deaf runs end at the limit; the whole group takes
  // one limit, not the sum of its runs.
  EXPECT_EQ(g.net.ElapsedMs(), 15000);
  EXPECT_TRUE(g.logs.empty());
}

TEST(EchoGroupTest, AGroupThatAllAnswersEndsAfterItsLastFourthReply) {
  Group g;
  for (int i = 0; i < 50; ++i) Answer(g.Add(), Always(std::chrono::milliseconds(1 + i)));
  std::vector<std::string> results = g.Run();
  EXPECT_EQ(results, std::vector<std::string>(50, "ok"));
  for (const EchoStats& s : g.stats) EXPECT_EQ(s.packetsRecv, 4);
  EXPECT_EQ(g.net.ElapsedMs(), 3050);
}

TEST(EchoGroupTest, ARunCountsOnlyRepliesWithItsOwnTracker) {
  Group g;
  FakeSocket& answering = g.Add();
  FakeSocket& silent = g.Add();
  // Copies of the other run's replies reach the silent run's socket too.
  Answer(answering, [&](uint16_t) {
    silent.Deliver(6ms, ReplyTo(answering.sent.back()));
    return std::optional<base::Duration>(5ms);
  });
  g.Run();
  EXPECT_EQ(g.stats[0].packetsRecv, 4);
  EXPECT_EQ(g.stats[1].packetsRecv, 0);
  EXPECT_EQ(g.stats[1].packetsRecvDuplicates, 0);
}

TEST(EchoGroupTest, AFailedFirstRequestEndsOnlyItsOwnRun) {
  Group g;
  FailFirstSend(g.Add(), ENETUNREACH);
  Answer(g.Add(), Always(5ms));
  EXPECT_EQ(g.Run(), (std::vector<std::string>{"sendto: network is unreachable", "ok"}));
  EXPECT_EQ(g.stats[1].packetsRecv, 4);
}

TEST(EchoGroupTest, AnInterruptedWaitIsResumedAndAFailedOneEndsEveryRunStillGoing) {
  Group g;
  g.net.waitErrors = {EINTR};
  Answer(g.Add(), Always(5ms));
  EXPECT_EQ(g.Run(), (std::vector<std::string>{"ok"}));
  EXPECT_EQ(g.stats[0].packetsRecv, 4);

  Group h;
  FailFirstSend(h.Add(), ENETUNREACH);
  h.Add();
  h.Add();
  h.net.waitErrors = {EBADF};
  EXPECT_EQ(h.Run(), (std::vector<std::string>{"sendto: network is unreachable", "ppoll: bad file descriptor",
                                               "ppoll: bad file descriptor"}));
  EXPECT_EQ(h.net.waits, 1);
}

// A run whose address becomes known later joins the group then, on its own
// schedule, and the group lasts until it too has ended.
TEST(EchoGroupTest, ARunThatJoinsStartsAtOnceOnItsOwnSchedule) {
  Group g;
  Answer(g.Add(), Always(5ms));
  Answer(g.Add(), Always(5ms));  // joins after 2.5 s
  g.Add();                       // silent, joins after 10 s
  g.joinAfter = {{1, 2500ms}, {2, 10s}};
  EXPECT_EQ(g.Run(), (std::vector<std::string>{"ok", "ok", "ok"}));
  EXPECT_EQ(g.sockets[0]->sentAtMs, (std::vector<long long>{0, 1000, 2000, 3000}));
  EXPECT_EQ(g.sockets[1]->sentAtMs, (std::vector<long long>{2500, 3500, 4500, 5500}));
  EXPECT_EQ(g.sockets[2]->sentAtMs, (std::vector<long long>{10000, 11000, 12000, 13000}));
  EXPECT_EQ(g.stats[1].packetsRecv, 4);
  // The silent latecomer ends at its own limit, 15 s after it joined.
  EXPECT_EQ(g.net.ElapsedMs(), 25000);
}

TEST(EchoGroupTest, AGroupWithNoRunYetWaitsForItsJoiner) {
  Group g;
  Answer(g.Add(), Always(5ms));
  g.joinAfter = {{0, 4s}};
  EXPECT_EQ(g.Run(), (std::vector<std::string>{"ok"}));
  EXPECT_EQ(g.sockets[0]->sentAtMs, (std::vector<long long>{4000, 5000, 6000, 7000}));
}

}  // namespace
}  // namespace icmp
