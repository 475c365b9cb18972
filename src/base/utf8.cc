/*
 * Chooses the sequence length from the lead byte, assembles the code point, then rejects values
 * out of range for that length. `i` must be below `s.size()`, as the lead byte is read without a
 * check.
 */
#include "base/utf8.h"

namespace base {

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
    // ED A0 80 assembles to 0xd800 and gives 0 with `rune` already overwritten, so callers must
    // test the length first.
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

}  // namespace base
