#include "base/error.h"

#include <cctype>
#include <cstring>

namespace base {

std::string LowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  return LowerFirst(strerror_r(err, buf, sizeof buf));
}

Error SystemError(std::string_view call, int err) {
  return Error{std::string(call) + ": " + ErrnoText(err), {}};
}

}  // namespace base
