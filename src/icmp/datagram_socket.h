// The real ICMP socket of a run: an unprivileged datagram socket (ICMPv6 for
// IPv6) bound to the wildcard address, and its wait by ppoll.
#pragma once

#include <poll.h>

#include <memory>
#include <vector>

#include "base/error.h"
#include "icmp/echo_group.h"
#include "icmp/echo_loop.h"
#include "icmp/target.h"

namespace icmp {

class DatagramSocket final : public Socket {
 public:
  // Opens and binds the socket for `target`'s family. Fails with
  // "socket: permission denied" outside the kernel's ping group range, or
  // "bind: ..." and the system's text.
  static base::Result<std::unique_ptr<DatagramSocket>> Open(const Target& target);
  ~DatagramSocket() override;
  DatagramSocket(const DatagramSocket&) = delete;
  DatagramSocket& operator=(const DatagramSocket&) = delete;

  int SetTtl(int ttl) override;
  int Send(std::span<const uint8_t> message) override;
  Wake Wait(std::optional<base::TimePoint> until) override;
  ssize_t Read(std::span<uint8_t> buffer) override;
  // The socket, for a group's wait.
  int fd() const { return fd_; }

 private:
  DatagramSocket(int fd, const Target& target) : fd_(fd), target_(target) {}
  int fd_;
  Target target_;
};

// The real wait of a group: one ppoll over the sockets of the runs still going.
class PollWaiter final : public GroupWaiter {
 public:
  // fds[i] is the socket of run i.
  explicit PollWaiter(std::vector<int> fds) : fds_(std::move(fds)) {}
  // The socket of the next run, one that joins the group.
  void Add(int fd) { fds_.push_back(fd); }
  // Also ends each wait when `fd` can be read (a joiner's descriptor); -1 for none.
  void WakeOn(int fd) { wake_ = fd; }
  int Wait(std::span<const size_t> members, std::optional<base::TimePoint> until,
           std::vector<char>& readable) override;

 private:
  std::vector<int> fds_;
  int wake_ = -1;
  std::vector<pollfd> polled_;
};

}  // namespace icmp
