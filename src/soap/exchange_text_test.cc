/*
 * Pins the exact wording of transport and status errors, and the path cut from a URL.
 */
#include "soap/exchange_text.h"

#include <gtest/gtest.h>

namespace soap {
namespace {

TEST(ExchangeText, Forms) {
  EXPECT_EQ(TransportText("https://esxi.localdomain/sdk", kDeadlineText),
            "Post \"https://esxi.localdomain/sdk\": context deadline exceeded");
  EXPECT_EQ(StatusText("/sdk", "503 Service Unavailable"), "POST \"/sdk\": 503 Service Unavailable");
  // A reason phrase that would set a terminal's title and clear its screen.
  EXPECT_EQ(StatusText("/sdk", "503 \x1b]0;owned\a\x1b[2J Unavailable\r"),
            "POST \"/sdk\": 503 \\x1b]0;owned\\a\\x1b[2J Unavailable\\r");
}

// The IPv6 row has colons in its host and both a query and a fragment; the path ends at the '?',
// which comes first. The last row has no slash after the host and gives "/".
TEST(UrlPath, Table) {
  struct Case {
    const char *url, *path;
  } cases[] = {
      {"https://esxi.localdomain/sdk", "/sdk"},
      {"https://127.0.0.1:8443/sdk", "/sdk"},
      {"https://[::1]:8443/a/b?x=1#f", "/a/b"},
      {"https://esxi.localdomain", "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(UrlPath(c.url), c.path) << c.url;
}

}  // namespace
}  // namespace soap
