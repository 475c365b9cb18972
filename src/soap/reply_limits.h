// The limits that the reply parser holds every reply to, each far above
// anything a real host sends. Past one the exchange fails with
// "<operation>: reply over the limit of <limit>" (LimitText). What a reader
// keeps of a reply has limits of its own (vmomi/kept_limits.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace soap {

// One kept text: a display name (at most 80 characters), a reference, a
// version, a task message, a fault string.
inline constexpr size_t kMaxTextBytes = 64 * 1024;
// Nesting of elements; the API's data objects nest a few dozen deep at most,
// and libxml2's push parser sets no limit of its own.
inline constexpr int kMaxDepth = 256;
// Bytes of one reply handed to the parser, after gzip inflation: ten times
// the largest listing of a full host. It ends a reply that never ends, however
// little of it is kept.
inline constexpr uint64_t kMaxReplyBytes = uint64_t{1} << 30;

// What one element may carry (element_bounds.h), each many times what the
// API sends: its start tag's bytes (a reference's type attribute may be a
// whole kept text), its attributes (a few at most), and the namespace
// declarations in scope, those of the open elements together (a handful).
inline constexpr size_t kMaxTagBytes = 256 * 1024;
inline constexpr size_t kMaxAttributes = 64;
inline constexpr size_t kMaxNamespaces = 64;

// The limits above, by name.
enum class Limit { kText, kDepth, kReplyBytes, kTagBytes, kAttributes, kNamespaces };

// The wording of a limit in LimitText: "65536 bytes in one text", "256 nested
// elements", "1073741824 bytes", "262144 bytes in one tag", "64 attributes in
// one element", "64 namespace declarations in scope".
std::string_view LimitName(Limit limit);

}  // namespace soap
