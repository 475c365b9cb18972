#include "icmp/target.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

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
      ASSERT_EQ(t->addrLen, sizeof(sockaddr_in)) << c.addr;
      auto* sin = reinterpret_cast<const sockaddr_in*>(&t->addr);
      EXPECT_EQ(sin->sin_family, AF_INET);
      EXPECT_EQ(sin->sin_port, 0);
      char buf[INET_ADDRSTRLEN];
      EXPECT_STREQ(inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf), c.text);
    } else {
      ASSERT_EQ(t->addrLen, sizeof(sockaddr_in6)) << c.addr;
      EXPECT_EQ(reinterpret_cast<const sockaddr_in6*>(&t->addr)->sin6_family, AF_INET6);
    }
  }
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
