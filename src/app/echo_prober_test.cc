// The prober over the real ICMP echo client, on the loopback address.
#include "app/echo_prober.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

namespace app {
namespace {

// Whether this process may open datagram ICMP sockets (the kernel's ping group range).
bool IcmpSocketsAllowed() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) return false;
  close(fd);
  return true;
}

TEST(EchoProberTest, EmptyAddressFailsAtCreation) {
  EchoProber prober;
  auto probe = prober.Create("");
  ASSERT_FALSE(probe.has_value());
  EXPECT_EQ(probe.error().text, "addr cannot be empty");
}

TEST(EchoProberTest, LoopbackAnswersEveryRequestOrTheSocketIsRefused) {
  EchoProber prober;
  auto probe = prober.Create("127.0.0.1");
  ASSERT_TRUE(probe.has_value()) << probe.error().text;
  (*probe)->SetCount(4);
  (*probe)->SetTimeout(std::chrono::seconds(15));
  auto run = (*probe)->Run();
  if (IcmpSocketsAllowed()) {
    ASSERT_TRUE(run.has_value()) << run.error().text;
    EXPECT_EQ((*probe)->RepliesReceived(), 4);
  } else {
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error().text, "socket: permission denied");
  }
}

}  // namespace
}  // namespace app
