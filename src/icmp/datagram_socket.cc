#include "icmp/datagram_socket.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace icmp {
namespace {

// The kernel's timer slack for poll is the timeout divided by this.
constexpr int64_t kPollSlackDivisor = 1000;

}  // namespace

base::Result<std::unique_ptr<DatagramSocket>> DatagramSocket::Open(const Target& target) {
  const bool v4 = target.family == Family::kV4;
  // A datagram socket with protocol ICMP is the kernel's unprivileged "ping
  // socket": it needs no capability, only a group of the process inside
  // net.ipv4.ping_group_range (EACCES otherwise). The kernel owns the
  // identifier (it is the socket's "port") and delivers only our replies.
  const int protocol = v4 ? static_cast<int>(IPPROTO_ICMP) : static_cast<int>(IPPROTO_ICMPV6);
  int fd = ::socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  if (fd < 0) return std::unexpected(base::SystemError("socket", errno));
  std::unique_ptr<DatagramSocket> t(new DatagramSocket(fd, target));

  sockaddr_storage any{};
  socklen_t len;
  if (v4) {
    reinterpret_cast<sockaddr_in*>(&any)->sin_family = AF_INET;
    len = sizeof(sockaddr_in);
  } else {
    reinterpret_cast<sockaddr_in6*>(&any)->sin6_family = AF_INET6;
    len = sizeof(sockaddr_in6);
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), len) < 0)
    return std::unexpected(base::SystemError("bind", errno));
  return t;
}

DatagramSocket::~DatagramSocket() { ::close(fd_); }

int DatagramSocket::SetTtl(int ttl) {
  int r = target_.family == Family::kV4
              ? ::setsockopt(fd_, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl)
              : ::setsockopt(fd_, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof ttl);
  return r < 0 ? errno : 0;
}

int DatagramSocket::Send(std::span<const uint8_t> message) {
  ssize_t n = ::sendto(fd_, message.data(), message.size(), 0,
                       reinterpret_cast<const sockaddr*>(&target_.addr), target_.addrLen);
  return n < 0 ? errno : 0;
}

namespace {

// The timeout of a ppoll that ends at `until`, or none.
timespec* PollTimeout(std::optional<base::TimePoint> until, timespec& ts) {
  if (!until) return nullptr;
  auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*until - base::MonoClock::now()).count();
  if (left < 0) left = 0;
  // poll lets the kernel fire up to a thousandth of the timeout late (12 ms
  // on a 12 s wait). Asking for that much less ends this wait just early;
  // the loop then waits again for the rest, whose slack is the thread's
  // timer slack (50 us).
  left -= left / kPollSlackDivisor;
  ts.tv_sec = static_cast<time_t>(left / 1000000000);
  ts.tv_nsec = static_cast<long>(left % 1000000000);
  return &ts;
}

// A pending socket error shows as POLLERR; the read then reports it.
bool CanRead(const pollfd& p) { return (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0; }

}  // namespace

DatagramSocket::Wake DatagramSocket::Wait(std::optional<base::TimePoint> until) {
  timespec ts{};
  pollfd p{fd_, POLLIN, 0};
  int r = ::ppoll(&p, 1, PollTimeout(until, ts), nullptr);
  if (r < 0) return {false, errno};
  return {r > 0 && CanRead(p), 0};
}

int PollWaiter::Wait(std::span<const size_t> members, std::optional<base::TimePoint> until,
                     std::vector<char>& readable) {
  polled_.clear();
  for (size_t i : members) {
    polled_.push_back(pollfd{fds_[i], POLLIN, 0});
    readable[i] = 0;
  }
  if (wake_ >= 0) polled_.push_back(pollfd{wake_, POLLIN, 0});
  timespec ts{};
  int r = ::ppoll(polled_.data(), polled_.size(), PollTimeout(until, ts), nullptr);
  if (r < 0) return errno;
  for (size_t k = 0; k < members.size() && r > 0; ++k) readable[members[k]] = CanRead(polled_[k]);
  return 0;
}

ssize_t DatagramSocket::Read(std::span<uint8_t> buffer) {
  ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, nullptr, nullptr);
  return n < 0 ? -errno : n;
}

}  // namespace icmp
