// The wait for many host Tasks together: one private PropertyCollector with a
// filter per Task and one WaitForUpdatesEx loop, each Task with its own
// deadline and its own outcome.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "vmomi/task_progress.h"
#include "vmomi/types.h"
#include "vmomi/vm.h"

namespace vmomi {

// How the wait on one Task of a group ended.
struct TaskEnd {
  size_t id = 0;        // the number that Add gave the Task
  base::Status result;  // as TaskHandle::AwaitTask would give it
  std::string value{};  // after a success, the Task's `result` as text (a screenshot's path)
};

// Tasks followed together over the one client. Each Task's result is the one
// TaskHandle::AwaitTask gives: no error when it succeeded, else its
// localizedMessage, the fault type of a missing `info`, its deadline's error
// or a failed exchange's error. A failed WaitForUpdatesEx (other than by a
// deadline) ends every Task still followed with its error; the collector is
// then destroyed and the next Add makes a new one.
class TaskGroup {
 public:
  explicit TaskGroup(VimClient& c) : c_(c) {}
  ~TaskGroup() { Close(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Follows `task` until it ends or `deadline` passes: makes the collector if
  // there is none (CreatePropertyCollector) and adds the Task's filter
  // (CreateFilter), both bounded by `deadline`. Returns the Task's number,
  // 0, 1, ... in the order of the calls; a failure of either request is that
  // Task's end, handed out by the next Next.
  size_t Add(const TaskHandle& task, base::Deadline deadline);

  // Tasks added whose end Next has not handed out yet.
  size_t Pending() const { return followed_.size() + ended_.size(); }

  // Blocks until one or more Tasks have ended and returns their ends, in the
  // order in which they were seen, none when no Task is pending. A request
  // is bounded by the earliest deadline of the Tasks still followed.
  std::vector<TaskEnd> Next();

  // DestroyPropertyCollector under its own limit, if there is a collector;
  // the outcome is dropped. Tasks still followed are no longer.
  void Close();

 private:
  struct Followed {
    size_t id;
    ManagedObjectReference task;
    base::Deadline deadline;
    TaskProgress progress;
  };

  // Ends the followed Task at `index` with `result` (and its `value`).
  void End(size_t index, base::Status result, std::string value = {});
  // Judges one reply's UpdateSet.
  void Judge(const UpdateSet& updates);
  // Ends every followed Task whose deadline has passed with `error`, or
  // every one when the failure was not the deadline; true in the second case.
  bool Failed(const base::Error& error, base::Deadline earliest);

  VimClient& c_;
  std::optional<ManagedObjectReference> collector_;
  std::string version_;  // of the last UpdateSet of this collector
  size_t nextId_ = 0;
  std::vector<Followed> followed_;
  std::vector<TaskEnd> ended_;
};

}  // namespace vmomi
