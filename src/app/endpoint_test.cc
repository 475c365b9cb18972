#include "app/endpoint.h"

#include <gtest/gtest.h>

#include "base/build_config.h"

namespace app {
namespace {

TEST(EndpointUrlTest, EmptyHostIsTheBuiltInName) {
  EXPECT_EQ(endpointUrl("").value(), std::string("https://") + base::kApiHost + "/sdk");
}

TEST(EndpointUrlTest, TakesHostsWithOrWithoutPort) {
  struct {
    const char* host;
    const char* url;
  } cases[] = {
      {"esxi2.example.org", "https://esxi2.example.org/sdk"},
      {"ESXi-2.Example.org.", "https://ESXi-2.Example.org./sdk"},
      {"esxi2", "https://esxi2/sdk"},
      {"esxi2.example.org:8443", "https://esxi2.example.org:8443/sdk"},
      {"192.0.2.7", "https://192.0.2.7/sdk"},
      {"192.0.2.7:443", "https://192.0.2.7:443/sdk"},
      {"[2001:db8::7]", "https://[2001:db8::7]/sdk"},
      {"[2001:db8::7]:65535", "https://[2001:db8::7]:65535/sdk"},
      {"2001:db8::7", "https://[2001:db8::7]/sdk"},
      {"::ffff:192.0.2.7", "https://[::ffff:192.0.2.7]/sdk"},
      {"1host.example", "https://1host.example/sdk"},
  };
  for (const auto& c : cases) {
    auto url = endpointUrl(c.host);
    ASSERT_TRUE(url) << c.host << ": " << url.error().text;
    EXPECT_EQ(*url, c.url);
  }
}

TEST(EndpointUrlTest, RefusesWhatIsNotAHostNamingTheValue) {
  const char* cases[] = {
      "esxi example.org", "https://esxi.example.org", "esxi.example.org/sdk", "user@esxi.example.org",
      "esxi.example.org:", "esxi.example.org:0", "esxi.example.org:65536", "esxi.example.org:+443",
      "esxi.example.org:https", "esxi..example.org", ".esxi", "-esxi.example.org", "esxi-.example.org",
      "esxi_2.example.org", "256.0.2.7", "192.0.2", "192.0.2.7:1:2", "[2001:db8::7", "[esxi]",
      "[2001:db8::7]8443", "[2001:db8::7]:", "fe80::1%eth0", "esxi?x=1", "esxi#x", "\xC3\xA9sxi",
      "a\nb",
  };
  for (const char* host : cases) {
    auto url = endpointUrl(host);
    ASSERT_FALSE(url) << host << " gave " << *url;
  }
  EXPECT_EQ(endpointUrl("esxi example.org:8443").error().text,
            "host \"esxi example.org:8443\" is not a DNS name or IP address with an optional :port");
  EXPECT_EQ(endpointUrl("a\tb").error().text, "host \"a\\tb\" is not a DNS name or IP address with an optional :port");
  EXPECT_EQ(endpointUrl(std::string(64, 'a')).error().text.substr(0, 10), "host \"aaaa");
  EXPECT_TRUE(endpointUrl(std::string(63, 'a')));
}

TEST(WithoutUserInfoTest, DropsTheCredentialsOfTheUrl) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"https://esxi.localdomain/sdk", "https://esxi.localdomain/sdk"},
      {"https://root:secret@esxi.localdomain/sdk", "https://esxi.localdomain/sdk"},
      {"https://a@b:p@ss@esxi.localdomain:8443/sdk", "https://esxi.localdomain:8443/sdk"},
      {"https://esxi.localdomain/sdk?user=a@b", "https://esxi.localdomain/sdk?user=a@b"},
  };
  for (const Case& c : cases) EXPECT_EQ(withoutUserInfo(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace app
