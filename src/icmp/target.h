// The address a probe sends to, resolved once when the probe is created.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>

#include "base/error.h"
#include "icmp/packet.h"

namespace icmp {

struct Target {
  Family family = Family::kV4;
  sockaddr_storage addr{};  // sockaddr_in or sockaddr_in6, port 0
  socklen_t addrLen = 0;
  std::string text;         // the numeric form, such as "10.0.0.5" or "fd00::2"
};

// Resolves `addr`: a literal stands for itself; a host name goes through the
// system resolver, which gives its first IPv4 address, else its first address.
// An IPv4-mapped IPv6 address becomes the IPv4 address. Fails with
// "addr cannot be empty", or "lookup <addr>: " and the resolver's own text.
base::Result<Target> Resolve(const std::string& addr);

// The target of a numeric address (an IPv4 or IPv6 literal, as Resolve
// takes it), without any lookup; none for a host name or an empty text.
std::optional<Target> ResolveLiteral(const std::string& addr);

// The error of a lookup of `addr` given up after the time a probe allows
// it: the resolver's own text for a lookup that timed out.
base::Error LookupGivenUp(const std::string& addr);

}  // namespace icmp
