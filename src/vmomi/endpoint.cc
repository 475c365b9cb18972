// Connect over the real transport: the endpoint URL without user information.
#include "soap/https_caller.h"
#include "vmomi/connector.h"

namespace vmomi {

std::string WithoutUserInfo(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority = std::string_view(url).substr(start, end == std::string::npos ? end : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return url;
  return url.substr(0, start) + url.substr(start + at + 1);
}

base::Result<std::unique_ptr<VimClient>> Connect(const std::string& url, const std::string& user,
                                                 const std::string& password) {
  base::Clock& clock = SystemClockInstance();
  // The credentials travel only inside the Login body, never in the address
  // that requests are posted to (and so in no request line, header or error).
  auto caller = soap::NewHttpsCaller(WithoutUserInfo(url), clock);
  if (!caller) return std::unexpected(std::move(caller.error()));
  return Connect(std::move(*caller), user, password, ProcessLoginLocale(), clock);
}

}  // namespace vmomi
