#include "icmp/echo_loop.h"

#include <cerrno>
#include <set>
#include <vector>

#include "base/output.h"

namespace icmp {
namespace {

// Lines about unprocessable messages written in one run; a flood of them is
// summed up in one further line at the end of the run.
constexpr int kPacketErrorLines = 10;

}  // namespace

class EchoRun::State {
 public:
  State(const LoopSettings& s, Socket& t, base::Clock& clock, const LogSink& log, EchoStats& stats,
        std::span<uint8_t> buffer)
      : s_(s), t_(t), clock_(clock), log_(log), stats_(stats), buffer_(buffer) {}

  void Start() {
    start_ = clock_.Now();
    nextSend_ = start_;
    if (s_.timeout > base::Duration::zero()) end_ = start_ + s_.timeout;
    Tick();
  }

  void Tick() {
    while (!result_) {
      base::TimePoint now = clock_.Now();
      if (end_ && now >= *end_) return End({});
      if (!SendingLeft() || now < nextSend_) return;
      base::Status sent = SendOne();
      if (!sent) {
        if (first_) return End(sent);
        log_("sending packet: " + sent.error().text);
      }
      first_ = false;
      nextSend_ = NextGridPoint(clock_.Now());
      if (Done()) return End({});
    }
  }

  void Readable() {
    if (result_) return;
    base::Status read = ReadAll();
    if (!read || Done()) return End(read);
    Tick();
  }

  void Fail(base::Error error) {
    if (!result_) End(std::unexpected(std::move(error)));
  }

  bool Ended() const { return result_.has_value(); }

  std::optional<base::TimePoint> WakeAt() const {
    std::optional<base::TimePoint> until = end_;
    if (SendingLeft()) until = until ? std::min(*until, nextSend_) : nextSend_;
    return until;
  }

  base::Status Finish() {
    if (packetErrorsLeftOut_ > 0)
      log_(base::Sprintf("processing received packet: %d more such messages, not logged",
                         packetErrorsLeftOut_));
    packetErrorsLeftOut_ = 0;
    return result_ ? *result_ : base::Status{};
  }

 private:
  void End(base::Status result) { result_ = std::move(result); }

  bool SendingLeft() const { return s_.count == 0 || stats_.packetsSent < s_.count; }
  bool Done() const { return s_.count > 0 && stats_.packetsRecv >= s_.count; }

  // Requests go out at whole intervals of the run's clock; one that went out
  // late does not shift the ones after it.
  base::TimePoint NextGridPoint(base::TimePoint now) const {
    if (s_.interval <= base::Duration::zero()) return now;
    auto passed = (now - start_) / s_.interval;
    return start_ + (passed + 1) * s_.interval;
  }

  base::Status SendOne() {
    Request r = BuildRequest(s_.family, s_.id, seq_, clock_.WallNs(), s_.tracker);
    if (int err = t_.SetTtl(s_.ttl); err != 0)
      return std::unexpected(base::SystemError("setsockopt", err));
    for (;;) {
      int err = t_.Send(r);
      if (err == 0) break;
      if (err == EINTR) continue;
      // Out of buffer space is passing: try again at once, but only while
      // the run has time left.
      if (err == ENOBUFS && !(end_ && clock_.Now() >= *end_)) continue;
      return std::unexpected(base::SystemError("sendto", err));
    }
    awaiting_.insert(seq_);
    ++stats_.packetsSent;
    ++seq_;
    return {};
  }

  // Reads until the socket is drained, or until the time limit or the next
  // request falls due: messages that keep arriving must not hold up either.
  base::Status ReadAll() {
    for (;;) {
      base::TimePoint now = clock_.Now();
      if (end_ && now >= *end_) return {};
      if (SendingLeft() && now >= nextSend_) return {};
      ssize_t n = t_.Read(buffer_);
      if (n == -EAGAIN || n == -EWOULDBLOCK) return {};
      if (n == -EINTR) continue;
      if (n < 0) return std::unexpected(base::SystemError("recvfrom", static_cast<int>(-n)));
      Handle(std::span<const uint8_t>(buffer_.data(), static_cast<size_t>(n)));
      if (Done()) return {};
    }
  }

  void Handle(std::span<const uint8_t> message) {
    Verdict v = JudgeMessage(message, s_.family, s_.tracker);
    switch (v.kind) {
      case Verdict::kIgnore:
        return;
      case Verdict::kError:
        if (packetErrorLines_ < kPacketErrorLines) {
          ++packetErrorLines_;
          log_("processing received packet: " + v.error);
        } else {
          ++packetErrorsLeftOut_;
        }
        return;
      case Verdict::kReply:
        // A sequence number that is not awaited was answered before (or
        // never sent): it counts apart, never as a reply.
        if (awaiting_.erase(v.seq) > 0)
          ++stats_.packetsRecv;
        else
          ++stats_.packetsRecvDuplicates;
        return;
    }
  }

  const LoopSettings& s_;
  Socket& t_;
  base::Clock& clock_;
  const LogSink& log_;
  EchoStats& stats_;
  std::span<uint8_t> buffer_;
  std::optional<base::Status> result_;  // set when the run has ended
  bool first_ = true;                   // no request sent yet
  base::TimePoint start_{};
  base::TimePoint nextSend_{};
  std::optional<base::TimePoint> end_;
  uint16_t seq_ = 0;
  std::set<uint16_t> awaiting_;
  int packetErrorLines_ = 0;
  int packetErrorsLeftOut_ = 0;
};

EchoRun::EchoRun(const LoopSettings& settings, Socket& socket, base::Clock& clock, const LogSink& log,
                 EchoStats& stats, std::span<uint8_t> buffer)
    : state_(std::make_unique<State>(settings, socket, clock, log, stats, buffer)) {}
EchoRun::~EchoRun() = default;
EchoRun::EchoRun(EchoRun&&) noexcept = default;

void EchoRun::Start() { state_->Start(); }
void EchoRun::Tick() { state_->Tick(); }
void EchoRun::Readable() { state_->Readable(); }
void EchoRun::Fail(base::Error error) { state_->Fail(std::move(error)); }
bool EchoRun::Ended() const { return state_->Ended(); }
std::optional<base::TimePoint> EchoRun::WakeAt() const { return state_->WakeAt(); }
base::Status EchoRun::Finish() { return state_->Finish(); }

base::Status RunLoop(const LoopSettings& settings, Socket& socket, base::Clock& clock, const LogSink& log,
                     EchoStats& stats) {
  std::vector<uint8_t> buffer(kReadBufferSize);
  EchoRun run(settings, socket, clock, log, stats, buffer);
  run.Start();
  while (!run.Ended()) {
    Socket::Wake wake = socket.Wait(run.WakeAt());
    if (wake.err != 0 && wake.err != EINTR) {
      run.Fail(base::SystemError("ppoll", wake.err));
    } else if (wake.readable) {
      run.Readable();
    } else {
      run.Tick();
    }
  }
  return run.Finish();
}

}  // namespace icmp
