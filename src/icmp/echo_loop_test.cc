#include "icmp/echo_loop.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/output.h"
#include "icmp/testing/fake_socket.h"

namespace icmp {
namespace {

using namespace std::chrono_literals;
using fake::Bytes;
using fake::FakeSocket;
using fake::ReplyTo;
using fake::SeqOf;

const Tracker kTracker = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0x46, 0xa7,
                          0x88, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};
LoopSettings Settings(int count = 4, base::Duration timeout = 15s) {
  LoopSettings s;
  s.family = Family::kV4;
  s.id = 0x1234;
  s.tracker = kTracker;
  s.count = count;
  s.timeout = timeout;
  s.interval = 1s;
  s.ttl = 64;
  return s;
}

struct Outcome {
  base::Status status;
  EchoStats stats;
  std::vector<std::string> logs;
};

Outcome RunWith(FakeSocket& t, const LoopSettings& s = Settings()) {
  Outcome o;
  LogSink log = [&o](std::string_view line) { o.logs.emplace_back(line); };
  t.fault = [](const char* what) { ADD_FAILURE() << what; };
  o.status = RunLoop(s, t, t.clock(), log, o.stats);
  return o;
}

std::string ErrorOf(const base::Status& s) { return s ? "(none)" : s.error().text; }

void AnswerEach(FakeSocket& t) {
  t.onSent = [&t](const Bytes& r) { t.Deliver(1ms, ReplyTo(r)); };
}

TEST(EchoLoopTest, AnsweringPeerEndsJustAfterTheFourthReply) {
  FakeSocket t;
  AnswerEach(t);
  Outcome o = RunWith(t);
  EXPECT_EQ(ErrorOf(o.status), "(none)");
  EXPECT_EQ(t.calls, (std::vector<std::string>{"ttl 64", "send 0 at 0 ok", "ttl 64",
                                               "send 1 at 1000 ok", "ttl 64", "send 2 at 2000 ok",
                                               "ttl 64", "send 3 at 3000 ok"}));
  EXPECT_EQ(t.ElapsedMs(), 3001);
  EXPECT_EQ(o.stats.packetsSent, 4);
  EXPECT_EQ(o.stats.packetsRecv, 4);
  EXPECT_EQ(o.stats.packetsRecvDuplicates, 0);
  EXPECT_TRUE(o.logs.empty());
  // Each request carries its own send time, the probe's identifier and tracker.
  ASSERT_EQ(t.sent.size(), 4u);
  for (uint16_t seq = 0; seq < 4; ++seq) {
    Request want = BuildRequest(Family::kV4, 0x1234, seq, base::fake::kFakeWallStart + seq * 1000000000LL, kTracker);
    EXPECT_EQ(t.sent[seq], Bytes(want.begin(), want.end())) << seq;
  }
}

TEST(EchoLoopTest, SilentPeerSleepsUntilEachSendAndTheLimit) {
  FakeSocket t;
  Outcome o = RunWith(t);
  EXPECT_EQ(ErrorOf(o.status), "(none)");
  EXPECT_EQ(t.ElapsedMs(), 15000);
  EXPECT_EQ(o.stats.packetsSent, 4);
  EXPECT_EQ(o.stats.packetsRecv, 0);
  // One wait per gap, each to the next event: no polling in between.
  EXPECT_EQ(t.waitsUntil, (std::vector<long long>{1000, 2000, 3000, 15000}));
}

TEST(EchoLoopTest, EndsOnTheReplyCountOrTheLimit) {
  struct Case {
    int count;
    base::Duration timeout;
    std::set<uint16_t> answered;
    int sent, recv;
    long long endMs;
  } cases[] = {
      {1, 15s, {0, 1, 2, 3}, 1, 1, 1},
      {2, 15s, {0, 1, 2, 3}, 2, 2, 1001},
      {4, 15s, {0}, 4, 1, 15000},           // one answer of four: the full limit
      {4, 15s, {1, 2, 3}, 4, 3, 15000},
      {4, 2500ms, {0, 1, 2, 3}, 3, 3, 2500},  // the limit cuts the sending short
      {4, 0s, {0, 1, 2, 3}, 4, 4, 3001},      // no limit
      {0, 3500ms, {0, 1, 2, 3}, 4, 4, 3500},  // no count: sends until the limit
      {0, 5500ms, {}, 6, 0, 5500},
  };
  for (const Case& c : cases) {
    FakeSocket t;
    t.onSent = [&t, &c](const Bytes& r) {
      if (c.answered.count(SeqOf(r))) t.Deliver(1ms, ReplyTo(r));
    };
    Outcome o = RunWith(t, Settings(c.count, c.timeout));
    std::string name = base::Sprintf("count %d, limit %lld ms", c.count,
                                     static_cast<long long>(c.timeout / 1ms));
    EXPECT_EQ(ErrorOf(o.status), "(none)") << name;
    EXPECT_EQ(o.stats.packetsSent, c.sent) << name;
    EXPECT_EQ(o.stats.packetsRecv, c.recv) << name;
    EXPECT_EQ(t.ElapsedMs(), c.endMs) << name;
  }
}

TEST(EchoLoopTest, RepliesBeyondTheFirstPerSequenceCountApart) {
  FakeSocket t;
  t.onSent = [&t](const Bytes& r) {
    t.Deliver(1ms, ReplyTo(r));
    t.Deliver(2ms, ReplyTo(r));
    t.Deliver(3ms, ReplyTo(r));
  };
  Outcome o = RunWith(t);
  EXPECT_EQ(ErrorOf(o.status), "(none)");
  EXPECT_EQ(o.stats.packetsRecv, 4);
  // The copies of the fourth reply come after the run's end.
  EXPECT_EQ(o.stats.packetsRecvDuplicates, 6);
  EXPECT_EQ(t.ElapsedMs(), 3001);
}

TEST(EchoLoopTest, MessagesThatAreNotOurRepliesAreDroppedWithoutAWord) {
  FakeSocket t;
  t.onSent = [&t](const Bytes& r) {
    Bytes other = ReplyTo(r);
    other[31] ^= 1;  // another probe's tracker
    Bytes request = r;  // an echo request, not a reply
    t.Deliver(1ms, other);
    t.Deliver(1ms, request);
    t.Deliver(1ms, Bytes{3, 1, 0, 0, 0, 0, 0, 0});  // destination unreachable
    if (SeqOf(r) == 0) t.Deliver(1ms, ReplyTo(r, 9));  // a sequence never sent
  };
  Outcome o = RunWith(t);
  EXPECT_EQ(ErrorOf(o.status), "(none)");
  EXPECT_EQ(o.stats.packetsRecv, 0);
  EXPECT_EQ(o.stats.packetsRecvDuplicates, 1);
  EXPECT_TRUE(o.logs.empty());
  EXPECT_EQ(t.ElapsedMs(), 15000);
}

TEST(EchoLoopTest, UnprocessableMessagesAreLoggedAndTheRunGoesOn) {
  FakeSocket t;
  t.onSent = [&t](const Bytes& r) {
    if (SeqOf(r) == 1) {
      t.Deliver(1ms, Bytes{0, 0, 0});
      t.Deliver(1ms, Bytes{0, 0, 0, 0, 0, 1, 0, 1, 1, 2, 3});
    }
    t.Deliver(2ms, ReplyTo(r));
  };
  Outcome o = RunWith(t);
  EXPECT_EQ(ErrorOf(o.status), "(none)");
  EXPECT_EQ(o.logs, (std::vector<std::string>{
                        "processing received packet: error parsing icmp message: message too short",
                        "processing received packet: insufficient data received; got: 3 [1 2 3]",
                    }));
  EXPECT_EQ(o.stats.packetsRecv, 4);
  EXPECT_EQ(t.ElapsedMs(), 3002);
}

TEST(EchoLoopTest, AFloodOfMessagesKeepsTheScheduleAndTheLimit) {
  Bytes otherProbe = ReplyTo(BuildRequest(Family::kV4, 1, 0, 0, Tracker{}));
  Bytes tooShort = {0, 0, 0};
  for (const Bytes& flood : {otherProbe, tooShort}) {
    FakeSocket t;
    t.flood = flood;
    Outcome o = RunWith(t);
    EXPECT_EQ(ErrorOf(o.status), "(none)");
    EXPECT_EQ(t.ElapsedMs(), 15000);
    std::vector<std::string> sends;
    for (const std::string& c : t.calls)
      if (c.rfind("send", 0) == 0) sends.push_back(c);
    EXPECT_EQ(sends, (std::vector<std::string>{"send 0 at 0 ok", "send 1 at 1000 ok",
                                               "send 2 at 2000 ok", "send 3 at 3000 ok"}));
    EXPECT_EQ(o.stats.packetsRecv, 0);
    if (flood == otherProbe) {
      EXPECT_TRUE(o.logs.empty());
      continue;
    }
    // Ten lines of their own, then one with the number of those left out.
    ASSERT_EQ(o.logs.size(), 11u);
    for (size_t i = 0; i < 10; ++i)
      EXPECT_EQ(o.logs[i], "processing received packet: error parsing icmp message: message too short");
    EXPECT_EQ(o.logs[10], base::Sprintf("processing received packet: %d more such messages, not logged",
                                        t.floodReads - 10));
  }
}

TEST(EchoLoopTest, FailedFirstRequestEndsTheRunWithItsError) {
  FakeSocket t;
  t.sendResult = [](uint16_t, int) { return EHOSTUNREACH; };
  Outcome o = RunWith(t);
  EXPECT_EQ(ErrorOf(o.status), "sendto: no route to host");
  EXPECT_EQ(t.calls, (std::vector<std::string>{"ttl 64", "send 0 at 0 " + std::to_string(EHOSTUNREACH)}));
  EXPECT_EQ(o.stats.packetsSent, 0);
  EXPECT_TRUE(o.logs.empty());
}

TEST(EchoLoopTest, FailedLaterRequestIsLoggedAndItsSequenceTriedAtTheNextSecond) {
  FakeSocket t;
  t.sendResult = [](uint16_t seq, int attempt) { return seq == 1 && attempt == 0 ? ENETUNREACH : 0; };
  AnswerEach(t);
  Outcome o = RunWith(t);
  EXPECT_EQ(ErrorOf(o.status), "(none)");
  EXPECT_EQ(o.logs, (std::vector<std::string>{"sending packet: sendto: network is unreachable"}));
  std::vector<std::string> sends;
  for (const std::string& c : t.calls)
    if (c.rfind("send", 0) == 0) sends.push_back(c);
  EXPECT_EQ(sends, (std::vector<std::string>{"send 0 at 0 ok",
                                             "send 1 at 1000 " + std::to_string(ENETUNREACH),
                                             "send 1 at 2000 ok", "send 2 at 3000 ok",
                                             "send 3 at 4000 ok"}));
  EXPECT_EQ(o.stats.packetsSent, 4);
  EXPECT_EQ(o.stats.packetsRecv, 4);
  EXPECT_EQ(t.ElapsedMs(), 4001);
}

TEST(EchoLoopTest, OutOfBufferSpaceIsRetriedAtOnceWithoutShiftingTheSchedule) {
  FakeSocket t;
  t.sendCost = 1ms;
  t.sendResult = [](uint16_t seq, int attempt) { return seq == 0 && attempt < 2 ? ENOBUFS : 0; };
  AnswerEach(t);
  Outcome o = RunWith(t);
  EXPECT_EQ(ErrorOf(o.status), "(none)");
  std::string nobufs = std::to_string(ENOBUFS);
  EXPECT_EQ(t.calls, (std::vector<std::string>{
                         "ttl 64", "send 0 at 1 " + nobufs, "send 0 at 2 " + nobufs,
                         "send 0 at 3 ok", "ttl 64", "send 1 at 1001 ok", "ttl 64",
                         "send 2 at 2001 ok", "ttl 64", "send 3 at 3001 ok"}));
  EXPECT_TRUE(o.logs.empty());
  EXPECT_EQ(o.stats.packetsRecv, 4);
}

TEST(EchoLoopTest, OutOfBufferSpaceIsRetriedOnlyUntilTheLimit) {
  {
    FakeSocket t;
    t.sendCost = 100ms;
    t.sendResult = [](uint16_t, int) { return ENOBUFS; };
    Outcome o = RunWith(t);
    EXPECT_EQ(ErrorOf(o.status), "sendto: no buffer space available");
    EXPECT_EQ(t.ElapsedMs(), 15000);
    EXPECT_EQ(t.calls.size(), 151u);  // the TTL, then 150 attempts
  }
  {
    FakeSocket t;
    t.sendCost = 100ms;
    t.sendResult = [](uint16_t seq, int) { return seq == 2 ? ENOBUFS : 0; };
    Outcome o = RunWith(t);
    EXPECT_EQ(ErrorOf(o.status), "(none)");
    EXPECT_EQ(o.logs, (std::vector<std::string>{"sending packet: sendto: no buffer space available"}));
    EXPECT_EQ(o.stats.packetsSent, 2);
    EXPECT_EQ(t.ElapsedMs(), 15000);
  }
}

TEST(EchoLoopTest, FailedReadEndsTheRunWithItsError) {
  FakeSocket t;
  AnswerEach(t);
  t.readError = ECONNREFUSED;
  t.readErrorAt = t.clock().start + 1500ms;
  Outcome o = RunWith(t);
  EXPECT_EQ(ErrorOf(o.status), "recvfrom: connection refused");
  EXPECT_EQ(t.ElapsedMs(), 1500);
  EXPECT_EQ(o.stats.packetsRecv, 2);
}

TEST(EchoLoopTest, InterruptedWaitIsResumedAndOtherWaitErrorsEndTheRun) {
  {
    FakeSocket t;
    AnswerEach(t);
    t.waitErrors = {EINTR, EINTR};
    Outcome o = RunWith(t);
    EXPECT_EQ(ErrorOf(o.status), "(none)");
    EXPECT_EQ(o.stats.packetsRecv, 4);
    EXPECT_EQ(t.ElapsedMs(), 3001);
  }
  {
    FakeSocket t;
    t.waitErrors = {EINVAL};
    Outcome o = RunWith(t);
    EXPECT_EQ(ErrorOf(o.status), "ppoll: invalid argument");
    EXPECT_EQ(o.stats.packetsSent, 1);
  }
}

}  // namespace
}  // namespace icmp
