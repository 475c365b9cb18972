// The wait for a host Task through a private PropertyCollector.
#include "vmomi/connector.h"
#include "vmomi/reply_readers.h"
#include "vmomi/requests.h"
#include "vmomi/task_progress.h"
#include "vmomi/updates.h"
#include "vmomi/vm.h"

namespace vmomi {
namespace {

// What the wait holds between replies.
struct WaitState {
  std::string version;
  TaskProgress progress;
};

// CreateFilter and the WaitForUpdatesEx loop on `collector`, up to the end
// of the Task, a failed exchange or a missing `info`. Gives the ended Task's
// `result` text.
base::Result<std::string> Follow(VimClient& c, const ManagedObjectReference& collector,
                                 const ManagedObjectReference& task, base::Deadline deadline) {
  IgnoreReader filter;
  if (auto st = c.Request(CreateFilterRequest(collector, task), filter, deadline); !st)
    return std::unexpected(std::move(st.error()));
  WaitState w;
  for (;;) {
    UpdateSetReader reader;
    if (auto st = c.Request(WaitForUpdatesExRequest(collector, w.version), reader, deadline); !st)
      return std::unexpected(std::move(st.error()));
    if (!reader.updateSet) continue;  // nothing to report: ask again with the same version
    w.version = std::move(reader.updateSet->version);
    for (const FilterUpdate& update : reader.updateSet->filterSet) {
      if (update.missingFault) return base::Fail(*update.missingFault);
      for (const auto& accepted : update.changeSets) {
        if (!w.progress.Ended(accepted, task)) continue;
        if (w.progress.pending) return std::unexpected(std::move(*w.progress.pending));
        return std::move(w.progress.last->result);
      }
    }
  }
}

}  // namespace

base::Status TaskHandle::AwaitTask(base::Deadline deadline) {
  auto result = AwaitResult(deadline);
  if (!result) return std::unexpected(std::move(result.error()));
  return {};
}

base::Result<std::string> TaskHandle::AwaitResult(base::Deadline deadline) {
  VimClient& c = *client;
  MoRefReader created;
  if (auto st = c.Request(CreatePropertyCollectorRequest(c.content().propertyCollector), created, deadline); !st)
    return std::unexpected(std::move(st.error()));
  if (!created.found) return base::Fail("CreatePropertyCollector: no returnval in the reply");

  base::Result<std::string> result = Follow(c, created.ref, task, deadline);
  // Also when the deadline has passed: the collector is destroyed under a
  // limit of its own, and the outcome does not change the result.
  IgnoreReader destroyed;
  (void)c.Request(DestroyPropertyCollectorRequest(created.ref), destroyed,
                  c.clock().Now() + kResetTimeLimit);
  return result;
}

}  // namespace vmomi
