/*
 * Turns the element events of a RetrieveProperties reply into machine records while the reply
 * streams past, without building a tree. Start and End keep depth_ in step, and the depth together
 * with in_ and prop_ says what an element means. Start opens text_ for elements worth reading; End
 * takes the text at the same depth and stores it in record_, which joins records_ when its
 * returnval closes. What is kept is counted against budget_. Once a fatal missing property sets
 * error_, later events change nothing but the depth, and Records gives that error instead of the
 * list.
 */
#include "vmomi/properties.h"

#include <array>
#include <charconv>
#include <utility>

#include "base/quote.h"

namespace vmomi {
namespace {

using Prop = ListingReader::Prop;

// Depths of the events below the response element.
constexpr int kObjectDepth = 1;  // returnval: one ObjectContent
constexpr int kMemberDepth = 2;  // obj, propSet, missingSet
constexpr int kFieldDepth = 3;   // propSet's name and val; missingSet's path and fault
constexpr int kItemDepth = 4;    // an element of an ArrayOf; a member of summary; the fault's fault
constexpr int kSummaryConfigMemberDepth = 5;  // summary.config.name, summary.runtime.powerState

// The missing properties that a host reports for a VirtualMachine when the
// session may not read them; the listing passes over these two.
constexpr std::string_view kIgnorableMissing[] = {"environmentBrowser", "alarmActionsEnabled"};
constexpr std::string_view kVirtualMachineType = "VirtualMachine";

// Names must match in full, so "runtime" and "runtime.powerState" are separate rows with different
// shapes of value. A property without a row is skipped.
constexpr std::array<std::pair<std::string_view, Prop>, 18> kProperties = {{
    {"name", Prop::kName},
    {"overallStatus", Prop::kOverallStatus},
    {"configStatus", Prop::kConfigStatus},
    {"guestHeartbeatStatus", Prop::kGuestHeartbeatStatus},
    {"parent", Prop::kParent},
    {"resourcePool", Prop::kResourcePool},
    {"parentVApp", Prop::kParentVApp},
    {"environmentBrowser", Prop::kEnvironmentBrowser},
    {"alarmActionsEnabled", Prop::kAlarmActionsEnabled},
    {"effectiveRole", Prop::kEffectiveRole},
    {"disabledMethod", Prop::kDisabledMethod},
    {"recentTask", Prop::kRecentTask},
    {"datastore", Prop::kDatastore},
    {"network", Prop::kNetwork},
    {"rootSnapshot", Prop::kRootSnapshot},
    {"runtime", Prop::kRuntime},
    {"runtime.powerState", Prop::kRuntimePowerState},
    {"summary", Prop::kSummary},
}};

// Lists store their values item by item at depth 4; the other properties read, apart from summary
// and runtime, are one text at depth 3. A new list property needs a case here as well as a place
// in EndItem.
bool IsList(Prop p) {
  switch (p) {
    case Prop::kEffectiveRole:
    case Prop::kDisabledMethod:
    case Prop::kRecentTask:
    case Prop::kDatastore:
    case Prop::kNetwork:
    case Prop::kRootSnapshot:
      return true;
    default:
      return false;
  }
}

// Null for a property that is no list of references; effectiveRole and disabledMethod are lists
// too, so callers treat them separately.
std::vector<ManagedObjectReference>* RefList(MoVirtualMachine& r, Prop p) {
  switch (p) {
    case Prop::kRecentTask: return &r.recentTask;
    case Prop::kDatastore: return &r.datastore;
    case Prop::kNetwork: return &r.network;
    case Prop::kRootSnapshot: return &r.rootSnapshot;
    default: return nullptr;
  }
}

// xsd:boolean: "true", "false", "1", "0"; anything else is no value.
std::optional<bool> ParseBool(std::string_view s) {
  if (s == "true" || s == "1") return true;
  if (s == "false" || s == "0") return false;
  return std::nullopt;
}

}  // namespace

ListingReader::Prop PropertyOf(std::string_view name) {
  for (const auto& [n, p] : kProperties)
    if (n == name) return p;
  return Prop::kSkip;
}

void ListingReader::Start(std::string_view name, std::string_view type, std::string_view xsiType) {
  // Counted before the early returns, because End counts down for every element, ignored ones
  // included.
  ++depth_;
  if (error_) return;
  if (depth_ > kObjectDepth && !inObject_) return;
  switch (depth_) {
    case kObjectDepth:
      inObject_ = name == "returnval";
      // End moved the previous record away, so a new one starts from defaults and takes nothing
      // over from the machine before.
      record_ = MoVirtualMachine{};
      powerFromRuntime_ = false;
      in_ = In::kOther;
      return;
    case kMemberDepth:
      in_ = name == "obj" ? In::kObj : name == "propSet" ? In::kPropSet
          : name == "missingSet" ? In::kMissingSet : In::kOther;
      if (in_ == In::kObj) {
        if (budget_.Keep(type)) record_.self.type = type;
        text_.Begin(depth_);
      } else if (in_ == In::kPropSet) {
        propName_.clear();
        // kSkip also means that no name is known yet: val looks its property up by propName_, so a
        // val ahead of its name is skipped.
        prop_ = Prop::kSkip;
      } else if (in_ == In::kMissingSet) {
        missingPath_.clear();
        missingFault_.clear();
      }
      return;
    case kFieldDepth:
      if (in_ == In::kPropSet && name == "name") {
        text_.Begin(depth_);
      } else if (in_ == In::kPropSet && name == "val") {
        prop_ = PropertyOf(propName_);
        StartValue(type);
      } else if (in_ == In::kMissingSet && name == "path") {
        text_.Begin(depth_);
      } else if (in_ == In::kMissingSet && name == "fault") {
        inMissingFault_ = true;
      }
      return;
    default:
      break;
  }
  if (in_ == In::kPropSet && prop_ != Prop::kSkip) {
    StartItem(name, type);
  } else if (in_ == In::kMissingSet && inMissingFault_ && depth_ == kItemDepth && name == "fault") {
    missingFault_ = base::EscapeControls(xsiType);  // the LocalizedMethodFault's MethodFault
  }
}

void ListingReader::StartValue(std::string_view type) {
  if (prop_ == Prop::kSkip) return;
  if (IsList(prop_)) {
    // A later entry for the same property replaces the earlier one.
    if (auto* refs = RefList(record_, prop_)) refs->clear();
    if (prop_ == Prop::kEffectiveRole) record_.effectiveRole.clear();
    if (prop_ == Prop::kDisabledMethod) record_.disabledMethod.clear();
    return;
  }
  if (prop_ == Prop::kSummary) {
    inSummaryConfig_ = inSummaryRuntime_ = false;
    return;
  }
  if (prop_ == Prop::kRuntime) return;
  if (budget_.Keep(type)) itemType_ = type;  // the referenced object's type for a single reference
  text_.Begin(depth_);
}

// Two flags remember which member of summary is open, since a name at depth 5 says too little:
// summary.config.name is read, while a name under another member of summary is passed over.
void ListingReader::StartItem(std::string_view name, std::string_view type) {
  if (prop_ == Prop::kSummary) {
    if (depth_ == kItemDepth) {
      inSummaryConfig_ = name == "config";
      inSummaryRuntime_ = name == "runtime";
    } else if (depth_ == kSummaryConfigMemberDepth &&
               ((inSummaryConfig_ && name == "name") || (inSummaryRuntime_ && name == "powerState"))) {
      text_.Begin(depth_);
    }
    return;
  }
  if (prop_ == Prop::kRuntime) {
    if (depth_ == kItemDepth && name == "powerState") text_.Begin(depth_);
    return;
  }
  if (depth_ == kItemDepth && IsList(prop_)) {
    if (budget_.Keep(type)) itemType_ = type;
    text_.Begin(depth_);
  }
}

void ListingReader::Text(std::string_view text) {
  if (!error_) text_.Add(depth_, text);
}

void ListingReader::End(std::string_view) {
  int depth = depth_--;
  if (error_ || !inObject_) return;
  switch (depth) {
    case kObjectDepth:
      if (inObject_ && budget_.Machine()) records_.push_back(std::move(record_));
      inObject_ = false;
      return;
    case kMemberDepth:
      if (in_ == In::kObj) record_.self.value = text_.Finish();
      if (in_ == In::kMissingSet) EndMissing();
      in_ = In::kOther;
      return;
    case kFieldDepth:
      // prop_ is kSkip both for a name and for the val of an unknown property, but text_ was
      // opened for the name alone, so Active() separates them.
      if (in_ == In::kPropSet && text_.Active() && prop_ == Prop::kSkip) {
        propName_ = text_.Finish();  // the entry's name
      } else if (in_ == In::kPropSet && prop_ != Prop::kSkip) {
        EndValue();
        prop_ = Prop::kSkip;
      } else if (in_ == In::kMissingSet && text_.Active()) {
        missingPath_ = text_.Finish();
      } else if (in_ == In::kMissingSet) {
        inMissingFault_ = false;
      }
      return;
    default:
      break;
  }
  if (in_ != In::kPropSet || prop_ == Prop::kSkip) return;
  if (prop_ == Prop::kSummary) {
    if (depth == kSummaryConfigMemberDepth && text_.Active()) {
      std::string text = text_.Finish();
      // Runtime's power state wins in either order: with "poweredOff" from runtime first,
      // summary's "poweredOn" is not stored; coming second, runtime's overwrites it.
      if (inSummaryConfig_) {
        record_.summaryConfigName = std::move(text);
      } else if (!powerFromRuntime_) {
        record_.powerState = base::EscapeControls(text);
      }
    }
    if (depth == kItemDepth) inSummaryConfig_ = inSummaryRuntime_ = false;
    return;
  }
  if (prop_ == Prop::kRuntime) {
    if (depth == kItemDepth && text_.Active()) {
      record_.powerState = base::EscapeControls(text_.Finish());
      powerFromRuntime_ = true;
    }
    return;
  }
  if (depth == kItemDepth && text_.Active()) EndItem();
}

// Stores the properties whose val is a single text. Lists, summary and runtime were stored as
// their members closed and opened no text at this depth.
void ListingReader::EndValue() {
  if (IsList(prop_) || prop_ == Prop::kSummary || prop_ == Prop::kRuntime) return;
  std::string text = text_.Finish();
  switch (prop_) {
    case Prop::kName: record_.name = std::move(text); break;
    case Prop::kOverallStatus: record_.overallStatus = base::EscapeControls(text); break;
    case Prop::kConfigStatus: record_.configStatus = base::EscapeControls(text); break;
    case Prop::kGuestHeartbeatStatus: record_.guestHeartbeatStatus = base::EscapeControls(text); break;
    case Prop::kParent: record_.parent = ManagedObjectReference{itemType_, std::move(text)}; break;
    case Prop::kResourcePool: record_.resourcePool = ManagedObjectReference{itemType_, std::move(text)}; break;
    case Prop::kParentVApp: record_.parentVApp = ManagedObjectReference{itemType_, std::move(text)}; break;
    case Prop::kEnvironmentBrowser: record_.environmentBrowser = {itemType_, std::move(text)}; break;
    case Prop::kAlarmActionsEnabled: record_.alarmActionsEnabled = ParseBool(text); break;
    case Prop::kRuntimePowerState:
      record_.powerState = base::EscapeControls(text);
      powerFromRuntime_ = true;
      break;
    default: break;
  }
}

void ListingReader::EndItem() {
  // Taken before the budget is asked, so a refused entry does not leave its text open.
  std::string text = text_.Finish();
  if (!budget_.Entry()) return;
  if (auto* refs = RefList(record_, prop_)) {
    refs->push_back(ManagedObjectReference{itemType_, std::move(text)});
  } else if (prop_ == Prop::kDisabledMethod) {
    record_.disabledMethod.push_back(std::move(text));
  } else if (prop_ == Prop::kEffectiveRole) {
    int32_t v = 0;
    // The whole text has to be an int32: "-1" is stored, while "", "12x" and numbers out of range
    // add no role.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec == std::errc() && end == text.data() + text.size()) record_.effectiveRole.push_back(v);
  }
}

// Judges one missingSet when it closes, so path and fault may come in either order. The object's
// type must be known by then: environmentBrowser missing on a Folder is fatal.
void ListingReader::EndMissing() {
  if (record_.self.type == kVirtualMachineType) {
    for (std::string_view ignorable : kIgnorableMissing)
      if (missingPath_ == ignorable) return;
  }
  // The first fatal entry stays, as later events return early. The type alone becomes the text, or
  // kBaseFaultType when the fault had none.
  error_ = base::Error{missingFault_.empty() ? std::string(kBaseFaultType) : missingFault_, {}};
}

// Call once, after the reply has ended: both the error and the records are moved out. Records
// gathered before an error are not returned.
base::Result<std::vector<MoVirtualMachine>> ListingReader::Records() {
  if (error_) return std::unexpected(std::move(*error_));
  return std::move(records_);
}

}  // namespace vmomi
