// Data objects of the vSphere API as this client holds them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vmomi {

class VimClient;
struct ObjectVirtualMachine;

// The API's reference to a managed object.
struct ManagedObjectReference {
  std::string type;
  std::string value;
  bool operator==(const ManagedObjectReference&) const = default;
};

// The part of the ServiceContent that the client uses, as the host sent it.
struct ServiceContent {
  ManagedObjectReference rootFolder;
  ManagedObjectReference propertyCollector;
  ManagedObjectReference viewManager;
  ManagedObjectReference sessionManager;
  // Where LogUserEvent and HasPrivilegeOnEntity go. A host that leaves them
  // out of its ServiceContent is given ESXi's own fixed references.
  ManagedObjectReference eventManager{"EventManager", "ha-eventmgr"};
  ManagedObjectReference authorizationManager{"AuthorizationManager", "ha-authmgr"};
};

// The UserSession that Login returned. Held, never read.
struct UserSession {
  std::string key;
  std::string userName;
};

// A machine's properties as retrieved once at listing time. Only the
// reference and summary.config.name are read by the daemon; the other
// properties are held as far as they are decoded (see properties.h): the cheap
// ones below. The large data objects (config, layout, layoutEx, storage,
// runtime, guest, summary beyond config.name, capability, snapshot, the
// alarm, permission and custom field lists, ...) are accepted and not kept.
struct MoVirtualMachine {
  ManagedObjectReference self;
  std::string name;                // `name`
  std::string summaryConfigName;  // summary.config.name, the display name
  // runtime.powerState ("poweredOn", "poweredOff", "suspended"), or
  // summary.runtime.powerState when the host sent no `runtime`; empty when
  // neither came. Read by vmkeeper-check only.
  std::string powerState;

  // ManagedEntityStatus values ("gray", "green", "yellow", "red"); empty when not sent.
  // These three and powerState are shown to people: their controls are
  // escaped (base::EscapeControls) as they are read; the names are not.
  std::string overallStatus;
  std::string configStatus;
  std::string guestHeartbeatStatus;
  std::optional<ManagedObjectReference> parent;
  std::optional<ManagedObjectReference> resourcePool;
  std::optional<ManagedObjectReference> parentVApp;
  ManagedObjectReference environmentBrowser;  // empty when missing
  std::optional<bool> alarmActionsEnabled;
  std::vector<int32_t> effectiveRole;
  std::vector<std::string> disabledMethod;
  std::vector<ManagedObjectReference> recentTask;
  std::vector<ManagedObjectReference> datastore;
  std::vector<ManagedObjectReference> network;
  std::vector<ManagedObjectReference> rootSnapshot;

  // A new object handle: empty inventory path, `c`, and this record's reference.
  ObjectVirtualMachine GetOvm(VimClient* c) const;

  bool operator==(const MoVirtualMachine&) const = default;
};

}  // namespace vmomi
