// One run of the echo client as a single event loop on the calling thread:
// it sends the requests on the run's clock, reads and counts the replies, and
// ends on the reply count, the time limit or a failure. Everything it needs
// from the system goes through Transport, so the timing and counting rules
// are tested with a fake one.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "icmp/echo_probe.h"
#include "icmp/packet.h"

namespace icmp {

// The system side of a run: clocks, the socket, and the wait for it.
class Transport {
 public:
  virtual ~Transport() = default;
  // The monotonic clock that times the run.
  virtual base::TimePoint Now() = 0;
  // Wall-clock nanoseconds since 1970-01-01 UTC, for the send time.
  virtual int64_t WallNs() = 0;
  // Sets the TTL (hop limit for IPv6) of the next requests; 0 or an errno.
  virtual int SetTtl(int ttl) = 0;
  // Sends one message to the target; 0 or an errno.
  virtual int Send(std::span<const uint8_t> message) = 0;
  struct Wake {
    bool readable = false;  // a message (or a socket error) can be read
    int err = 0;            // errno of the wait itself; EINTR is harmless
  };
  // Waits until the socket can be read or `until` passes (never, if unset).
  // May return a little early with nothing to read; the loop waits again.
  virtual Wake Wait(std::optional<base::TimePoint> until) = 0;
  // Reads one message without blocking: its length, or minus an errno
  // (-EAGAIN when nothing is left).
  virtual ssize_t Read(std::span<uint8_t> buffer) = 0;
};

struct LoopSettings {
  Family family = Family::kV4;
  uint16_t id = 0;
  Tracker tracker{};
  int count = 0;                        // replies that end the run, requests sent; 0: no limit
  base::Duration timeout{};             // time limit from the first request; zero: none
  base::Duration interval{};            // between requests
  int ttl = 0;                          // set before each request
};

// Receives the text of each log line ("sending packet: ...").
using LogSink = std::function<void(std::string_view)>;

// Runs until `count` replies are counted or the time limit passes (no error),
// or the first request or a read fails (that error: "sendto: ...",
// "recvfrom: ..."). Counters go into `stats` as they change. The first ten
// unprocessable messages of a run are logged each; the rest only by their
// number, in one line at the end of the run.
base::Status RunLoop(const LoopSettings& settings, Transport& transport, const LogSink& log,
                     EchoStats& stats);

}  // namespace icmp
