#include "soap/proxy_address.h"

#include <curl/curl.h>

#include <memory>

namespace soap {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct TextDeleter {
  void operator()(char* s) const { curl_free(s); }
};

// The schemes libcurl's proxy code knows.
constexpr std::string_view kSchemes[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};

// The address parsed the way libcurl parses a proxy (a missing scheme is
// http); null when it does not parse.
std::unique_ptr<CURLU, UrlDeleter> Parse(std::string_view proxy) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, std::string(proxy).c_str(),
                           CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME) != CURLUE_OK)
    return nullptr;
  return url;
}

std::string Part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return {};
  std::unique_ptr<char, TextDeleter> owned(text);
  return text;
}

}  // namespace

std::string ShownProxy(std::string_view proxy) {
  if (auto url = Parse(proxy)) {
    std::string shown = Part(url.get(), CURLUPART_SCHEME) + "://" + Part(url.get(), CURLUPART_HOST);
    if (std::string port = Part(url.get(), CURLUPART_PORT); !port.empty()) shown += ":" + port;
    if (std::string path = Part(url.get(), CURLUPART_PATH); path != "/") shown += path;
    return shown;
  }
  size_t scheme = proxy.find("://");
  std::string_view head = scheme == std::string_view::npos ? "" : proxy.substr(0, scheme + 3);
  std::string_view rest = scheme == std::string_view::npos ? proxy : proxy.substr(scheme + 3);
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return std::string(head) + std::string(rest);
}

std::optional<std::string> ProxyProblem(std::string_view proxy) {
  if (proxy.empty()) return std::nullopt;
  auto url = Parse(proxy);
  if (!url) return "Unsupported proxy syntax in '" + ShownProxy(proxy) + "'";
  std::string scheme = Part(url.get(), CURLUPART_SCHEME);
  for (std::string_view known : kSchemes)
    if (scheme == known) return std::nullopt;
  return "Unsupported proxy scheme for '" + ShownProxy(proxy) + "'";
}

}  // namespace soap
