/*
 * Pins the bytes of a request, the checksum arithmetic and the verdict on received messages.
 * Requests are compared with bytes written out by hand, so a mistake in the layout cannot hide
 * behind the code that made it. Received messages are put together by Message and GoodPayload and
 * run through one table of cases. The last test joins both halves by turning a built request into
 * its own reply.
 */
#include "icmp/packet.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>

namespace icmp {
namespace {

const Tracker kTracker = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x46, 0x17,
                          0x98, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};

TEST(BuildRequestTest, Ipv4RequestIsTheTableLaidOutBigEndianWithChecksum) {
  // 2026-12-20 13:05:09.123456789 UTC.
  const int64_t sendTime = 1797771909123456789;
  // The two bytes of 0xBEEF differ, so a swapped byte order would show.
  Request r = BuildRequest(Family::kV4, 0xBEEF, 3, sendTime, kTracker);
  std::vector<uint8_t> want = {
      8,    0,    0,    0,    0xBE, 0xEF, 0x00, 0x03,  // type, code, checksum (below), id, seq
      0x18, 0xF2, 0xF8, 0x06, 0xBE, 0x7A, 0xBF, 0x15,  // send time
  };
  want.insert(want.end(), kTracker.begin(), kTracker.end());
  uint16_t sum = static_cast<uint16_t>(r[2] << 8 | r[3]);
  // The checksum bytes are taken from the result itself, so this comparison covers the other 30
  // bytes; the checks after it cover the checksum.
  want[2] = r[2];
  want[3] = r[3];
  EXPECT_EQ(std::vector<uint8_t>(r.begin(), r.end()), want);
  // A message with a correct checksum sums to zero.
  EXPECT_NE(sum, 0);
  // With its own complement included, the folded sum is 0xffff, and the complement of that is 0.
  EXPECT_EQ(InternetChecksum(r), 0);
}

TEST(BuildRequestTest, Ipv6RequestLeavesTheChecksumToTheKernel) {
  Request r = BuildRequest(Family::kV6, 1, 0, 0, kTracker);
  EXPECT_EQ(r[0], 128);
  EXPECT_EQ(r[1], 0);
  EXPECT_EQ(r[2], 0);
  EXPECT_EQ(r[3], 0);
}

TEST(BuildRequestTest, NegativeSendTimeIsTwosComplement) {
  Request r = BuildRequest(Family::kV6, 0, 0, -2, kTracker);
  // Bytes 8 to 15 hold the send time, right behind the header.
  EXPECT_EQ(std::vector<uint8_t>(r.begin() + 8, r.begin() + 16),
            (std::vector<uint8_t>{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe}));
}

TEST(InternetChecksumTest, KnownValues) {
  // RFC 1071's example: words 0001 f203 f4f5 f6f7 sum to ddf2 (one's complement 220d).
  std::vector<uint8_t> rfc = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  EXPECT_EQ(InternetChecksum(rfc), 0x220d);
  // An odd length pads the last byte with zero.
  EXPECT_EQ(InternetChecksum(std::vector<uint8_t>{0x01}), 0xfeff);
  // Without data the sum stays 0, and its complement is 0xffff.
  EXPECT_EQ(InternetChecksum({}), 0xffff);
}

// A reply message: header with `type` and `seq`, then `payload`.
std::vector<uint8_t> Message(uint8_t type, uint16_t seq, std::vector<uint8_t> payload) {
  std::vector<uint8_t> m(8 + payload.size());
  // The checksum 0x1234 and the identifier 0x5678 are arbitrary filler: JudgeMessage reads
  // neither. The sequence number is split by hand, high byte first, so the test does not lean on
  // the code it checks.
  const uint8_t header[8] = {type, 0, 0x12, 0x34, 0x56, 0x78, static_cast<uint8_t>(seq >> 8),
                             static_cast<uint8_t>(seq)};
  std::copy(std::begin(header), std::end(header), m.begin());
  std::copy(payload.begin(), payload.end(), m.begin() + 8);
  return m;
}

std::vector<uint8_t> GoodPayload(const Tracker& tracker) {
  // Eight filler bytes take the place of the send time, which the verdict does not depend on.
  std::vector<uint8_t> p(8, 7);
  p.insert(p.end(), tracker.begin(), tracker.end());
  return p;
}

TEST(JudgeMessageTest, Cases) {
  Tracker other = kTracker;
  // Flips one bit of the last byte, 0x1f to 0x1e, so a comparison that stopped early would wrongly
  // accept this tracker.
  other[15] ^= 1;
  std::vector<uint8_t> longer = GoodPayload(kTracker);
  // Makes the payload 25 bytes, one more than a request carries.
  longer.push_back(99);
  // A case spells out the whole verdict: seq stays 0 unless the kind is kReply, and error stays
  // empty unless it is kError.
  struct Case {
    const char* name;
    Family family;
    std::vector<uint8_t> message;
    Verdict::Kind kind;
    uint16_t seq;
    std::string error;
  } cases[] = {
      {"v4 reply", Family::kV4, Message(0, 2, GoodPayload(kTracker)), Verdict::kReply, 2, ""},
      {"v6 reply", Family::kV6, Message(129, 65535, GoodPayload(kTracker)), Verdict::kReply, 65535,
       ""},
      {"longer payload still counts", Family::kV4, Message(0, 1, longer), Verdict::kReply, 1, ""},
      {"nonzero code is not looked at", Family::kV4,
       [] {
         auto m = Message(0, 1, GoodPayload(kTracker));
         m[1] = 5;
         return m;
       }(),
       Verdict::kReply, 1, ""},
      {"another probe's tracker", Family::kV4, Message(0, 1, GoodPayload(other)), Verdict::kIgnore,
       0, ""},
      {"v4 type on a v6 socket", Family::kV6, Message(0, 1, GoodPayload(kTracker)),
       Verdict::kIgnore, 0, ""},
      {"echo request", Family::kV4, Message(8, 1, GoodPayload(kTracker)), Verdict::kIgnore, 0, ""},
      {"destination unreachable, short", Family::kV4, {3, 1, 0, 0}, Verdict::kIgnore, 0, ""},
      {"shorter than the ICMP header", Family::kV4, {0, 0, 0}, Verdict::kError, 0,
       "error parsing icmp message: message too short"},
      {"empty", Family::kV6, {}, Verdict::kError, 0,
       "error parsing icmp message: message too short"},
      {"echo body without sequence number", Family::kV6, {129, 0, 0, 0, 1, 2, 3}, Verdict::kError,
       0, "error parsing icmp message: message too short"},
      {"no payload", Family::kV4, Message(0, 1, {}), Verdict::kError, 0,
       "insufficient data received; got: 0 []"},
      {"short payload", Family::kV4, Message(0, 1, {1, 2, 3}), Verdict::kError, 0,
       "insufficient data received; got: 3 [1 2 3]"},
      {"payload one byte short", Family::kV6,
       Message(129, 1, std::vector<uint8_t>(23, 255)), Verdict::kError, 0,
       "insufficient data received; got: 23 [" + [] {
         // Builds the 23 numbers that the error text lists, one fewer than the 24 payload bytes
         // needed.
         std::string s;
         for (int i = 0; i < 23; ++i) s += i ? " 255" : "255";
         return s;
       }() + "]"},
  };
  for (const Case& c : cases) {
    // The expectations do not stop the loop, so one run reports every failing case, told apart by
    // its name.
    Verdict v = JudgeMessage(c.message, c.family, kTracker);
    EXPECT_EQ(v.kind, c.kind) << c.name;
    EXPECT_EQ(v.seq, c.seq) << c.name;
    EXPECT_EQ(v.error, c.error) << c.name;
  }
}

TEST(JudgeMessageTest, OwnRequestEchoedBackIsAReply) {
  Request r = BuildRequest(Family::kV4, 9, 7, 123, kTracker);
  // Changing the type from 8 to 0 is all it takes. The checksum was computed for the old type,
  // which does not matter here because JudgeMessage does not look at it.
  r[0] = kEchoReplyV4;
  Verdict v = JudgeMessage(r, Family::kV4, kTracker);
  EXPECT_EQ(v.kind, Verdict::kReply);
  EXPECT_EQ(v.seq, 7);
}

}  // namespace
}  // namespace icmp
