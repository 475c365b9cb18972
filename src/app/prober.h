// The ICMP echo client as the watch loop uses it: one probe per machine and
// cycle, created for an address, set, run once and read; and the real prober
// over icmp::EchoProbe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/output.h"

namespace app {

// One run of echo requests to one resolved address.
class Probe {
 public:
  virtual ~Probe() = default;
  // Replies that end the run, and requests after which sending stops.
  virtual void SetCount(int count) = 0;
  // Time limit of the run.
  virtual void SetTimeout(std::chrono::milliseconds timeout) = 0;
  // Blocks until the run ends. Returns the error of the socket, the first
  // request or a read; a run that merely got no reply is no error.
  virtual base::Status Run() = 0;
  // Replies counted by the run (duplicates excluded), 0 or more.
  virtual int RepliesReceived() const = 0;
  // Whether the address is known already: false for a host name that a
  // parallel run has yet to look up (Prober::Prepare).
  virtual bool AddressKnown() const { return true; }
};

// Makes probes. The real one is EchoProber, below; tests use a scripted one.
class Prober {
 public:
  virtual ~Prober() = default;
  // Resolves `addr` into a new probe. Fails with "addr cannot be empty" or the
  // resolver's error.
  virtual base::Result<std::unique_ptr<Probe>> Create(const std::string& addr) = 0;
  // A probe for a parallel run: like Create, but a host name is looked up
  // only in RunParallel, beside the other probes. Fails with "addr cannot be
  // empty" (or as Create, for a prober that looks up here).
  virtual base::Result<std::unique_ptr<Probe>> Prepare(const std::string& addr) { return Create(addr); }
  // Hears, on the calling thread, that the address of probes[i] is known (no
  // error) or that its lookup failed (the resolver's error): once for each
  // probe, before its run starts.
  using knownSink = std::function<void(size_t i, const base::Status& lookup)>;
  // Runs each of `probes` (made by this prober) once, all at the same time,
  // each by the rules of Probe::Run; a run starts as soon as its address is
  // known. Returns each run's result, in order; a failed lookup's error for
  // a probe without a run.
  virtual std::vector<base::Status> RunParallel(std::span<Probe* const> probes, const knownSink& known) = 0;
};

// The real prober: creates icmp::EchoProbe runs; errors are the echo
// client's, unchanged. The runs' log lines go to the Err of `out`, which must
// outlive the prober and its probes.
class EchoProber final : public Prober {
 public:
  explicit EchoProber(base::Output& out);
  base::Result<std::unique_ptr<Probe>> Create(const std::string& addr) override;
  // A literal costs no lookup; a name is looked up in RunParallel.
  base::Result<std::unique_ptr<Probe>> Prepare(const std::string& addr) override;
  // One event loop over the probes' sockets and their lookups
  // (icmp::EchoProbe::RunParallel).
  std::vector<base::Status> RunParallel(std::span<Probe* const> probes, const knownSink& known) override;

 private:
  std::function<void(std::string_view)> log_;
};

}  // namespace app
