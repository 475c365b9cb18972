#include "app/endpoint.h"

#include <arpa/inet.h>

#include <string_view>

#include "base/build_config.h"
#include "base/quote.h"

namespace app {
namespace {

// The longest DNS name and label (RFC 1035), without the trailing dot.
constexpr size_t kMaxNameLength = 253;
constexpr size_t kMaxLabelLength = 63;
constexpr unsigned kMaxPort = 65535;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool IsIp(int family, std::string_view text) {
  unsigned char buf[16];
  return inet_pton(family, std::string(text).c_str(), buf) == 1;
}

// Letters, digits and hyphens, in labels of 1 to 63 that neither begin nor
// end with a hyphen, with an optional trailing dot. A name whose last label
// is all digits can only be an IPv4 address, and must be a valid one.
bool IsNameOrIpv4(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > kMaxNameLength) return false;
  std::string_view rest = name;
  std::string_view last;
  while (true) {
    size_t dot = rest.find('.');
    std::string_view label = rest.substr(0, dot);
    if (label.empty() || label.size() > kMaxLabelLength || label.front() == '-' || label.back() == '-')
      return false;
    for (char c : label)
      if (!IsAlnum(c) && c != '-') return false;
    last = label;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  for (char c : last)
    if (!IsDigit(c)) return true;
  return IsIp(AF_INET, name);
}

bool IsPort(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (!IsDigit(c)) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= kMaxPort;
}

// The host as the URL's authority: itself, or a bare IPv6 address in
// brackets; empty when it is not a host.
std::string Authority(std::string_view host) {
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    if (close == std::string_view::npos || !IsIp(AF_INET6, host.substr(1, close - 1))) return {};
    std::string_view after = host.substr(close + 1);
    if (!after.empty() && !(after.front() == ':' && IsPort(after.substr(1)))) return {};
    return std::string(host);
  }
  // Two colons or more: only an IPv6 address, which takes no port without
  // brackets.
  if (IsIp(AF_INET6, host)) return "[" + std::string(host) + "]";
  size_t colon = host.find(':');
  std::string_view name = host.substr(0, colon);
  if (colon != std::string_view::npos && !IsPort(host.substr(colon + 1))) return {};
  return IsNameOrIpv4(name) ? std::string(host) : std::string();
}

}  // namespace

std::string withoutUserInfo(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority = std::string_view(url).substr(start, end == std::string::npos ? end : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return url;
  return url.substr(0, start) + url.substr(start + at + 1);
}

base::Result<std::string> endpointUrl(const std::string& host) {
  if (host.empty()) return std::string("https://") + base::kApiHost + "/sdk";
  std::string authority = Authority(host);
  if (authority.empty())
    return base::Fail("host " + base::Quote(host) + " is not a DNS name or IP address with an optional :port");
  return "https://" + authority + "/sdk";
}

}  // namespace app
