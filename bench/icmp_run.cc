// One run of the ICMP echo client against an answering loopback address,
// the way a cycle makes it (4 replies, 15 s limit). Reports how long the run
// takes to return once its fourth reply is in, and the CPU time of a run.
//
// Needs datagram ICMP sockets: when the ping group range refuses them and the
// process is root, it moves into a network namespace of its own (loopback
// only) and opens the range there; otherwise it says so and does nothing.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "icmp/echo_loop.h"
#include "icmp/echo_probe.h"
#include "icmp/identity.h"
#include "icmp/log_line.h"
#include "icmp/datagram_socket.h"
#include "icmp/target.h"

namespace {

using Clock = std::chrono::steady_clock;

// A cycle's settings.
constexpr int kCount = 4;
constexpr auto kTimeout = std::chrono::seconds(15);
// When the fourth request goes out, on the run's clock.
constexpr auto kFourthRequest = std::chrono::seconds(3);
// Runs measured per benchmark; each lasts about 3 s.
constexpr int kRuns = 5;

double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// This thread's CPU time, user and system, as the scheduler counts it (finer
// than getrusage's tick-based figures).
double ThreadCpuUs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

bool PingSocketsAllowed() {
  int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// Empty when datagram ICMP sockets can be opened (perhaps after moving into a
// namespace of our own); otherwise why not.
std::string MakePingSocketsAllowed() {
  if (PingSocketsAllowed()) return {};
  if (geteuid() != 0) return "the ping group range refuses datagram ICMP sockets and we are not root";
  if (unshare(CLONE_NEWNET) < 0) return std::string("unshare: ") + std::strerror(errno);
  int fd = open("/proc/sys/net/ipv4/ping_group_range", O_WRONLY);
  if (fd < 0 || write(fd, "0 2147483647", 12) != 12) return "cannot open the ping group range";
  close(fd);
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  if (ioctl(s, SIOCGIFFLAGS, &ifr) < 0) return "SIOCGIFFLAGS lo failed";
  ifr.ifr_flags |= IFF_UP;
  if (ioctl(s, SIOCSIFFLAGS, &ifr) < 0) return "SIOCSIFFLAGS lo failed";
  close(s);
  return PingSocketsAllowed() ? "" : "datagram ICMP sockets still refused";
}

// The real socket, noting when the last message was read.
class Watched final : public icmp::Socket {
 public:
  explicit Watched(icmp::Socket& t) : t_(t) {}
  int SetTtl(int ttl) override { return t_.SetTtl(ttl); }
  int Send(std::span<const uint8_t> m) override { return t_.Send(m); }
  Wake Wait(std::optional<base::TimePoint> until) override { return t_.Wait(until); }
  ssize_t Read(std::span<uint8_t> b) override {
    ssize_t n = t_.Read(b);
    if (n > 0) lastRead = Clock::now();
    return n;
  }
  Clock::time_point lastRead{};

 private:
  icmp::Socket& t_;
};

// The public path: EchoProbe::Run. Its length past 3 s bounds the time from
// the fourth reply to the return from above (it also holds the socket's
// opening, the round trip and the lateness of the 3 s timer).
void BM_EchoProbeRun(benchmark::State& state) {
  double overshootUs = 0, cpuUs = 0;
  for (auto _ : state) {
    auto probe = icmp::EchoProbe::Create("127.0.0.1");
    if (!probe) return state.SkipWithError(probe.error().text.c_str());
    (*probe)->SetCount(kCount);
    (*probe)->SetTimeout(kTimeout);
    double cpu0 = ThreadCpuUs();
    auto t0 = Clock::now();
    auto st = (*probe)->Run(icmp::LogFatal);
    auto t1 = Clock::now();
    cpuUs += ThreadCpuUs() - cpu0;
    if (!st) return state.SkipWithError(st.error().text.c_str());
    if ((*probe)->Stats().packetsRecv != kCount) return state.SkipWithError("replies missing");
    overshootUs += Us(t1 - t0 - kFourthRequest);
  }
  state.counters["run_minus_3s_us"] = overshootUs / static_cast<double>(state.iterations());
  state.counters["cpu_us_per_probe"] = cpuUs / static_cast<double>(state.iterations());
}

// The loop alone, on the real socket: from reading the fourth reply to the
// loop's return.
void BM_FourthReplyToReturn(benchmark::State& state) {
  double tailUs = 0;
  auto target = icmp::Resolve("127.0.0.1");
  for (auto _ : state) {
    auto socket = icmp::DatagramSocket::Open(*target);
    if (!socket) return state.SkipWithError(socket.error().text.c_str());
    Watched watched(**socket);
    icmp::LoopSettings s;
    s.family = target->family;
    s.id = icmp::DrawIdentifier();
    s.tracker = *icmp::DrawTracker();
    s.count = kCount;
    s.timeout = kTimeout;
    s.interval = std::chrono::seconds(1);
    s.ttl = 64;
    icmp::EchoStats stats;
    base::SystemClock clock;
    auto st = icmp::RunLoop(s, watched, clock, icmp::LogFatal, stats);
    auto end = Clock::now();
    if (!st || stats.packetsRecv != kCount) return state.SkipWithError("run failed");
    tailUs += Us(end - watched.lastRead);
  }
  state.counters["reply_read_to_return_us"] = tailUs / static_cast<double>(state.iterations());
}

BENCHMARK(BM_EchoProbeRun)->Iterations(kRuns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FourthReplyToReturn)->Iterations(kRuns)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::string why = MakePingSocketsAllowed();
  if (!why.empty()) {
    std::printf("icmp_run: skipped: %s\n", why.c_str());
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
