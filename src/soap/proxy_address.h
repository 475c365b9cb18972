// The proxy address from the environment, checked before libcurl sees it:
// libcurl words a bad one with the whole address, its password included.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace soap {

// The address as it may be shown: without its user information (a user name
// and password before an '@'). "http://u:pw@proxy:3128" gives
// "http://proxy:3128"; an address that does not parse keeps its scheme and
// what follows its last '@'.
std::string ShownProxy(std::string_view proxy);

// Why libcurl cannot use `proxy`, worded as libcurl words it but with the
// address shown by ShownProxy: "Unsupported proxy scheme for
// 'ftp://proxy:3128'" (a scheme other than http, https, socks4, socks4a,
// socks5 and socks5h; none means http), "Unsupported proxy syntax in
// 'http://[::1'". None for a usable address or an empty one (no proxy).
std::optional<std::string> ProxyProblem(std::string_view proxy);

}  // namespace soap
