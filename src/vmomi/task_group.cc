/*
 * Follows host Tasks together by turning the replies of one update loop into a queue of ends. Add
 * puts a Task in followed_, or straight in ended_ when one of its requests fails. Next asks for
 * updates until ended_ holds something, with Judge moving Tasks over after a reply and Failed
 * after an error. The version sent with each wait belongs to the current collector, so the two are
 * replaced together.
 */
#include "vmomi/task_group.h"

#include <algorithm>
#include <utility>

#include "soap/exchange_text.h"
#include "vmomi/connector.h"
#include "vmomi/reply_readers.h"
#include "vmomi/requests.h"
#include "vmomi/updates.h"

namespace vmomi {

size_t TaskGroup::Add(const TaskHandle& task, base::Deadline deadline) {
  size_t id = nextId_++;
  if (!collector_) {
    MoRefReader created;
    auto st = c_.Request(CreatePropertyCollectorRequest(c_.content().propertyCollector), created, deadline);
    if (st && !created.found) st = base::Fail("CreatePropertyCollector: no returnval in the reply");
    if (!st) {
      ended_.push_back(TaskEnd{.id = id, .result = std::move(st)});
      return id;
    }
    collector_ = std::move(created.ref);
    // The new collector starts without a version; one kept from its predecessor would go out with
    // its first wait.
    version_.clear();
  }
  IgnoreReader filter;
  // A refused filter ends this Task alone: the collector stays, as it may hold the filters of
  // others.
  if (auto st = c_.Request(CreateFilterRequest(*collector_, task.task), filter, deadline); !st) {
    ended_.push_back(TaskEnd{.id = id, .result = std::move(st)});
    return id;
  }
  followed_.push_back(Followed{id, task.task, deadline, {}});
  return id;
}

std::vector<TaskEnd> TaskGroup::Next() {
  while (ended_.empty() && !followed_.empty()) {
    base::Deadline earliest = followed_.front().deadline;
    for (const Followed& f : followed_) earliest = std::min(earliest, f.deadline);
    UpdateSetReader reader;
    if (auto st = c_.Request(WaitForUpdatesExRequest(*collector_, version_), reader, earliest); !st) {
      // Either way ended_ is no longer empty, so the loop stops: a passed deadline ends at least
      // the Task that set `earliest`.
      if (Failed(st.error(), earliest)) Close();
      continue;
    }
    // A reply without an UpdateSet: ask again with the same version.
    if (!reader.updateSet) continue;
    version_ = std::move(reader.updateSet->version);
    Judge(*reader.updateSet);
  }
  return std::exchange(ended_, {});
}

void TaskGroup::Judge(const UpdateSet& updates) {
  for (const FilterUpdate& update : updates.filterSet) {
    for (size_t k = 0; k < update.objects.size(); ++k) {
      // An update about a Task no longer followed (ended, or past its
      // deadline while the host goes on with it) is skipped.
      auto it = std::find_if(followed_.begin(), followed_.end(),
                             [&](const Followed& f) { return f.task.value == update.objects[k]; });
      if (it == followed_.end()) continue;
      size_t index = static_cast<size_t>(it - followed_.begin());
      // Looked at before the changes, so a missing `info` outweighs a success in the same update.
      if (update.missingFaults[k]) {
        End(index, base::Fail(*update.missingFaults[k]));
        continue;
      }
      if (!it->progress.Ended(update.changeSets[k], it->task)) continue;
      base::Status result;
      std::string value;
      if (it->progress.pending)
        result = std::unexpected(std::move(*it->progress.pending));
      else
        value = std::move(it->progress.last->result);
      End(index, std::move(result), std::move(value));
    }
  }
}

bool TaskGroup::Failed(const base::Error& error, base::Deadline earliest) {
  // The request was bounded by the earliest deadline: when that has passed
  // and the exchange says so, the Tasks of that deadline end, the others go on.
  base::TimePoint now = c_.clock().Now();
  // Both are needed: a fault can carry the same text early, and another failure can arrive late.
  bool byDeadline = now >= earliest && error.text.ends_with(soap::kDeadlineText);
  std::vector<Followed> goingOn;
  for (Followed& f : followed_) {
    // With deadlines at 60 s and 90 s and the clock at 60 s, the first Task ends and the second
    // goes on.
    if (!byDeadline || f.deadline <= now)
      ended_.push_back(TaskEnd{.id = f.id, .result = std::unexpected(error)});
    else
      goingOn.push_back(std::move(f));
  }
  followed_ = std::move(goingOn);
  return !byDeadline;
}

void TaskGroup::End(size_t index, base::Status result, std::string value) {
  ended_.push_back(TaskEnd{.id = followed_[index].id, .result = std::move(result), .value = std::move(value)});
  followed_.erase(followed_.begin() + static_cast<std::ptrdiff_t>(index));
}

void TaskGroup::Close() {
  followed_.clear();
  if (!collector_) return;
  IgnoreReader destroyed;
  (void)c_.Request(DestroyPropertyCollectorRequest(*collector_), destroyed,
                   c_.clock().Now() + kResetTimeLimit);
  // Dropped even when the destroy failed, so the next Add makes a new one.
  collector_.reset();
}

}  // namespace vmomi
