#include "vmomi/task_progress.h"

#include <string_view>

#include "base/quote.h"

namespace vmomi {
namespace {

// The TaskInfoState values that end a Task.
constexpr std::string_view kSuccessState = "success";
constexpr std::string_view kErrorState = "error";

}  // namespace

bool TaskProgress::Ended(const std::optional<TaskInfoView>& accepted, const ManagedObjectReference& task) {
  if (accepted) last = accepted;
  if (!last) return false;
  pending.reset();
  if (last->hasError) {
    pending = base::Error{.text = last->errorMessage, .fault = last->errorFault, .taskFailed = true};
  } else if (last->state == kErrorState) {
    // A task in error always fails the reset, also when the host names no
    // fault; the task's name is quoted, so the text stays one line.
    pending = base::Error{.text = "host task " + base::Quote(task.value) + " ended in error without a fault",
                          .taskFailed = true};
  }
  // A state outside the four values is taken as not ended yet.
  return last->state == kSuccessState || last->state == kErrorState;
}

}  // namespace vmomi
