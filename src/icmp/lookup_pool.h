// Host-name lookups run beside an event loop: each on a worker thread, many
// at the same time, their ends announced on a descriptor the loop waits on.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "icmp/target.h"

namespace icmp {

// Lookups running at the same time, at most. Past it a lookup waits for a
// free worker; it bounds the threads and the bursts of queries that one
// cycle sends to the name servers.
inline constexpr size_t kLookupsAtOnce = 64;

// The blocking lookup a worker runs: Resolve, or a test's stand-in.
using ResolveFn = std::function<base::Result<Target>(const std::string&)>;

class LookupPool {
 public:
  // A pool whose workers run `resolve`. Fails with "eventfd: ..." when the
  // descriptor cannot be made.
  static base::Result<std::unique_ptr<LookupPool>> Open(ResolveFn resolve = Resolve);
  // Lookups still running are abandoned: their workers end on their own,
  // later, and their results are dropped.
  ~LookupPool();
  LookupPool(const LookupPool&) = delete;
  LookupPool& operator=(const LookupPool&) = delete;

  // Starts looking `addr` up; its end comes from Ended under `key`. A worker
  // that cannot be started ends the lookup with "thread: ...".
  void Start(size_t key, std::string addr);
  // Readable once a lookup has ended that Ended has not handed out yet.
  int fd() const;
  // The lookups that have ended since the last call, in the order they ended.
  std::vector<std::pair<size_t, base::Result<Target>>> Ended();

  struct Shared;

 private:
  explicit LookupPool(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace icmp
