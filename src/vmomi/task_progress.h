// The judgement of one host Task's reported TaskInfo values, shared by the
// wait on one Task and the wait on many.
#pragma once

#include <optional>

#include "base/error.h"
#include "vmomi/types.h"
#include "vmomi/updates.h"

namespace vmomi {

// What a wait holds about one Task between replies.
struct TaskProgress {
  std::optional<TaskInfoView> last;    // the TaskInfo most recently accepted
  std::optional<base::Error> pending;  // the error that the last TaskInfo gives

  // Judges one ObjectUpdate's change set about `task`, whose accepted `info`
  // (none without one) becomes the last TaskInfo; true when the Task has
  // ended, its error then in `pending` (none: it succeeded).
  bool Ended(const std::optional<TaskInfoView>& accepted, const ManagedObjectReference& task);
};

}  // namespace vmomi
