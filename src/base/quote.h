// Texts shown safely: quoting between double quotes with backslash escapes
// for what would not read back as itself (a repeated YAML key in its problem
// text, the endpoint URL in a failed exchange), and the escaping of the
// controls in a host's texts, so that they cannot break a line or drive a
// terminal.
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
// and U+0020, in ascending order (generated, printable_ranges.cc).
extern const std::span<const CodeRange> kPrintableRanges;

// Whether code point `c` is printable in the sense above.
bool IsPrintable(uint32_t c);

// `text` in double quotes: \" and \\ for quotes and backslashes, \a \b \f \n
// \r \t \v, \xHH for other control characters and for bytes that are not valid
// UTF-8, \uXXXX or \UXXXXXXXX for other unprintable characters; anything else
// unchanged.
std::string Quote(std::string_view text);

// `text` with its controls shown in Quote's escaped forms and everything else
// unchanged, byte for byte: C0 controls and DEL (\n, \r, \t, \a, \b, \f,
// \v, else \xHH, as \x1b), C1 controls (\u0080 to \u009f), the bidi
// embeddings, overrides and isolates U+202A-U+202E and U+2066-U+2069, the line
// and paragraph separators U+2028 and U+2029 (\u202e, \u2028), and bytes that
// are not valid UTF-8 (\xHH). A backslash stays as it is, so the result is
// for reading, not for decoding: a host can write "\n" but cannot end a line.
// Applied where a host's text enters the system (a reason phrase, a fault, a
// task's message, a property's value), which covers every place it is shown.
std::string EscapeControls(std::string_view text);

}  // namespace base
