// ICMP echo messages: the request a probe sends, and the judgement of a
// message that the datagram ICMP socket hands back.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace icmp {

enum class Family { kV4, kV6 };

// Type, code, checksum, identifier and sequence number.
inline constexpr size_t kHeaderSize = 8;
// The send time: signed nanoseconds since the epoch, big-endian.
inline constexpr size_t kSendTimeSize = 8;
// The probe's tracker, a version-4 UUID.
inline constexpr size_t kTrackerSize = 16;
// The payload of a request: send time, then tracker.
inline constexpr size_t kPayloadSize = kSendTimeSize + kTrackerSize;
// A whole echo request.
inline constexpr size_t kRequestSize = kHeaderSize + kPayloadSize;

// Echo request and reply types of ICMP (RFC 792) and ICMPv6 (RFC 4443).
inline constexpr uint8_t kEchoRequestV4 = 8;
inline constexpr uint8_t kEchoReplyV4 = 0;
inline constexpr uint8_t kEchoRequestV6 = 128;
inline constexpr uint8_t kEchoReplyV6 = 129;

using Tracker = std::array<uint8_t, kTrackerSize>;
using Request = std::array<uint8_t, kRequestSize>;

// The Internet checksum (RFC 1071) of `data`, as it goes into the message.
uint16_t InternetChecksum(std::span<const uint8_t> data);

// The echo request with sequence number `seq`. IPv4 carries its checksum;
// for IPv6 the field stays 0 and the kernel fills it in. Cannot fail.
Request BuildRequest(Family family, uint16_t id, uint16_t seq, int64_t sendTimeNs,
                     const Tracker& tracker);

// What a received message means to the probe whose tracker is given.
struct Verdict {
  enum Kind {
    kReply,   // an echo reply carrying the tracker; `seq` is its sequence number
    kIgnore,  // another type of message, or another probe's reply
    kError,   // cannot be processed; `error` says why
  };
  Kind kind = kIgnore;
  uint16_t seq = 0;
  std::string error;
};

// Judges one message as read from the socket (ICMP header first, no IP
// header). The identifier is not compared: the datagram socket only delivers
// replies to its own requests, under the identifier the kernel chose.
Verdict JudgeMessage(std::span<const uint8_t> message, Family family, const Tracker& tracker);

// Bytes as decimal numbers between brackets: "[1 2 3]", "[]" when empty.
std::string FormatBytes(std::span<const uint8_t> bytes);

}  // namespace icmp
