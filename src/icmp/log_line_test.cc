/*
 * Compares whole lines at fixed times, so the result depends on neither the clock nor the time
 * zone.
 */
#include "icmp/log_line.h"

#include <gtest/gtest.h>

namespace icmp {
namespace {

TEST(LogLineTest, StandardLogFormWithTwoDigitFields) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 2;
  t.tm_hour = 3;
  t.tm_min = 4;
  t.tm_sec = 5;
  EXPECT_EQ(LogLine(t, "sending packet: sendto: network is unreachable"),
            "2026/01/02 03:04:05 FATAL: sending packet: sendto: network is unreachable\n");
  // tm_mon 11 prints as 12. An empty message still leaves the space after the colon and the line
  // break.
  t.tm_mon = 11;
  t.tm_mday = 20;
  t.tm_hour = 14;
  t.tm_min = 5;
  t.tm_sec = 59;
  EXPECT_EQ(LogLine(t, ""), "2026/12/20 14:05:59 FATAL: \n");
}

}  // namespace
}  // namespace icmp
