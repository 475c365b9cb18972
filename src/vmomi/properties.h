// Decoding of the RetrieveProperties reply of the listing into
// MoVirtualMachine records, as a stream, without holding the reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "soap/caller.h"
#include "vmomi/reply_readers.h"
#include "vmomi/types.h"

namespace vmomi {

// Reads a list of ObjectContent. Each `obj` becomes a record's reference;
// each propSet entry whose name the record holds sets that member from its
// `val` (ArrayOf wrappers unwrapped by structure, whatever their xsi:type);
// other entries, and everything inside the large data objects except
// summary.config.name and the power state, are passed over. The first missingSet entry that is
// not environmentBrowser or alarmActionsEnabled of a VirtualMachine makes the
// listing fail with the bare name of its fault type; the rest of the reply is
// then read and dropped.
class ListingReader final : public soap::ReplyHandler {
 public:
  void Start(std::string_view name, std::string_view type, std::string_view xsiType) override;
  void Text(std::string_view text) override;
  void End(std::string_view name) override;
  std::string_view LimitPassed() const override { return budget_.passed(); }

  // The records in the reply's order, or the missing-property error.
  base::Result<std::vector<MoVirtualMachine>> Records();

  // The members that a propSet entry can set.
  enum class Prop : uint8_t {
    kSkip,
    kName,
    kOverallStatus,
    kConfigStatus,
    kGuestHeartbeatStatus,
    kParent,
    kResourcePool,
    kParentVApp,
    kEnvironmentBrowser,
    kAlarmActionsEnabled,
    kEffectiveRole,
    kDisabledMethod,
    kRecentTask,
    kDatastore,
    kNetwork,
    kRootSnapshot,
    kRuntime,
    kRuntimePowerState,  // runtime.powerState asked for alone
    kSummary,
  };

 private:
  void StartValue(std::string_view type);
  void EndValue();
  void StartItem(std::string_view name, std::string_view type);
  void EndItem();
  void EndMissing();

  enum class In : uint8_t { kOther, kObj, kPropSet, kMissingSet };

  int depth_ = 0;
  bool inObject_ = false;  // inside a returnval (ObjectContent)
  In in_ = In::kOther;
  Prop prop_ = Prop::kSkip;
  bool inSummaryConfig_ = false;
  bool inSummaryRuntime_ = false;
  bool powerFromRuntime_ = false;  // the record's powerState came from `runtime`
  bool inMissingFault_ = false;
  std::string propName_;
  std::string itemType_;
  std::string missingPath_;
  std::string missingFault_;
  KeptBudget budget_;
  TextCapture text_{budget_};
  MoVirtualMachine record_;
  std::vector<MoVirtualMachine> records_;
  std::optional<base::Error> error_;
};

// The member that the property `name` sets, or kSkip for a name the record
// does not hold.
ListingReader::Prop PropertyOf(std::string_view name);

}  // namespace vmomi
