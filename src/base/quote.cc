#include "base/quote.h"

#include <algorithm>

#include "base/output.h"
#include "base/utf8.h"

namespace base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendHexByte(std::string& out, unsigned char c) {
  out += "\\x";
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xf]);
}

}  // namespace

bool IsPrintable(uint32_t c) {
  auto it = std::upper_bound(kPrintableRanges.begin(), kPrintableRanges.end(), c,
                             [](uint32_t v, const CodeRange& r) { return v < r.low; });
  return it != kPrintableRanges.begin() && c <= std::prev(it)->high;
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    uint32_t rune = 0;
    size_t n = DecodeRune(text, i, rune);
    if (n == 0) {
      AppendHexByte(out, static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    if (rune == '"' || rune == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(rune));
    } else if (IsPrintable(rune)) {
      out.append(text.substr(i, n));
    } else {
      switch (rune) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (rune < 0x20 || rune == 0x7f)
            AppendHexByte(out, static_cast<unsigned char>(rune));
          else if (rune < 0x10000)
            out += base::Sprintf("\\u%04x", rune);
          else
            out += base::Sprintf("\\U%08x", rune);
      }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

}  // namespace base
