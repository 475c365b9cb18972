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

}  // namespace
}  // namespace base
