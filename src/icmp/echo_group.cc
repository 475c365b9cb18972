#include "icmp/echo_group.h"

#include <algorithm>
#include <cerrno>

namespace icmp {

std::vector<base::Status> RunParallel(std::span<const GroupMember> members, GroupWaiter& waiter,
                                      base::Clock& clock, const LogSink& log) {
  // One read buffer serves every run: a message is handled before the next
  // read, so the runs never need it at the same time.
  std::vector<uint8_t> buffer(kReadBufferSize);
  std::vector<EchoRun> runs;
  runs.reserve(members.size());
  for (const GroupMember& m : members) {
    runs.emplace_back(m.settings, *m.socket, clock, log, *m.stats, buffer);
    runs.back().Start();
  }

  std::vector<size_t> going;
  std::vector<char> readable(members.size(), 0);
  for (;;) {
    going.clear();
    std::optional<base::TimePoint> until;
    for (size_t i = 0; i < runs.size(); ++i) {
      if (runs[i].Ended()) continue;
      going.push_back(i);
      if (auto at = runs[i].WakeAt()) until = until ? std::min(*until, *at) : *at;
    }
    if (going.empty()) break;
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
