// One run of the echo client as a single event loop on the calling thread:
// it sends the requests on the run's clock, reads and counts the replies, and
// ends on the reply count, the time limit or a failure. Everything it needs
// from the system goes through Socket and base::Clock, so the timing and
// counting rules are tested with fakes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "icmp/echo_probe.h"
#include "icmp/log_line.h"
#include "icmp/packet.h"

namespace icmp {

// The socket of a run and the wait for it.
class Socket {
 public:
  virtual ~Socket() = default;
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

// Room for any ICMP message the socket can hand over.
inline constexpr size_t kReadBufferSize = 65536;

struct LoopSettings {
  Family family = Family::kV4;
  uint16_t id = 0;
  Tracker tracker{};
  int count = 0;                        // replies that end the run, requests sent; 0: no limit
  base::Duration timeout{};             // time limit from the first request; zero: none
  base::Duration interval{};            // between requests
  int ttl = 0;                          // set before each request
};

// One run as a state machine that a loop drives: the loop waits on the run's
// socket until WakeAt and then calls Readable or Tick. RunLoop drives one run
// on its own; RunParallel (echo_group.h) drives many in one loop.
class EchoRun {
 public:
  // `clock` times the run and gives each request its send time; `buffer`
  // receives each message read (a group of runs may share one).
  EchoRun(const LoopSettings& settings, Socket& socket, base::Clock& clock, const LogSink& log,
          EchoStats& stats, std::span<uint8_t> buffer);
  ~EchoRun();
  EchoRun(EchoRun&&) noexcept;
  EchoRun(const EchoRun&) = delete;
  EchoRun& operator=(const EchoRun&) = delete;

  // Starts the run's clock and sends the first request.
  void Start();
  // Does what has fallen due: the next request, or the end at the time limit.
  void Tick();
  // Handles the messages waiting on the socket, then what has fallen due.
  void Readable();
  // Ends the run with the error of a failed wait.
  void Fail(base::Error error);
  bool Ended() const;
  // When the run wants the loop back without a message: its next request or
  // its time limit; none when only a message can move it on.
  std::optional<base::TimePoint> WakeAt() const;
  // The run's result once Ended: no error, or the first request's, a read's
  // or the wait's. Writes the line of messages left out of the log. Call once.
  base::Status Finish();

  class State;

 private:
  std::unique_ptr<State> state_;
};

// Runs until `count` replies are counted or the time limit passes (no error),
// or the first request or a read fails (that error: "sendto: ...",
// "recvfrom: ..."). Counters go into `stats` as they change. The first ten
// unprocessable messages of a run are logged each; the rest only by their
// number, in one line at the end of the run.
base::Status RunLoop(const LoopSettings& settings, Socket& socket, base::Clock& clock, const LogSink& log,
                     EchoStats& stats);

}  // namespace icmp
