// The wait for a host Task through a private PropertyCollector.
#include "base/quote.h"
#include "vmomi/connector.h"
#include "vmomi/reply_readers.h"
#include "vmomi/requests.h"
#include "vmomi/updates.h"
#include "vmomi/vm.h"

namespace vmomi {
namespace {

// The TaskInfoState values that end a Task.
constexpr std::string_view kSuccessState = "success";
constexpr std::string_view kErrorState = "error";

// What the wait holds between replies.
struct WaitState {
  std::string version;
  std::optional<TaskInfoView> last;
  std::optional<base::Error> pending;
};

// Judges one ObjectUpdate's change set; true when the Task has ended.
bool Ended(const std::optional<TaskInfoView>& accepted, const ManagedObjectReference& task, WaitState& w) {
  if (accepted) w.last = accepted;
  if (!w.last) return false;
  w.pending.reset();
  if (w.last->hasError) {
    w.pending = base::Error{w.last->errorMessage, {}};
  } else if (w.last->state == kErrorState) {
    // A task in error always fails the reset, also when the host names no
    // fault; the task's name is quoted, so the text stays one line.
    w.pending = base::Error{"host task " + base::Quote(task.value) + " ended in error without a fault", {}};
  }
  // A state outside the four values is taken as not ended yet.
  return w.last->state == kSuccessState || w.last->state == kErrorState;
}

// CreateFilter and the WaitForUpdatesEx loop on `collector`, up to the end
// of the Task, a failed exchange or a missing `info`.
base::Status Follow(VimClient& c, const ManagedObjectReference& collector,
                    const ManagedObjectReference& task, base::Deadline deadline) {
  IgnoreReader filter;
  if (auto st = c.Request(CreateFilterRequest(collector, task), filter, deadline); !st) return st;
  WaitState w;
  for (;;) {
    UpdateSetReader reader;
    if (auto st = c.Request(WaitForUpdatesExRequest(collector, w.version), reader, deadline); !st) return st;
    if (!reader.updateSet) continue;  // nothing to report: ask again with the same version
    w.version = std::move(reader.updateSet->version);
    for (const FilterUpdate& update : reader.updateSet->filterSet) {
      if (update.missingFault) return base::Fail(*update.missingFault);
      for (const auto& accepted : update.changeSets) {
        if (!Ended(accepted, task, w)) continue;
        if (w.pending) return std::unexpected(std::move(*w.pending));
        return {};
      }
    }
  }
}

}  // namespace

base::Status TaskHandle::AwaitTask(base::Deadline deadline) {
  VimClient& c = *client;
  MoRefReader created;
  if (auto st = c.Request(CreatePropertyCollectorRequest(c.content().propertyCollector), created, deadline); !st)
    return st;
  if (!created.found) return base::Fail("CreatePropertyCollector: no returnval in the reply");

  base::Status result = Follow(c, created.ref, task, deadline);
  // Also when the deadline has passed: the collector is destroyed under a
  // limit of its own, and the outcome does not change the result.
  IgnoreReader destroyed;
  (void)c.Request(DestroyPropertyCollectorRequest(created.ref), destroyed,
                  c.clock().Now() + kUnansweredRequestLimit);
  return result;
}

}  // namespace vmomi
