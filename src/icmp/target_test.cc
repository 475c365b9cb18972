/*
 * Checks how an address string becomes a socket address, and when a probe built from one already
 * knows where to send. Resolve and ResolveLiteral are run on the same literals and must agree down
 * to the address bytes, so either path can serve a literal. Strings that would need a lookup go
 * only to ResolveLiteral or EchoProbe::Prepare, which must hand them back unresolved. The error
 * texts are compared in full, so rewording one breaks a test here.
 */
#include "icmp/target.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

#include <gtest/gtest.h>

#include "icmp/echo_probe.h"

namespace icmp {
namespace {

// Literals only: a host name would ask the system's resolver, and these
// tests run outside any namespace of their own.
TEST(ResolveTest, LiteralsStandForThemselves) {
  struct Case {
    const char* addr;
    Family family;
    // The normalised spelling expected back, which may differ from the input: "fd00:0:0::02" comes
    // out as "fd00::2".
    const char* text;
  } cases[] = {
      {"127.0.0.1", Family::kV4, "127.0.0.1"},
      {"10.0.0.5", Family::kV4, "10.0.0.5"},
      {"::1", Family::kV6, "::1"},
      {"fd00:0:0::02", Family::kV6, "fd00::2"},
      {"::ffff:10.1.2.3", Family::kV4, "10.1.2.3"},  // IPv4-mapped runs as IPv4
      {"::ffff:a01:203", Family::kV4, "10.1.2.3"},
      {"::10.1.2.3", Family::kV6, "::10.1.2.3"},  // IPv4-compatible is not mapped
  };
  for (const Case& c : cases) {
    auto t = Resolve(c.addr);
    ASSERT_TRUE(t.has_value()) << c.addr << ": " << t.error().text;
    EXPECT_EQ(t->family, c.family) << c.addr;
    EXPECT_EQ(t->text, c.text) << c.addr;
    if (c.family == Family::kV4) {
      // Stops the test on a wrong length, because the cast below reads the storage as a
      // sockaddr_in.
      ASSERT_EQ(t->addrLen, sizeof(sockaddr_in)) << c.addr;
      auto* sin = reinterpret_cast<const sockaddr_in*>(&t->addr);
      EXPECT_EQ(sin->sin_family, AF_INET);
      EXPECT_EQ(sin->sin_port, 0);
      char buf[INET_ADDRSTRLEN];
      // Formats the raw address bytes again, so `text` and `addr` can't disagree: in
      // "::ffff:a01:203", a01 is 10.1 and 203 is 2.3, giving 10.1.2.3.
      EXPECT_STREQ(inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf), c.text);
    } else {
      ASSERT_EQ(t->addrLen, sizeof(sockaddr_in6)) << c.addr;
      EXPECT_EQ(reinterpret_cast<const sockaddr_in6*>(&t->addr)->sin6_family, AF_INET6);
    }
    // Taken without a lookup, a literal gives the very same target.
    auto literal = ResolveLiteral(c.addr);
    ASSERT_TRUE(literal.has_value()) << c.addr;
    EXPECT_EQ(literal->family, t->family) << c.addr;
    EXPECT_EQ(literal->text, t->text) << c.addr;
    EXPECT_EQ(literal->addrLen, t->addrLen) << c.addr;
    // Compares just the `addrLen` bytes in use; they include the padding of a sockaddr_in, which
    // must match too.
    EXPECT_EQ(std::memcmp(&literal->addr, &t->addr, t->addrLen), 0) << c.addr;
  }
}

// Names are left to the resolver; none is asked here.
TEST(ResolveTest, OnlyLiteralsAreTakenWithoutALookup) {
  // Near misses count as names as well: an IPv4 address with more labels after it, two "::" in one
  // address, a trailing blank.
  for (const char* addr : {"", "db", "db.example", "localhost", "10.0.0.1.example", "fd00::2::1", "10.0.0.1 "})
    EXPECT_FALSE(ResolveLiteral(addr).has_value()) << addr;
  auto zoned = ResolveLiteral("fe80::1%lo");
  ASSERT_TRUE(zoned.has_value());
  // The index of an interface is the system's choice, so it is asked for rather than written as a
  // number.
  EXPECT_EQ(reinterpret_cast<const sockaddr_in6*>(&zoned->addr)->sin6_scope_id, if_nametoindex("lo"));
}

TEST(ResolveTest, ALookupGivenUpReadsAsTheResolversTimeout) {
  EXPECT_EQ(LookupGivenUp("db.example").text, "lookup db.example: temporary failure in name resolution");
}

TEST(EchoProbeTest, PreparedProbeKnowsALiteralAtOnceAndLeavesANameForLater) {
  for (const char* addr : {"127.0.0.1", "::1"}) {
    auto p = EchoProbe::Prepare(addr);
    ASSERT_TRUE(p.has_value()) << p.error().text;
    EXPECT_TRUE((*p)->AddressKnown()) << addr;
  }
  // Prepare succeeds on a name although its address is still unknown; an empty string is refused
  // at once.
  auto name = EchoProbe::Prepare("db.example");
  ASSERT_TRUE(name.has_value()) << name.error().text;
  EXPECT_FALSE((*name)->AddressKnown());
  auto empty = EchoProbe::Prepare("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text, "addr cannot be empty");
}

TEST(ResolveTest, LinkLocalKeepsItsZone) {
  auto t = Resolve("fe80::1%lo");
  ASSERT_TRUE(t.has_value()) << t.error().text;
  EXPECT_EQ(t->family, Family::kV6);
  EXPECT_EQ(reinterpret_cast<const sockaddr_in6*>(&t->addr)->sin6_scope_id, if_nametoindex("lo"));
}

TEST(ResolveTest, EmptyAddressFails) {
  auto t = Resolve("");
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().text, "addr cannot be empty");
  // Create must pass on the same wording as Resolve.
  auto p = EchoProbe::Create("");
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().text, "addr cannot be empty");
}

TEST(EchoProbeTest, FreshProbeHasCountedNothing) {
  auto p = EchoProbe::Create("127.0.0.1");
  ASSERT_TRUE(p.has_value()) << p.error().text;
  EXPECT_EQ((*p)->Stats().packetsSent, 0);
  EXPECT_EQ((*p)->Stats().packetsRecv, 0);
  EXPECT_EQ((*p)->Stats().packetsRecvDuplicates, 0);
}

}  // namespace
}  // namespace icmp
