/*
 * Turns a literal or a host name into a socket address and its numeric text. Resolve and
 * ResolveLiteral share Lookup and differ in the flags they give it; Lookup picks one entry and has
 * FromV4 or FromV6 copy it into a Target. Error texts come from LookupError, also for a lookup
 * that was given up, so they all have the same form.
 */
#include "icmp/target.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace icmp {
namespace {

// Lets a unique_ptr free the whole list on each way out of Lookup.
struct AddrInfoFree {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};

// EAI_SYSTEM means that the cause is in errno, passed here as `err`; for other codes `err` is
// ignored.
std::string LookupError(const std::string& addr, int code, int err) {
  std::string cause = code == EAI_SYSTEM ? base::ErrnoText(err) : base::LowerFirst(gai_strerror(code));
  return "lookup " + addr + ": " + cause;
}

Target FromV4(in_addr a) {
  Target t;
  t.family = Family::kV4;
  auto* sin = reinterpret_cast<sockaddr_in*>(&t.addr);
  sin->sin_family = AF_INET;
  sin->sin_addr = a;
  t.addrLen = sizeof(sockaddr_in);
  char buf[INET_ADDRSTRLEN];
  t.text = inet_ntop(AF_INET, &a, buf, sizeof buf);
  return t;
}

Target FromV6(const sockaddr_in6& from) {
  if (IN6_IS_ADDR_V4MAPPED(&from.sin6_addr)) {
    in_addr a;
    std::memcpy(&a, &from.sin6_addr.s6_addr[12], sizeof a);
    return FromV4(a);
  }
  Target t;
  t.family = Family::kV6;
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&t.addr);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_addr = from.sin6_addr;
  // A link-local address needs its scope to name the interface. inet_ntop does not print it, so
  // `text` goes without.
  sin6->sin6_scope_id = from.sin6_scope_id;
  t.addrLen = sizeof(sockaddr_in6);
  char buf[INET6_ADDRSTRLEN];
  t.text = inet_ntop(AF_INET6, &from.sin6_addr, buf, sizeof buf);
  return t;
}

// The entries of getaddrinfo for `addr` with `flags`, or its error code.
base::Result<Target> Lookup(const std::string& addr, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = flags;
  // One entry per address rather than one per socket type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  int code = getaddrinfo(addr.c_str(), nullptr, &hints, &list);
  if (code != 0) return base::Fail(LookupError(addr, code, errno));
  // Owned only from here on, as a failed call leaves no list to free. `chosen` points into the
  // list, so the address must be copied out before returning.
  std::unique_ptr<addrinfo, AddrInfoFree> owner(list);

  const addrinfo* chosen = nullptr;
  // The first IPv4 entry wins wherever it stands, and the first IPv6 entry is only a fallback:
  // from IPv6, IPv4, IPv4 the second is taken.
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      chosen = ai;
      break;
    }
    if (chosen == nullptr && ai->ai_family == AF_INET6) chosen = ai;
  }
  if (chosen == nullptr) return base::Fail(LookupError(addr, EAI_NONAME, 0));
  if (chosen->ai_family == AF_INET)
    return FromV4(reinterpret_cast<const sockaddr_in*>(chosen->ai_addr)->sin_addr);
  return FromV6(*reinterpret_cast<const sockaddr_in6*>(chosen->ai_addr));
}

}  // namespace

base::Result<Target> Resolve(const std::string& addr) {
  if (addr.empty()) return base::Fail("addr cannot be empty");
  return Lookup(addr, 0);
}

std::optional<Target> ResolveLiteral(const std::string& addr) {
  if (addr.empty()) return std::nullopt;
  // AI_NUMERICHOST: getaddrinfo parses the text and asks no name service.
  auto target = Lookup(addr, AI_NUMERICHOST);
  // The error is dropped, since failing to parse is the normal outcome for a host name.
  if (!target) return std::nullopt;
  return std::move(*target);
}

base::Error LookupGivenUp(const std::string& addr) { return base::Error{LookupError(addr, EAI_AGAIN, 0), {}}; }

}  // namespace icmp
