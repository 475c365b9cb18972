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
#include "icmp/testing/fake_socket.h"

namespace {

using namespace std::chrono_literals;
using Bytes = icmp::fake::Bytes;

constexpr icmp::Tracker kTracker = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0x46, 0xa7,
                                    0x88, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};
constexpr auto kLimit = 15s;
constexpr int kCount = 4;
// What one send, and one read of a flood, cost on the fake clock.
constexpr auto kSendCost = 100us;
constexpr auto kFloodReadCost = 5ms;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t settings = data[0];
  // The request, counted from 1, whose first send fails; 0: none.
  const int failingSend = (settings >> 4) & 3;
  icmp::fake::FakeSocket socket;
  socket.sendCost = kSendCost;
  socket.floodCost = kFloodReadCost;
  socket.waitsHaveLimit = true;  // a run with a limit never waits without end
  socket.sendResult = [failingSend](uint16_t seq, int attempt) {
    return seq + 1 == failingSend && attempt == 0 ? ENETUNREACH : 0;
  };
  const base::TimePoint t0 = socket.clock().now;
  base::TimePoint at = t0;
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
    socket.DeliverAt(at, m);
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
  base::Status st = icmp::RunLoop(s, socket, socket.clock(), log, stats);

  const auto elapsed = socket.clock().now - t0;
  FUZZ_CHECK(elapsed <= kLimit + kFloodReadCost);
  FUZZ_CHECK(stats.packetsSent <= kCount);
  FUZZ_CHECK(stats.packetsRecv <= stats.packetsSent);
  FUZZ_CHECK(packetLines <= 11);
  FUZZ_CHECK(sendLines <= kCount - 1);
  if (!st) {
    FUZZ_CHECK(failingSend == 1 && stats.packetsSent == 0);
    return 0;
  }
  // A run without its four replies lasts its whole limit.
  if (stats.packetsRecv < kCount) FUZZ_CHECK(elapsed >= kLimit);
  return 0;
}
