// Many runs of the echo client at the same time, in one event loop on the
// calling thread: one wait covers the sockets of all runs still going, and
// each run keeps its own socket, clock, schedule, counters and result.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "icmp/echo_loop.h"

namespace icmp {

// The wait of a group: the system side that one Socket cannot give.
class GroupWaiter {
 public:
  virtual ~GroupWaiter() = default;
  // Waits until the socket of one of the runs numbered in `members` can be
  // read, or `until` passes (never, if unset); sets readable[i] for each such
  // run i and clears it for the others of `members`. May return a little
  // early with nothing to read. Returns 0 or the errno of the wait.
  virtual int Wait(std::span<const size_t> members, std::optional<base::TimePoint> until,
                   std::vector<char>& readable) = 0;
};

// One run of a group: its settings, its socket, its counters.
struct GroupMember {
  LoopSettings settings;
  Socket* socket = nullptr;    // owned by the caller
  EchoStats* stats = nullptr;  // owned by the caller
};

// Members that join a group while it runs, such as the runs whose address
// is being looked up. The waiter wakes the group when one may be ready.
class GroupJoiner {
 public:
  virtual ~GroupJoiner() = default;
  // Appends the members that join now, after every wait of the group. Their
  // numbers follow those of the members before them.
  virtual void Take(std::vector<GroupMember>& joining) = 0;
  // Whether members may still join; the group ends only once none may.
  virtual bool Waiting() const = 0;
  // When Take must be called even without a wake-up; none when only a
  // wake-up can bring a member.
  virtual std::optional<base::TimePoint> WakeAt() const = 0;
};

// Starts the runs in order and drives them together until every one has
// ended and `joiner` (when given) brings no more; a member that joins starts
// at once. Each ends by the rules of RunLoop. A failed wait ends the runs
// still going with "ppoll: ...". Returns the result of each run, in the
// order of the members, the joined ones after the first.
std::vector<base::Status> RunParallel(std::span<const GroupMember> members, GroupWaiter& waiter,
                                      base::Clock& clock, const LogSink& log, GroupJoiner* joiner = nullptr);

}  // namespace icmp
