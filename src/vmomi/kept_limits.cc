/*
 * Words the limits from their own constants, built once on first call and indexed by enumerator,
 * so both orders must match.
 */
#include "vmomi/kept_limits.h"

#include <array>
#include <string>

namespace vmomi {

std::string_view KeptLimitName(KeptLimit limit) {
  static const std::array<std::string, 3> names = {
      std::to_string(kMaxKeptTextBytes) + " bytes of kept text",
      std::to_string(kMaxMachines) + " machines",
      std::to_string(kMaxKeptEntries) + " kept entries",
  };
  return names[static_cast<size_t>(limit)];
}

}  // namespace vmomi
