#include "base/quote.h"

#include <algorithm>

#include "base/output.h"

namespace base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes the UTF-8 sequence at `s[i]`; gives its length, or 0 when the bytes
// there are not valid UTF-8 (overlong forms and surrogates included).
size_t DecodeRune(std::string_view s, size_t i, uint32_t& rune) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  auto cont = [&](size_t k) { return i + k < s.size() && (b(k) & 0xc0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) {
    rune = c;
    return 1;
  }
  if (c >= 0xc2 && c <= 0xdf && cont(1)) {
    rune = (c & 0x1fu) << 6 | (b(1) & 0x3fu);
    return 2;
  }
  if (c >= 0xe0 && c <= 0xef && cont(1) && cont(2)) {
    rune = (c & 0x0fu) << 12 | (b(1) & 0x3fu) << 6 | (b(2) & 0x3fu);
    if (rune < 0x800 || (rune >= 0xd800 && rune <= 0xdfff)) return 0;
    return 3;
  }
  if (c >= 0xf0 && c <= 0xf4 && cont(1) && cont(2) && cont(3)) {
    rune = (c & 0x07u) << 18 | (b(1) & 0x3fu) << 12 | (b(2) & 0x3fu) << 6 | (b(3) & 0x3fu);
    if (rune < 0x10000 || rune > 0x10ffff) return 0;
    return 4;
  }
  return 0;
}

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
