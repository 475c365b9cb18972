#include "soap/proxy_address.h"

#include <gtest/gtest.h>

namespace soap {
namespace {

TEST(ProxyAddress, ProblemsAreWordedWithoutUserInformation) {
  struct Case {
    const char* proxy;
    std::optional<std::string> problem;
    const char* shown;
  } cases[] = {
      {"", std::nullopt, ""},
      {"http://proxy.example:3128", std::nullopt, "http://proxy.example:3128"},
      {"http://puser:ProxyPassw0rd@proxy.example:3128", std::nullopt, "http://proxy.example:3128"},
      {"puser:pw@10.0.0.1:3128", std::nullopt, "http://10.0.0.1:3128"},  // no scheme: http
      {"HTTPS://proxy.example", std::nullopt, "https://proxy.example"},
      {"socks5h://u@proxy.example:1080", std::nullopt, "socks5h://proxy.example:1080"},
      {"ftp://puser:ProxyPassw0rd@proxy.example:3128", "Unsupported proxy scheme for 'ftp://proxy.example:3128'",
       "ftp://proxy.example:3128"},
      {"http://puser:ProxyPassw0rd@[::1", "Unsupported proxy syntax in 'http://[::1'", "http://[::1"},
      {"http://pu ser:p@ss@proxy", "Unsupported proxy syntax in 'http://proxy'", "http://proxy"},
      {"http://[::1]:3128/", std::nullopt, "http://[::1]:3128"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProxyProblem(c.proxy), c.problem) << c.proxy;
    EXPECT_EQ(ShownProxy(c.proxy), c.shown) << c.proxy;
  }
}

}  // namespace
}  // namespace soap
