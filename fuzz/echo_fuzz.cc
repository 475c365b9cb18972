// One run of the echo client over a fake socket whose messages come from the
// input: the judgement of each message, the counting and the end of the run.
// Whatever arrives, the run ends by its 15 s limit, counts no more replies
// than requests, and keeps its log short.
//
// Input: one byte of settings (bit 0: IPv6; bit 1: once the messages are used
// up, the last one comes again without end; bits 4-5: the request, counted
// from 1, whose first send fails), then messages: a delay after the previous
// one in tens of milliseconds, a length, a byte whose bit 0 puts the probe's
// tracker into the payload, and the message.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "icmp/echo_loop.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr icmp::Tracker kTracker = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0x46, 0xa7,
                                    0x88, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};
constexpr auto kLimit = 15s;
constexpr int kCount = 4;
// What one send, and one read of a flood, cost on the fake clock.
constexpr auto kSendCost = 100us;
constexpr auto kFloodReadCost = 5ms;

class ScriptedSocket final : public icmp::Socket {
 public:
  const base::TimePoint t0 = base::TimePoint{} + 1000s;
  base::TimePoint now = t0;
  std::multimap<base::TimePoint, Bytes> inbox;
  std::optional<Bytes> flood;  // comes again and again once the inbox is empty
  int failingSend = 0;         // 1-based request whose first attempt fails
  int sends = 0;
  int floodReads = 0;

  base::TimePoint Now() override { return now; }
  int64_t WallNs() override { return (now - t0).count(); }
  int SetTtl(int) override { return 0; }
  int Send(std::span<const uint8_t>) override {
    now += kSendCost;
    return ++sends == failingSend ? ENETUNREACH : 0;
  }
  Wake Wait(std::optional<base::TimePoint> until) override {
    FUZZ_CHECK(until.has_value());  // a run with a limit never waits without end
    if (!inbox.empty() && inbox.begin()->first <= *until) {
      now = std::max(now, inbox.begin()->first);
      return {true, 0};
    }
    if (inbox.empty() && flood) return {true, 0};
    now = std::max(now, *until);
    return {false, 0};
  }
  ssize_t Read(std::span<uint8_t> buffer) override {
    const Bytes* m = nullptr;
    bool fromInbox = !inbox.empty() && inbox.begin()->first <= now;
    if (fromInbox) {
      m = &inbox.begin()->second;
    } else if (inbox.empty() && flood) {
      FUZZ_CHECK(++floodReads < 1000000);  // the loop looks at the clock while it reads
      now += kFloodReadCost;
      m = &*flood;
    } else {
      return -EAGAIN;
    }
    size_t n = std::min(m->size(), buffer.size());
    if (n > 0) std::memcpy(buffer.data(), m->data(), n);
    if (fromInbox) inbox.erase(inbox.begin());
    return static_cast<ssize_t>(n);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t settings = data[0];
  ScriptedSocket socket;
  socket.failingSend = (settings >> 4) & 3;
  base::TimePoint at = socket.t0;
  Bytes last;
  for (size_t i = 1; i + 3 <= size;) {
    at += data[i] * 10ms;
    size_t len = std::min<size_t>(data[i + 1], size - i - 3);
    bool tracked = data[i + 2] & 1;
    Bytes m(data + i + 3, data + i + 3 + len);
    i += 3 + len;
    if (tracked && m.size() >= icmp::kRequestSize)
      std::copy(kTracker.begin(), kTracker.end(), m.begin() + icmp::kHeaderSize + icmp::kSendTimeSize);
    // The judgement alone, for both families: a reply is an echo reply of
    // the family with the whole payload.
    for (icmp::Family f : {icmp::Family::kV4, icmp::Family::kV6}) {
      icmp::Verdict v = icmp::JudgeMessage(m, f, kTracker);
      if (v.kind == icmp::Verdict::kReply) {
        FUZZ_CHECK(m.size() >= icmp::kRequestSize);
        FUZZ_CHECK(m[0] == (f == icmp::Family::kV4 ? icmp::kEchoReplyV4 : icmp::kEchoReplyV6));
      }
      FUZZ_CHECK((v.kind == icmp::Verdict::kError) == !v.error.empty());
    }
    socket.inbox.emplace(at, m);
    last = std::move(m);
  }
  if ((settings & 2) && !last.empty()) socket.flood = last;

  icmp::LoopSettings s;
  s.family = settings & 1 ? icmp::Family::kV6 : icmp::Family::kV4;
  s.id = 0x1234;
  s.tracker = kTracker;
  s.count = kCount;
  s.timeout = kLimit;
  s.interval = 1s;
  s.ttl = 64;
  int packetLines = 0, sendLines = 0;
  icmp::LogSink log = [&](std::string_view line) {
    if (line.rfind("processing received packet: ", 0) == 0) ++packetLines;
    if (line.rfind("sending packet: ", 0) == 0) ++sendLines;
  };
  icmp::EchoStats stats;
  base::Status st = icmp::RunLoop(s, socket, log, stats);

  const auto elapsed = socket.now - socket.t0;
  FUZZ_CHECK(elapsed <= kLimit + kFloodReadCost);
  FUZZ_CHECK(stats.packetsSent <= kCount);
  FUZZ_CHECK(stats.packetsRecv <= stats.packetsSent);
  FUZZ_CHECK(packetLines <= 11);
  FUZZ_CHECK(sendLines <= kCount - 1);
  if (!st) {
    FUZZ_CHECK(socket.failingSend == 1 && stats.packetsSent == 0);
    return 0;
  }
  // A run without its four replies lasts its whole limit.
  if (stats.packetsRecv < kCount) FUZZ_CHECK(elapsed >= kLimit);
  return 0;
}
