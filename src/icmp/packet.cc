/*
 * Writes echo requests and judges received messages byte by byte, in network order whatever the
 * host's own order is. A request is filled in first and summed last. A received message is checked
 * from the outside in: common header, type, echo fields, payload length, tracker. The tracker
 * links the two directions, as JudgeMessage looks for it at the payload offset where BuildRequest
 * put it.
 */
#include "icmp/packet.h"

#include <algorithm>

namespace icmp {
namespace {

// Offsets in an echo message.
constexpr size_t kTypeOffset = 0;
constexpr size_t kChecksumOffset = 2;
constexpr size_t kIdOffset = 4;
constexpr size_t kSeqOffset = 6;
// Every ICMP message starts with type, code and checksum.
constexpr size_t kCommonHeaderSize = 4;
// An echo body starts with identifier and sequence number.
constexpr size_t kEchoFieldsSize = 4;

void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

uint16_t InternetChecksum(std::span<const uint8_t> data) {
  uint32_t sum = 0;
  size_t i = 0;
  // Written as i + 1 < size because size - 1 would wrap around for empty data.
  for (; i + 1 < data.size(); i += 2) sum += GetU16(&data[i]);
  // An odd last byte is the high half of a word: 0x01 alone adds 0x0100.
  if (i < data.size()) sum += static_cast<uint32_t>(data[i]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

Request BuildRequest(Family family, uint16_t id, uint16_t seq, int64_t sendTimeNs,
                     const Tracker& tracker) {
  Request r{};
  r[kTypeOffset] = family == Family::kV4 ? kEchoRequestV4 : kEchoRequestV6;
  PutU16(&r[kIdOffset], id);
  PutU16(&r[kSeqOffset], seq);
  // The conversion keeps the two's complement bits, so the shifts below work on negative times
  // too.
  auto t = static_cast<uint64_t>(sendTimeNs);
  for (size_t i = 0; i < kSendTimeSize; ++i)
    r[kHeaderSize + i] = static_cast<uint8_t>(t >> (8 * (kSendTimeSize - 1 - i)));
  std::copy(tracker.begin(), tracker.end(), r.begin() + kHeaderSize + kSendTimeSize);
  // Must come last, while the checksum field is still 0: the sum covers the whole message, that
  // field included.
  if (family == Family::kV4) PutU16(&r[kChecksumOffset], InternetChecksum(r));
  return r;
}

Verdict JudgeMessage(std::span<const uint8_t> message, Family family, const Tracker& tracker) {
  if (message.size() < kCommonHeaderSize)
    return {Verdict::kError, 0, "error parsing icmp message: message too short"};
  const uint8_t reply = family == Family::kV4 ? kEchoReplyV4 : kEchoReplyV6;
  // Compared before the echo fields are required, so a four-byte message of another type is
  // ignored and not an error.
  if (message[kTypeOffset] != reply) return {};
  if (message.size() < kCommonHeaderSize + kEchoFieldsSize)
    return {Verdict::kError, 0, "error parsing icmp message: message too short"};
  std::span<const uint8_t> payload = message.subspan(kHeaderSize);
  if (payload.size() < kPayloadSize) {
    return {Verdict::kError, 0,
            "insufficient data received; got: " + std::to_string(payload.size()) + " " +
                FormatBytes(payload)};
  }
  // The send time in front of the tracker is skipped, and bytes behind the tracker are allowed.
  if (!std::equal(tracker.begin(), tracker.end(), payload.begin() + kSendTimeSize)) return {};
  return {Verdict::kReply, GetU16(&message[kSeqOffset]), {}};
}

std::string FormatBytes(std::span<const uint8_t> bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ' ';
    out += std::to_string(bytes[i]);
  }
  out += ']';
  return out;
}

}  // namespace icmp
