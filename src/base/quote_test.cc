#include "base/quote.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(QuoteTest, EscapesWhatWouldNotReadBack) {
  struct {
    std::string text;
    const char* quoted;
  } cases[] = {
      {"user", "\"user\""},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\0\x01\x1b\x7f", 4), "\"\\x00\\x01\\x1b\\x7f\""},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},  // é € 😀
      {"\xC2\x85\xC2\xA0\xE2\x80\x8B\xE2\x80\xA8\xEF\xBB\xBF", "\"\\u0085\\u00a0\\u200b\\u2028\\ufeff\""},
      {"\xF3\xA0\x80\x81\xF4\x8F\xBF\xBF", "\"\\U000e0001\\U0010ffff\""},
      // Bytes that are not UTF-8: a stray continuation, a truncated
      // sequence, an overlong form and an encoded surrogate.
      {"\x80x\xC3", "\"\\x80x\\xc3\""},
      {"\xC0\xAF", "\"\\xc0\\xaf\""},
      {"\xED\xA0\x80", "\"\\xed\\xa0\\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.text), c.quoted);
}

TEST(QuoteTest, PrintableIsLettersMarksNumbersPunctuationSymbolsAndSpace) {
  EXPECT_TRUE(IsPrintable(' '));
  EXPECT_TRUE(IsPrintable('~'));
  EXPECT_TRUE(IsPrintable(0x301));    // combining acute accent
  EXPECT_TRUE(IsPrintable(0x1F600));  // emoji
  EXPECT_FALSE(IsPrintable(0x7f));
  EXPECT_FALSE(IsPrintable(0xa0));    // no-break space
  EXPECT_FALSE(IsPrintable(0x3000));  // ideographic space
  EXPECT_FALSE(IsPrintable(0xe000));  // private use
  EXPECT_FALSE(IsPrintable(0x10ffff));
}

TEST(EscapeControlsTest, EscapesControlsAndKeepsPrintableTextByteForByte) {
  struct {
    std::string text;
    const char* shown;
  } cases[] = {
      {"", ""},
      {"ServerFaultCode: Cannot complete login \"x\" (a\\b)", "ServerFaultCode: Cannot complete login \"x\" (a\\b)"},
      {"\xC3\xA9t\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80", "\xC3\xA9t\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80"},
      // A backslash is kept: the text reads "\n" but holds no line break.
      {"a\\nb", "a\\nb"},
      {"x\nrestart vm succeeded\r\t", "x\\nrestart vm succeeded\\r\\t"},
      {"\x1b]0;owned\a\x1b[2J", "\\x1b]0;owned\\a\\x1b[2J"},
      {std::string("\0\x01\x1f\x7f ~", 6), "\\x00\\x01\\x1f\\x7f ~"},
      // C1 from U+0080 to U+009F; U+00A0 and on are not controls.
      {"\xC2\x80\xC2\x85\xC2\x9B\xC2\x9F\xC2\xA0", "\\u0080\\u0085\\u009b\\u009f\xC2\xA0"},
      // Bidi controls and the Unicode line breaks; their neighbours U+2027,
      // U+202F, U+2065 and U+206A stay.
      {"\xE2\x80\xAA\xE2\x80\xAE\xE2\x81\xA6\xE2\x81\xA9", "\\u202a\\u202e\\u2066\\u2069"},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\\u2028\\u2029"},
      {"\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA", "\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"},
      // Bytes that are not UTF-8, such as a reason phrase in Latin-1 or a
      // lone 8-bit CSI.
      {"Non trouv\xE9 \x9B" "2J", "Non trouv\\xe9 \\x9b2J"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControls(c.text), c.shown) << Quote(c.text);
}

}  // namespace
}  // namespace base
