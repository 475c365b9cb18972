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

// A machine's properties as retrieved once at listing time. Only the
// reference and summary.config.name are read by the daemon; the other
// properties are held as far as they are decoded (see properties.h).
struct MoVirtualMachine {
  ManagedObjectReference self;
  std::string name;                // `name`
  std::string summaryConfigName;  // summary.config.name, the display name

  // A new object handle: empty inventory path, `c`, and this record's reference.
  ObjectVirtualMachine GetOvm(VimClient* c) const;
};

}  // namespace vmomi
