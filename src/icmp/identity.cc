#include "icmp/identity.h"

#include <sys/random.h>

#include <cerrno>
#include <random>

namespace icmp {
namespace {

// Identifiers are drawn below this bound.
constexpr uint32_t kIdentifierBound = 65535;

}  // namespace

uint16_t DrawIdentifier() {
  // Only needs to differ between probes, not to be unpredictable.
  static thread_local std::mt19937 generator{std::random_device{}()};
  std::uniform_int_distribution<uint32_t> draw(0, kIdentifierBound - 1);
  return static_cast<uint16_t>(draw(generator));
}

base::Result<Tracker> DrawTracker() {
  Tracker raw{};
  size_t have = 0;
  while (have < raw.size()) {
    ssize_t n = getrandom(raw.data() + have, raw.size() - have, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::SystemError("getrandom", errno));
    }
    have += static_cast<size_t>(n);
  }
  return ShapeAsUuidV4(raw);
}

Tracker ShapeAsUuidV4(Tracker raw) {
  raw[6] = static_cast<uint8_t>((raw[6] & 0x0f) | 0x40);
  raw[8] = static_cast<uint8_t>((raw[8] & 0x3f) | 0x80);
  return raw;
}

}  // namespace icmp
