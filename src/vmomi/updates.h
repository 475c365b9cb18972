// Decoding of a WaitForUpdatesEx reply: the UpdateSet, reduced to what the
// task wait judges.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "soap/caller.h"
#include "vmomi/reply_readers.h"

namespace vmomi {

// The members of a TaskInfo that the wait reads.
struct TaskInfoView {
  std::string state;         // a TaskInfoState: queued, running, success, error
  bool hasError = false;     // the TaskInfo carries an `error`
  std::string errorMessage;  // that fault's localizedMessage, controls escaped; empty when absent
  std::string errorFault;    // the xsi:type of that fault ("InvalidPowerState"); empty when absent
  std::string result;        // the text of `result` (a screenshot's path), controls escaped; empty when absent
  bool operator==(const TaskInfoView&) const = default;
};

// One PropertyFilterUpdate.
struct FilterUpdate {
  // The fault type of the first MissingProperty of the first ObjectUpdate
  // whose missingSet is not empty (controls escaped, as in every fault type
  // below).
  std::optional<std::string> missingFault;
  // For each ObjectUpdate in order: the `val` of the last PropertyChange of
  // its changeSet with name `info`, op `assign` and a `val`; none without one.
  std::vector<std::optional<TaskInfoView>> changeSets;
  // For each ObjectUpdate in order: the value of its `obj`, the object the
  // update is about (a wait on many Tasks tells them apart by it).
  std::vector<std::string> objects;
  // For each ObjectUpdate in order: the fault type of its first
  // MissingProperty; none when its missingSet is empty.
  std::vector<std::optional<std::string>> missingFaults;
};

// An UpdateSet: the version to send next and its filter updates.
struct UpdateSet {
  std::string version;
  std::vector<FilterUpdate> filterSet;
};

// Reads the content of WaitForUpdatesExResponse; `updateSet` stays empty for
// a reply without one.
class UpdateSetReader final : public soap::ReplyHandler {
 public:
  void Start(std::string_view name, std::string_view type, std::string_view xsiType) override;
  void Text(std::string_view text) override;
  void End(std::string_view name) override;
  std::string_view LimitPassed() const override { return budget_.passed(); }

  std::optional<UpdateSet> updateSet;

 private:
  int depth_ = 0;
  // The open elements of the path that matters, each below the previous one.
  bool inFilter_ = false;
  bool inObject_ = false;
  bool inChange_ = false;
  bool inMissing_ = false;
  bool inMissingFault_ = false;
  bool inVal_ = false;
  bool inError_ = false;
  std::string* target_ = nullptr;  // where the captured text goes
  bool missingSeen_ = false;       // the open ObjectUpdate listed a MissingProperty
  std::string missingFault_;
  std::string object_;             // the open ObjectUpdate's obj
  // The open PropertyChange.
  std::string changeName_;
  std::string changeOp_;
  bool changeHasVal_ = false;
  TaskInfoView changeInfo_;
  std::optional<TaskInfoView> objectInfo_;  // accepted in the open ObjectUpdate
  KeptBudget budget_;
  TextCapture text_{budget_};
};

}  // namespace vmomi
