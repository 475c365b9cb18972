#include "icmp/echo_group.h"

#include <algorithm>
#include <cerrno>
#include <deque>

namespace icmp {

std::vector<base::Status> RunParallel(std::span<const GroupMember> members, GroupWaiter& waiter,
                                      base::Clock& clock, const LogSink& log, GroupJoiner* joiner) {
  // One read buffer serves every run: a message is handled before the next
  // read, so the runs never need it at the same time.
  std::vector<uint8_t> buffer(kReadBufferSize);
  // A run keeps a reference to its member's settings: a deque keeps them in
  // place while members join.
  std::deque<GroupMember> all(members.begin(), members.end());
  std::vector<EchoRun> runs;
  runs.reserve(members.size());
  std::vector<GroupMember> joining;
  auto startFrom = [&](size_t first) {
    for (size_t i = first; i < all.size(); ++i) {
      runs.emplace_back(all[i].settings, *all[i].socket, clock, log, *all[i].stats, buffer);
      runs.back().Start();
    }
  };
  startFrom(0);

  std::vector<size_t> going;
  std::vector<char> readable(all.size(), 0);
  for (;;) {
    if (joiner != nullptr) {
      joining.clear();
      joiner->Take(joining);
      size_t first = all.size();
      all.insert(all.end(), joining.begin(), joining.end());
      startFrom(first);
      readable.resize(all.size(), 0);
    }
    going.clear();
    std::optional<base::TimePoint> until;
    for (size_t i = 0; i < runs.size(); ++i) {
      if (runs[i].Ended()) continue;
      going.push_back(i);
      if (auto at = runs[i].WakeAt()) until = until ? std::min(*until, *at) : *at;
    }
    bool more = joiner != nullptr && joiner->Waiting();
    if (going.empty() && !more) break;
    if (more)
      if (auto at = joiner->WakeAt()) until = until ? std::min(*until, *at) : *at;
    int err = waiter.Wait(going, until, readable);
    if (err != 0 && err != EINTR) {
      for (size_t i : going) runs[i].Fail(base::SystemError("ppoll", err));
      break;
    }
    for (size_t i : going) {
      if (err == 0 && readable[i])
        runs[i].Readable();
      else
        runs[i].Tick();
    }
  }

  std::vector<base::Status> results;
  results.reserve(runs.size());
  for (EchoRun& run : runs) results.push_back(run.Finish());
  return results;
}

}  // namespace icmp
