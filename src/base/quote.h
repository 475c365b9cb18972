// Quoting of a text between double quotes, with backslash escapes for what
// would not read back as itself: a repeated YAML key in its problem text, and
// the endpoint URL in a failed exchange.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace base {

// An inclusive range of Unicode code points.
struct CodeRange {
  uint32_t low;
  uint32_t high;
};

// The printable code points: letters, marks, numbers, punctuation, symbols
// and U+0020, in ascending order (generated, printable_table.cc).
extern const std::span<const CodeRange> kPrintableRanges;

// Whether code point `c` is printable in the sense above.
bool IsPrintable(uint32_t c);

// `text` in double quotes: \" and \\ for quotes and backslashes, \a \b \f \n
// \r \t \v, \xHH for other control characters and for bytes that are not valid
// UTF-8, \uXXXX or \UXXXXXXXX for other unprintable characters; anything else
// unchanged.
std::string Quote(std::string_view text);

}  // namespace base
