/*
 * Turns the parser's element events into an UpdateSet by nesting depth: Start raises the depth and
 * opens a flag or a text target, and End stores what was gathered and closes it. Each flag is set
 * only under its parent's flag, so an equal name elsewhere is skipped. Values collect in scratch
 * members for the open change and object, and reach the UpdateSet when the objectSet ends. The
 * budget is asked before a filter or an object is added.
 */
#include "vmomi/updates.h"

#include "base/quote.h"

namespace vmomi {
namespace {

// Depths of the events below the response element.
constexpr int kUpdateSetDepth = 1;      // returnval
constexpr int kUpdateSetMember = 2;     // version, filterSet
constexpr int kFilterMember = 3;        // objectSet (ObjectUpdate)
constexpr int kObjectMember = 4;        // obj, changeSet (PropertyChange), missingSet (MissingProperty)
constexpr int kChangeMember = 5;        // name, op, val; path, fault
constexpr int kValueMember = 6;         // TaskInfo's state, error, result; the MissingProperty's MethodFault
constexpr int kErrorMember = 7;         // the error's fault and localizedMessage

}  // namespace

void UpdateSetReader::Start(std::string_view name, std::string_view, std::string_view xsiType) {
  ++depth_;
  switch (depth_) {
    case kUpdateSetDepth:
      if (name == "returnval" && !updateSet) updateSet.emplace();
      return;
    case kUpdateSetMember:
      if (!updateSet) return;
      if (name == "version") {
        target_ = &updateSet->version;
        text_.Begin(depth_);
      } else if (name == "filterSet" && budget_.Entry()) {
        inFilter_ = true;
        updateSet->filterSet.emplace_back();
      }
      return;
    case kFilterMember:
      inObject_ = inFilter_ && name == "objectSet";
      if (inObject_) {
        missingSeen_ = false;
        missingFault_.clear();
        object_.clear();
        objectInfo_.reset();
      }
      return;
    case kObjectMember:
      if (inObject_ && name == "obj") {
        target_ = &object_;
        text_.Begin(depth_);
        return;
      }
      inChange_ = inObject_ && name == "changeSet";
      inMissing_ = inObject_ && name == "missingSet";
      // The base type stands until the nested fault names its own xsi:type. missingSeen_ turns
      // true only when the first missingSet ends, so later ones change nothing.
      if (inMissing_ && !missingSeen_) missingFault_ = kBaseFaultType;
      if (inChange_) {
        changeName_.clear();
        changeOp_.clear();
        changeHasVal_ = false;
        changeInfo_ = TaskInfoView{};
      }
      return;
    case kChangeMember:
      if (inChange_) {
        target_ = name == "name" ? &changeName_ : name == "op" ? &changeOp_ : nullptr;
        if (target_ != nullptr) text_.Begin(depth_);
        // The val is decoded whatever the property is, since name and op are judged only when the
        // changeSet ends.
        inVal_ = name == "val";
        if (inVal_) changeHasVal_ = true;
      } else if (inMissing_) {
        inMissingFault_ = name == "fault";
      }
      return;
    case kValueMember:
      if (inVal_ && (name == "state" || name == "result")) {
        target_ = name == "state" ? &changeInfo_.state : &changeInfo_.result;
        text_.Begin(depth_);
      } else if (inVal_ && name == "error") {
        inError_ = true;
        changeInfo_.hasError = true;
      } else if (inMissingFault_ && name == "fault" && !missingSeen_) {
        if (!xsiType.empty()) missingFault_ = base::EscapeControls(xsiType);
      }
      return;
    case kErrorMember:
      if (inError_ && name == "localizedMessage") {
        target_ = &changeInfo_.errorMessage;
        text_.Begin(depth_);
      } else if (inError_ && name == "fault" && budget_.Keep(xsiType)) {
        changeInfo_.errorFault = base::EscapeControls(xsiType);
      }
      return;
    default:
      return;
  }
}

void UpdateSetReader::Text(std::string_view text) { text_.Add(depth_, text); }

void UpdateSetReader::End(std::string_view) {
  // Takes the depth before lowering it, so the ending element is matched with the same constant as
  // in Start: a state under val is 6 in both.
  int depth = depth_--;
  if (text_.EndsAt(depth) && target_ != nullptr) {
    // The message and the result are the host's texts for people; the
    // other texts are compared.
    bool shown = target_ == &changeInfo_.errorMessage || target_ == &changeInfo_.result;
    *target_ = shown ? base::EscapeControls(text_.Finish()) : text_.Finish();
    target_ = nullptr;
    return;
  }
  switch (depth) {
    case kUpdateSetMember:
      inFilter_ = false;
      return;
    case kFilterMember:
      // The three lists grow together, so one index means the same ObjectUpdate in each. A refused
      // entry adds to none of them.
      if (inObject_ && budget_.Entry()) {
        FilterUpdate& filter = updateSet->filterSet.back();
        if (missingSeen_ && !filter.missingFault) filter.missingFault = missingFault_;
        filter.changeSets.push_back(std::move(objectInfo_));
        filter.objects.push_back(std::move(object_));
        filter.missingFaults.push_back(missingSeen_ ? std::optional<std::string>(missingFault_) : std::nullopt);
      }
      inObject_ = false;
      return;
    case kObjectMember:
      // A later match overwrites an earlier one: info assigned with state running, then with
      // success, leaves success. A change without a val leaves the earlier value in place.
      if (inChange_ && changeName_ == "info" && changeOp_ == "assign" && changeHasVal_)
        objectInfo_ = std::move(changeInfo_);
      if (inMissing_) missingSeen_ = true;
      inChange_ = inMissing_ = false;
      return;
    case kChangeMember:
      inVal_ = inMissingFault_ = false;
      return;
    case kValueMember:
      inError_ = false;
      return;
    default:
      return;
  }
}

}  // namespace vmomi
