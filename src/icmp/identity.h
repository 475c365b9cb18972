// What tells one probe's requests and replies apart: its identifier and its
// tracker, both drawn anew for every probe.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "icmp/packet.h"

namespace icmp {

// A pseudo-random identifier from 0 up to, but not including, 65535.
uint16_t DrawIdentifier();

// 16 bytes from the kernel's cryptographic random source, shaped by
// ShapeAsUuidV4. Fails with "getrandom: ..." when the source is unusable.
base::Result<Tracker> DrawTracker();

// `raw` with the version bits of an RFC 4122 version-4 UUID: the high four
// bits of byte 6 are 0100 and the high two bits of byte 8 are 10.
Tracker ShapeAsUuidV4(Tracker raw);

}  // namespace icmp
