// The fake ICMP socket of the echo client's tests and fuzz target: it runs on
// a fake clock, which moves only when the run waits (to the next message, or
// to the end of the wait), sends (by `sendCost`) or reads a flood. Header-only.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/output.h"
#include "base/testing/fake_clock.h"
#include "icmp/echo_loop.h"
#include "icmp/packet.h"

namespace icmp::fake {

using Bytes = std::vector<uint8_t>;

// The sequence number of an echo message.
inline uint16_t SeqOf(std::span<const uint8_t> m) { return static_cast<uint16_t>(m[6] << 8 | m[7]); }

// The reply a well-behaved IPv4 peer gives to `request`, with sequence number `seq`.
inline Bytes ReplyTo(std::span<const uint8_t> request, uint16_t seq) {
  Bytes m(request.begin(), request.end());
  m[0] = kEchoReplyV4;
  m[6] = static_cast<uint8_t>(seq >> 8);
  m[7] = static_cast<uint8_t>(seq);
  return m;
}
inline Bytes ReplyTo(std::span<const uint8_t> request) { return ReplyTo(request, SeqOf(request)); }

// Messages are scheduled by `onSent` (or Deliver) and read once their time
// has come. A run that misuses the socket (waits for ever, waits alone as a
// member of a group, reads a flood without looking at the clock) is reported
// to `fault`, which aborts unless the test sets its own.
class FakeSocket final : public Socket {
 public:
  // On its own clock, or on `shared` (the clock of a group's sockets).
  explicit FakeSocket(base::fake::FakeClock* shared = nullptr)
      : own_(shared ? nullptr : std::make_unique<base::fake::FakeClock>()), clock_(shared ? *shared : *own_) {}

  base::Duration sendCost{};
  // errno of each send attempt, by sequence number and attempt (0 = first).
  std::function<int(uint16_t seq, int attempt)> sendResult = [](uint16_t, int) { return 0; };
  // Called after each successful send with the message sent.
  std::function<void(const Bytes&)> onSent = [](const Bytes&) {};
  std::deque<int> waitErrors;  // errnos returned by the next waits
  int readError = 0;           // returned by reads from `readErrorAt` on
  base::TimePoint readErrorAt = base::TimePoint::max();
  // When set, once the scheduled messages are read every read gives this
  // message and takes `floodCost`.
  std::optional<Bytes> flood;
  base::Duration floodCost = std::chrono::milliseconds(1);
  int floodReads = 0;
  bool waitsAlone = true;       // false: a member of a group, which only the group's wait may wait on
  bool waitsHaveLimit = false;  // true: every wait must have an end, due or not
  std::function<void(const char* what)> fault = [](const char* what) {
    std::fprintf(stderr, "fake socket: %s\n", what);
    std::abort();
  };

  // What the run asked for: "ttl 64", "send 0 at 1000 ok", "send 1 at 2000 101".
  std::vector<std::string> calls;
  std::vector<long long> waitsUntil;  // ms after the clock's start; -1 for an unlimited wait
  std::vector<Bytes> sent;
  std::vector<long long> sentAtMs;

  base::fake::FakeClock& clock() { return clock_; }
  long long Ms(base::TimePoint t) const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t - clock_.start).count();
  }
  long long ElapsedMs() const { return Ms(clock_.now); }
  void Deliver(base::Duration after, Bytes message) { DeliverAt(clock_.now + after, std::move(message)); }
  void DeliverAt(base::TimePoint at, Bytes message) { inbox_.emplace(at, std::move(message)); }
  // When the next read has something to give: a message, the read error or the flood.
  base::TimePoint NextDue() const {
    base::TimePoint next = std::min(readErrorAt, inbox_.empty() ? base::TimePoint::max() : inbox_.begin()->first);
    return inbox_.empty() && flood ? clock_.now : next;
  }

  int SetTtl(int ttl) override {
    calls.push_back("ttl " + std::to_string(ttl));
    return 0;
  }
  int Send(std::span<const uint8_t> message) override {
    clock_.now += sendCost;
    uint16_t seq = SeqOf(message);
    int err = sendResult(seq, attempts_[seq]++);
    calls.push_back(base::Sprintf("send %d at %lld %s", seq, ElapsedMs(), err == 0 ? "ok" : std::to_string(err).c_str()));
    if (err == 0) {
      sent.emplace_back(message.begin(), message.end());
      sentAtMs.push_back(ElapsedMs());
      onSent(sent.back());
    }
    return err;
  }
  Wake Wait(std::optional<base::TimePoint> until) override {
    waitsUntil.push_back(until ? Ms(*until) : -1);
    if (!waitsAlone) return Fault("a member of a group waits on its own");
    if (waitsHaveLimit && !until) return Fault("a run with a limit waits without end");
    if (!waitErrors.empty()) {
      int err = waitErrors.front();
      waitErrors.pop_front();
      return {false, err};
    }
    base::TimePoint next = NextDue();
    if (next != base::TimePoint::max() && (!until || next <= *until)) {
      clock_.now = std::max(clock_.now, next);
      return {true, 0};
    }
    if (!until) return Fault("the run waits for ever");
    clock_.now = std::max(clock_.now, *until);
    return {false, 0};
  }
  ssize_t Read(std::span<uint8_t> buffer) override {
    if (clock_.now >= readErrorAt) return -readError;
    const Bytes* m = nullptr;
    bool fromInbox = !inbox_.empty() && inbox_.begin()->first <= clock_.now;
    if (fromInbox) {
      m = &inbox_.begin()->second;
    } else if (inbox_.empty() && flood) {
      // A run that never looks at the clock would read for ever.
      if (++floodReads > 1000000) {
        Fault("the run reads past its limit");
        return -EAGAIN;
      }
      clock_.now += floodCost;
      m = &*flood;
    } else {
      return -EAGAIN;
    }
    size_t n = std::min(m->size(), buffer.size());
    if (n > 0) std::memcpy(buffer.data(), m->data(), n);
    if (fromInbox) inbox_.erase(inbox_.begin());
    return static_cast<ssize_t>(n);
  }

 private:
  Wake Fault(const char* what) {
    fault(what);
    return {false, EDEADLK};
  }

  std::unique_ptr<base::fake::FakeClock> own_;
  base::fake::FakeClock& clock_;
  std::multimap<base::TimePoint, Bytes> inbox_;
  std::map<uint16_t, int> attempts_;
};

}  // namespace icmp::fake
