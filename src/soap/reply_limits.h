// The limits on what one reply may make the client hold, each far above
// anything a real host sends. Past one the exchange fails with
// "<operation>: reply over the limit of <limit>" (LimitText).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace soap {

// One kept text: a display name (at most 80 characters), a reference, a
// version, a task message, a fault string.
inline constexpr size_t kMaxTextBytes = 64 * 1024;
// All kept texts of one reply together; a listing of a few thousand machines
// keeps a few megabytes.
inline constexpr size_t kMaxKeptTextBytes = 64 << 20;
// Machines in one listing; one host runs at most a few thousand.
inline constexpr size_t kMaxMachines = 10'000;
// Entries kept from one reply: machines and the elements of their lists, the
// filter and object updates of an UpdateSet.
inline constexpr size_t kMaxKeptEntries = 1'000'000;
// Nesting of elements; the API's data objects nest a few dozen deep at most,
// and libxml2's push parser sets no limit of its own.
inline constexpr int kMaxDepth = 256;
// Bytes of one reply handed to the parser, after gzip inflation: ten times
// the largest listing of a full host. It ends a reply that never ends, however
// little of it is kept.
inline constexpr uint64_t kMaxReplyBytes = uint64_t{1} << 30;

// The limits above, by name.
enum class Limit { kText, kKeptText, kMachines, kKeptEntries, kDepth, kReplyBytes };

// The wording of a limit in LimitText: "65536 bytes in one text", "67108864
// bytes of kept text", "10000 machines", "1000000 kept entries", "256 nested
// elements", "1073741824 bytes".
std::string_view LimitName(Limit limit);

}  // namespace soap
