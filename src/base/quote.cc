/*
 * Makes text fit to display by walking it one UTF-8 sequence at a time and replacing what must not
 * appear raw. Quote and EscapeControls share the decoding and the escape forms. They differ in the
 * test applied: Quote escapes whatever is not printable, EscapeControls only what IsControl names,
 * so U+00A0 is escaped by the first and kept by the second.
 */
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

// Appends the escaped form of `rune`, a character that is not shown as itself.
void AppendEscaped(std::string& out, uint32_t rune) {
  switch (rune) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default:
      if (rune < 0x20 || rune == 0x7f)
        AppendHexByte(out, static_cast<unsigned char>(rune));
      else if (rune < 0x10000)
        out += base::Sprintf("\\u%04x", rune);
      else
        out += base::Sprintf("\\U%08x", rune);
  }
}

// Whether `c` can end a line, move a terminal's cursor or reorder the text
// that follows it.
bool IsControl(uint32_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069) ||
         c == 0x2028 || c == 0x2029;
}

}  // namespace

bool IsPrintable(uint32_t c) {
  // Finds the first range starting above `c`; only the one before it can hold `c`. This relies on
  // the table being in ascending order, and begin() means `c` lies below every range.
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
      // Consuming a single byte lets decoding resume at the next one, so the invalid ED A0 80
      // becomes \xed\xa0\x80.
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
      AppendEscaped(out, rune);
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    uint32_t rune = 0;
    size_t n = DecodeRune(text, i, rune);
    if (n == 0) {
      AppendHexByte(out, static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    if (IsControl(rune))
      AppendEscaped(out, rune);
    else
      out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace base
