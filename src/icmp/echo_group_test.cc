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

namespace icmp {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

uint16_t SeqOf(std::span<const uint8_t> m) { return static_cast<uint16_t>(m[6] << 8 | m[7]); }

Bytes ReplyTo(std::span<const uint8_t> request) {
  Bytes m(request.begin(), request.end());
  m[0] = kEchoReplyV4;
  return m;
}

// One clock for a whole group of fake sockets. Time moves only when the
// group waits: to the next message due on a socket that is waited on, or to
// the end of the wait.
struct FakeNet {
  const base::TimePoint t0 = base::TimePoint{} + 1000s;
  base::TimePoint now = t0;
  std::deque<int> waitErrors;  // errnos returned by the next waits
  int waits = 0;
  long long Ms(base::TimePoint t) const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t - t0).count();
  }
};

// One peer's socket on the shared clock. `answer` says after how long a
// request with a sequence number is answered (none: never).
class FakeSocket final : public Socket {
 public:
  explicit FakeSocket(FakeNet& net) : net_(net) {}
  std::function<std::optional<base::Duration>(uint16_t seq)> answer = [](uint16_t) {
    return std::optional<base::Duration>();
  };
  int firstSendError = 0;
  std::vector<long long> sentAtMs;
  std::vector<Bytes> sent;
  std::multimap<base::TimePoint, Bytes> inbox;

  base::TimePoint Now() override { return net_.now; }
  int64_t WallNs() override { return (net_.now - net_.t0).count(); }
  int SetTtl(int) override { return 0; }
  int Send(std::span<const uint8_t> message) override {
    if (sent.empty() && firstSendError != 0) return firstSendError;
    sentAtMs.push_back(net_.Ms(net_.now));
    sent.emplace_back(message.begin(), message.end());
    if (auto after = answer(SeqOf(message))) inbox.emplace(net_.now + *after, ReplyTo(message));
    return 0;
  }
  Wake Wait(std::optional<base::TimePoint>) override {
    ADD_FAILURE() << "a member of a group waits on its own";
    return {false, EDEADLK};
  }
  ssize_t Read(std::span<uint8_t> buffer) override {
    if (inbox.empty() || inbox.begin()->first > net_.now) return -EAGAIN;
    const Bytes& m = inbox.begin()->second;
    size_t size = m.size();
    std::memcpy(buffer.data(), m.data(), size);
    inbox.erase(inbox.begin());
    return static_cast<ssize_t>(size);
  }
  base::TimePoint NextDue() const { return inbox.empty() ? base::TimePoint::max() : inbox.begin()->first; }

 private:
  FakeNet& net_;
};

class FakeWaiter final : public GroupWaiter {
 public:
  FakeWaiter(FakeNet& net, std::vector<std::unique_ptr<FakeSocket>>& sockets) : net_(net), sockets_(sockets) {}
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
    net_.now = std::max(net_.now, next);
    for (size_t i : members) readable[i] = sockets_[i]->NextDue() <= net_.now;
    return 0;
  }

 private:
  FakeNet& net_;
  std::vector<std::unique_ptr<FakeSocket>>& sockets_;
};

// A group of peers on one fake network; each member has its own tracker.
struct Group {
  FakeNet net;
  std::vector<std::unique_ptr<FakeSocket>> sockets;
  std::vector<EchoStats> stats;
  std::vector<std::string> logs;

  FakeSocket& Add() {
    sockets.push_back(std::make_unique<FakeSocket>(net));
    return *sockets.back();
  }
  std::vector<std::string> Run() {
    stats.assign(sockets.size(), EchoStats{});
    std::vector<GroupMember> members;
    for (size_t i = 0; i < sockets.size(); ++i) {
      LoopSettings s;
      s.family = Family::kV4;
      s.tracker.fill(static_cast<uint8_t>(i + 1));
      s.count = 4;
      s.timeout = 15s;
      s.interval = 1s;
      s.ttl = 64;
      members.push_back(GroupMember{s, sockets[i].get(), &stats[i]});
    }
    FakeWaiter waiter(net, sockets);
    LogSink log = [this](std::string_view line) { logs.emplace_back(line); };
    std::vector<std::string> texts;
    for (const base::Status& r : RunParallel(members, waiter, log)) texts.push_back(r ? "ok" : r.error().text);
    return texts;
  }
};

auto Always(base::Duration after) {
  return [after](uint16_t) { return std::optional<base::Duration>(after); };
}

TEST(EchoGroupTest, RunsShareTheirSecondsAndEachKeepsItsOwnSchedule) {
  Group g;
  FakeSocket& prompt = g.Add();
  prompt.answer = Always(5ms);
  g.Add();  // silent
  FakeSocket& once = g.Add();
  once.answer = [](uint16_t seq) { return seq == 2 ? std::optional(base::Duration(40ms)) : std::nullopt; };
  FakeSocket& slow = g.Add();
  slow.answer = Always(1500ms);

  EXPECT_EQ(g.Run(), (std::vector<std::string>{"ok", "ok", "ok", "ok"}));
  const std::vector<long long> grid = {0, 1000, 2000, 3000};
  for (auto& s : g.sockets) EXPECT_EQ(s->sentAtMs, grid);
  EXPECT_EQ(g.stats[0].packetsRecv, 4);
  EXPECT_EQ(g.stats[1].packetsRecv, 0);
  EXPECT_EQ(g.stats[2].packetsRecv, 1);
  EXPECT_EQ(g.stats[3].packetsRecv, 4);
  // The silent and the half-deaf runs end at the limit; the whole group takes
  // one limit, not the sum of its runs.
  EXPECT_EQ(g.net.Ms(g.net.now), 15000);
  EXPECT_TRUE(g.logs.empty());
}

TEST(EchoGroupTest, AGroupThatAllAnswersEndsAfterItsLastFourthReply) {
  Group g;
  for (int i = 0; i < 50; ++i) g.Add().answer = Always(std::chrono::milliseconds(1 + i));
  std::vector<std::string> results = g.Run();
  EXPECT_EQ(results, std::vector<std::string>(50, "ok"));
  for (const EchoStats& s : g.stats) EXPECT_EQ(s.packetsRecv, 4);
  EXPECT_EQ(g.net.Ms(g.net.now), 3050);
}

TEST(EchoGroupTest, ARunCountsOnlyRepliesWithItsOwnTracker) {
  Group g;
  FakeSocket& answering = g.Add();
  FakeSocket& silent = g.Add();
  // Copies of the other run's replies reach the silent run's socket too.
  answering.answer = [&](uint16_t) {
    silent.inbox.emplace(g.net.now + 6ms, ReplyTo(answering.sent.back()));
    return std::optional<base::Duration>(5ms);
  };
  g.Run();
  EXPECT_EQ(g.stats[0].packetsRecv, 4);
  EXPECT_EQ(g.stats[1].packetsRecv, 0);
  EXPECT_EQ(g.stats[1].packetsRecvDuplicates, 0);
}

TEST(EchoGroupTest, AFailedFirstRequestEndsOnlyItsOwnRun) {
  Group g;
  g.Add().firstSendError = ENETUNREACH;
  g.Add().answer = Always(5ms);
  EXPECT_EQ(g.Run(), (std::vector<std::string>{"sendto: network is unreachable", "ok"}));
  EXPECT_EQ(g.stats[1].packetsRecv, 4);
}

TEST(EchoGroupTest, AnInterruptedWaitIsResumedAndAFailedOneEndsEveryRunStillGoing) {
  Group g;
  g.net.waitErrors = {EINTR};
  g.Add().answer = Always(5ms);
  EXPECT_EQ(g.Run(), (std::vector<std::string>{"ok"}));
  EXPECT_EQ(g.stats[0].packetsRecv, 4);

  Group h;
  h.Add().firstSendError = ENETUNREACH;
  h.Add();
  h.Add();
  h.net.waitErrors = {EBADF};
  EXPECT_EQ(h.Run(), (std::vector<std::string>{"sendto: network is unreachable", "ppoll: bad file descriptor",
                                               "ppoll: bad file descriptor"}));
  EXPECT_EQ(h.net.waits, 1);
}

}  // namespace
}  // namespace icmp
