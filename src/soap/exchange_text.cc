/*
 * Words the errors of a failed exchange and cuts from a URL the path that a status error quotes.
 * URLs and paths go through base::Quote and a status through base::EscapeControls; causes,
 * operations and limits are put in as given.
 */
#include "soap/exchange_text.h"

#include <array>

#include "base/quote.h"
#include "soap/reply_limits.h"

namespace soap {

std::string TransportText(std::string_view url, std::string_view cause) {
  return "Post " + base::Quote(url) + ": " + std::string(cause);
}

std::string StatusText(std::string_view path, std::string_view status) {
  return "POST " + base::Quote(path) + ": " + base::EscapeControls(status);
}

std::string LimitText(std::string_view operation, std::string_view limit) {
  return std::string(operation) + ": reply over the limit of " + std::string(limit);
}

std::string_view LimitName(Limit limit) {
  // Static, so the returned view stays valid after the call. The order must be that of Limit's
  // enumerators, whose value is the index.
  static const std::array<std::string, 6> names = {
      std::to_string(kMaxTextBytes) + " bytes in one text",
      std::to_string(kMaxDepth) + " nested elements",
      std::to_string(kMaxReplyBytes) + " bytes",
      std::to_string(kMaxTagBytes) + " bytes in one tag",
      std::to_string(kMaxAttributes) + " attributes in one element",
      std::to_string(kMaxNamespaces) + " namespace declarations in scope",
  };
  return names[static_cast<size_t>(limit)];
}

std::string OutOfMemoryText(std::string_view operation) {
  return std::string(operation) + ": out of memory reading the reply";
}

std::string UrlPath(std::string_view url) {
  size_t scheme = url.find("://");
  // Skipping the scheme keeps its two slashes from being taken for the start of the path.
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return "/";
  std::string_view path = rest.substr(slash);
  path = path.substr(0, path.find_first_of("?#"));
  return std::string(path);
}

}  // namespace soap
