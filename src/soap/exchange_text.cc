#include "soap/exchange_text.h"

#include "base/quote.h"

namespace soap {

std::string TransportText(std::string_view url, std::string_view cause) {
  return "Post " + base::Quote(url) + ": " + std::string(cause);
}

std::string StatusText(std::string_view path, std::string_view status) {
  return "POST " + base::Quote(path) + ": " + std::string(status);
}

std::string UrlPath(std::string_view url) {
  size_t scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return "/";
  std::string_view path = rest.substr(slash);
  path = path.substr(0, path.find_first_of("?#"));
  return std::string(path);
}

}  // namespace soap
