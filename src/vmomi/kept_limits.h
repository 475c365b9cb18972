// The limits on what one reply may make the vSphere client keep, each far
// above anything a real host sends. Past one the exchange fails with
// "<operation>: reply over the limit of <limit>" (soap::LimitText), like the
// limits that the reply parser holds every reply to (soap/reply_limits.h).
#pragma once

#include <cstddef>
#include <string_view>

namespace vmomi {

// All kept texts of one reply together; a listing of a few thousand machines
// keeps a few megabytes.
inline constexpr size_t kMaxKeptTextBytes = 64 << 20;
// Machines in one listing; one host runs at most a few thousand.
inline constexpr size_t kMaxMachines = 10'000;
// Entries kept from one reply: machines and the elements of their lists, the
// filter and object updates of an UpdateSet.
inline constexpr size_t kMaxKeptEntries = 1'000'000;

// The limits above, by name.
enum class KeptLimit { kKeptText, kMachines, kKeptEntries };

// The wording of a limit in soap::LimitText: "67108864 bytes of kept text",
// "10000 machines", "1000000 kept entries".
std::string_view KeptLimitName(KeptLimit limit);

}  // namespace vmomi
