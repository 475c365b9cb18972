#include "soap/testing/stalled_send.h"

#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>

namespace soap::fake {
namespace {

std::atomic<bool> armed{false};
std::atomic<int> passingLeft{0};
// The stalled socket, by its local port: its descriptor's number may be
// given to the next connection once it is closed.
std::atomic<int> stalledPort{-1};
// Some send has stalled there since StallSendsAfter.
std::atomic<bool> stalled{false};

int LocalPort(int fd) {
  sockaddr_storage a{};
  socklen_t size = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0) return -1;
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  return -1;
}

}  // namespace

void StallSendsAfter(int passing) {
  passingLeft = passing;
  stalledPort = -1;
  stalled = false;
  armed = true;
}

void StopStalling() { armed = false; }

// Whether a send on `fd` is to fail as if the socket were full.
bool Stalls(int fd) {
  if (!armed) return false;
  int port = LocalPort(fd);
  int expected = -1;
  stalledPort.compare_exchange_strong(expected, port);
  if (port != stalledPort || passingLeft-- > 0) return false;
  stalled = true;
  return true;
}

bool ReadsWait(int fd) {
  if (!armed || stalled) return false;
  int port = stalledPort;
  return port != -1 && LocalPort(fd) == port;
}

}  // namespace soap::fake

// Found before the C library's by every library of this binary, libcurl
// included (the executable's symbols come first).
extern "C" ssize_t send(int fd, const void* buffer, size_t length, int flags) {
  using Send = ssize_t (*)(int, const void*, size_t, int);
  static const Send real = reinterpret_cast<Send>(dlsym(RTLD_NEXT, "send"));
  if (soap::fake::Stalls(fd)) {
    errno = EAGAIN;
    return -1;
  }
  return real(fd, buffer, length, flags);
}

extern "C" ssize_t recv(int fd, void* buffer, size_t length, int flags) {
  using Recv = ssize_t (*)(int, void*, size_t, int);
  static const Recv real = reinterpret_cast<Recv>(dlsym(RTLD_NEXT, "recv"));
  if (soap::fake::ReadsWait(fd)) {
    errno = EAGAIN;
    return -1;
  }
  return real(fd, buffer, length, flags);
}
