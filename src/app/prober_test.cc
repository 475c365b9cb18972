// The prober over the real ICMP echo client, on the loopback address of a
// network namespace of the test's own, under each setting of the kernel's
// ping group range.
#include "app/prober.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/testing/watch_fakes.h"

namespace app {
namespace {

// Brings the namespace's loopback up and sets its ping group range.
bool SetUpNetwork(const char* range) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  up = up && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  close(fd);
  // /proc/sys/net shows the namespace of the process that opens it.
  int sysctl = open("/proc/sys/net/ipv4/ping_group_range", O_WRONLY | O_CLOEXEC);
  if (sysctl < 0) return false;
  bool set = write(sysctl, range, std::strlen(range)) == static_cast<ssize_t>(std::strlen(range));
  close(sysctl);
  return up && set;
}

// Runs `body` in a child process in a new network namespace whose loopback is
// up and whose ping group range is `range`, and returns what it gave; nullopt
// when this process may not make a network namespace (it is not root). The
// namespace ends with the child, which ends with this process.
std::optional<std::string> InOwnNetwork(const char* range, const std::function<std::string()>& body) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(out[0]);
    if (unshare(CLONE_NEWNET) != 0) _exit(3);
    std::string result = SetUpNetwork(range) ? body() : "network set-up failed";
    (void)!write(out[1], result.data(), result.size());
    _exit(0);
  }
  close(out[1]);
  std::string result;
  char buf[256];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) result.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) return std::nullopt;
  return result;
}

// Four requests within 15 s to 127.0.0.1: "4 replies", or the run's error;
// then any log lines of the run.
std::string PingLoopback() {
  fake::RecordingOutput out;
  EchoProber prober(out);
  auto probe = prober.Create("127.0.0.1");
  if (!probe) return "create: " + probe.error().text;
  (*probe)->SetCount(4);
  (*probe)->SetTimeout(std::chrono::seconds(15));
  auto run = (*probe)->Run();
  std::string result = run ? std::to_string((*probe)->RepliesReceived()) + " replies" : run.error().text;
  return result + out.err;
}

TEST(EchoProberTest, EmptyAddressFailsAtCreation) {
  fake::RecordingOutput out;
  EchoProber prober(out);
  auto probe = prober.Create("");
  ASSERT_FALSE(probe.has_value());
  EXPECT_EQ(probe.error().text, "addr cannot be empty");
}

TEST(EchoProberTest, LoopbackAnswersEveryRequestWhereTheGroupRangeAdmitsTheProcess) {
  auto result = InOwnNetwork("0 2147483647", PingLoopback);
  if (!result) GTEST_SKIP() << "needs a network namespace of its own (run as root)";
  EXPECT_EQ(*result, "4 replies");
}

TEST(EchoProberTest, SocketIsRefusedWhereTheGroupRangeAdmitsNoGroup) {
  auto result = InOwnNetwork("1 0", PingLoopback);
  if (!result) GTEST_SKIP() << "needs a network namespace of its own (run as root)";
  EXPECT_EQ(*result, "socket: permission denied");
}

}  // namespace
}  // namespace app
