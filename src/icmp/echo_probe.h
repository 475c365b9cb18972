// The ICMP echo client: one run of echo requests to one address over an
// unprivileged datagram ICMP socket (IPv4 or IPv6).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "icmp/log_line.h"

namespace icmp {

struct EchoStats {
  int packetsSent = 0;
  int packetsRecv = 0;           // replies to sequence numbers not answered before
  int packetsRecvDuplicates = 0; // further replies to an answered sequence number
};

class EchoProbe {
 public:
  // Resolves `addr` (an IPv4 or IPv6 literal, or a host name through the
  // system resolver, first IPv4 address preferred) and draws the identifier
  // and tracker. Fails with "addr cannot be empty" or the resolver's error.
  static base::Result<std::unique_ptr<EchoProbe>> Create(const std::string& addr);
  // Like Create, but a host name is looked up only in RunParallel, beside
  // the other runs; a literal is taken at once, without any lookup. Fails
  // with "addr cannot be empty".
  static base::Result<std::unique_ptr<EchoProbe>> Prepare(const std::string& addr);

  // Replies that end the run, and the number of requests after which sending
  // stops; 0 means no limit.
  void SetCount(int count);
  // Time limit of the run; zero means none.
  void SetTimeout(std::chrono::milliseconds timeout);

  // Runs once: blocks until `count` replies arrived or the time limit passed
  // (no error), or the socket, the first request or a read failed (the error,
  // such as "socket: permission denied"). The run's log lines go to `log`.
  base::Status Run(const LogSink& log);

  const EchoStats& Stats() const;
  // Whether the address is known: false for a host name that Prepare left
  // to RunParallel, until it has been looked up.
  bool AddressKnown() const;

  // Hears, for probe i of a parallel run, that its address is known (no
  // error: its run starts now) or that its lookup failed ("lookup <addr>:
  // ..."; the probe then has no run). Called on the calling thread.
  using KnownSink = std::function<void(size_t i, const base::Status& lookup)>;

  // Runs each probe once, all at the same time in one event loop, each on
  // its own socket and by the rules of Run. The probes of known addresses
  // start at once, in order; the names of the others are looked up at the
  // same time (kLookupsAtOnce at most), each within the resolver's own limits
  // and never longer than the probe's time limit (then "lookup <addr>:
  // temporary failure in name resolution"), and each run starts as soon as
  // its address is known. `known` hears each probe's address or lookup
  // failure. Returns each run's result, in order, a failed lookup's error for
  // a probe without a run; a probe that gets no socket (the open-file limit
  // reached: "socket: too many open files") fails alone and the others run.
  // Their log lines go to `log`.
  static std::vector<base::Status> RunParallel(std::span<EchoProbe* const> probes, const LogSink& log,
                                               const KnownSink& known = {});

  ~EchoProbe();
  EchoProbe(const EchoProbe&) = delete;
  EchoProbe& operator=(const EchoProbe&) = delete;

  struct State;  // resolved address, identifier, tracker, settings, counters

 private:
  explicit EchoProbe(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace icmp
