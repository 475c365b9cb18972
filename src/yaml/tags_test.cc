/*
 * Pins down tag resolution, the check of explicit tags, tag shortening and Base64 decoding through
 * the public functions. Most cases sit in tables of input and expected result, walked by one loop
 * that prints the input when a row fails. A new form is covered by adding a row, and a changed
 * rule shows up as the rows whose expectation no longer holds.
 */
#include "yaml/tags.h"

#include <gtest/gtest.h>

namespace yaml {
namespace {

// The rows near a border matter most. "08" is a float because 8 is no octal digit, "1e999" is text
// because it overflows a double, and "0x10000000000000000" is text because hexadecimal has no
// float form to fall back on.
TEST(PlainTagTest, ResolvesYaml11Forms) {
  struct {
    const char* text;
    const char* tag;
  } cases[] = {
      {"", "!!null"},         {"~", "!!null"},        {"null", "!!null"},     {"Null", "!!null"},
      {"NULL", "!!null"},     {"nULL", "!!str"},      {"true", "!!bool"},     {"True", "!!bool"},
      {"TRUE", "!!bool"},     {"false", "!!bool"},    {"False", "!!bool"},    {"FALSE", "!!bool"},
      {"yes", "!!str"},       {"on", "!!str"},        {"tRUE", "!!str"},      {"0", "!!int"},
      {"42", "!!int"},        {"-42", "!!int"},       {"+42", "!!int"},       {"007", "!!int"},
      {"0x1F", "!!int"},      {"0X1f", "!!int"},      {"-0x1F", "!!int"},     {"0b101", "!!int"},
      {"0o17", "!!int"},      {"1_000", "!!int"},     {"0x", "!!str"},        {"0b2", "!!str"},
      {"08", "!!float"},      {"+", "!!str"},         {"-", "!!str"},         {"1.5", "!!float"},
      {"-1.5e3", "!!float"},  {"1e3", "!!float"},     {"1.", "!!float"},      {".5", "!!float"},
      {"+.5", "!!float"},     {"1e", "!!str"},        {".", "!!str"},         {".5e", "!!str"},
      {".inf", "!!float"},    {".Inf", "!!float"},    {".INF", "!!float"},    {"+.inf", "!!float"},
      {"-.INF", "!!float"},   {".iNf", "!!str"},      {".nan", "!!float"},    {".NaN", "!!float"},
      {".NAN", "!!float"},    {"1e999", "!!str"},     {"1e-999", "!!float"},  {"12:30", "!!str"},
      {"<<", "!!str"},        {"db", "!!str"},        {"10.0.0.5", "!!str"},  {"fe80::1", "!!str"},
      // 64-bit limits: signed, or unsigned without a sign; beyond them a float.
      {"9223372036854775807", "!!int"},  {"-9223372036854775808", "!!int"},
      {"18446744073709551615", "!!int"}, {"+9223372036854775808", "!!float"},
      {"18446744073709551616", "!!float"}, {"0x10000000000000000", "!!str"},
      // Timestamps.
      {"2001-12-14", "!!timestamp"},     {"2001-1-2", "!!timestamp"},
      {"2001-12-14t21:59:43.10-05:00", "!!timestamp"}, {"2001-12-14T21:59:43Z", "!!timestamp"},
      {"2001-12-14 21:59:43.10", "!!timestamp"},       {"2001-12-14 21:59:43.10 -5", "!!str"},
      {"2001-12-14T21:59:43", "!!str"},  {"2001-02-29", "!!str"},   {"2000-02-29", "!!timestamp"},
      {"2001-13-01", "!!str"},           {"2001-12-14T24:00:00Z", "!!str"},
      {"20011-12-14", "!!str"},          {"2001-12", "!!str"},
  };
  // Leaves the second argument at its default, so timestamps are recognised throughout the table.
  for (const auto& c : cases) EXPECT_EQ(PlainTag(c.text), c.tag) << c.text;
  // With timestamps off the same date has to end as text, not as a number, although it begins with
  // digits.
  EXPECT_EQ(PlainTag("2001-12-14", false), "!!str");
}

// Covers both sides of the one widening, where an int text fits !!float, and the wording of each
// failure. An empty text resolves to !!null, so it fits that tag and fails under !!int.
TEST(CheckTagTest, TextMustFitTheExplicitTag) {
  struct {
    const char* tag;
    const char* text;
    const char* error;  // empty when it fits
  } cases[] = {
      {"!!str", "anything", ""},
      {"!!int", "0x1F", ""},
      {"!!float", "1", ""},
      {"!!float", "1.5", ""},
      {"!!timestamp", "2001-12-14", ""},
      {"!!null", "~", ""},
      {"!!null", "", ""},
      {"!!bool", "True", ""},
      {"!!int", "abc", "cannot decode !!str `abc` as a !!int"},
      {"!!int", "2001-12-14", "cannot decode !!str `2001-12-14` as a !!int"},
      {"!!int", "", "cannot decode !!null `` as a !!int"},
      {"!!bool", "1", "cannot decode !!int `1` as a !!bool"},
      {"!!timestamp", "1.5", "cannot decode !!float `1.5` as a !!timestamp"},
      {"!!null", "x", "cannot decode !!str `x` as a !!null"},
  };
  for (const auto& c : cases) {
    auto st = CheckTag(c.tag, c.text);
    // A status that converts to true means success and is compared as an empty string, so one
    // column serves both outcomes.
    EXPECT_EQ(st ? "" : st.error().text, c.error) << c.tag << " " << c.text;
  }
  EXPECT_TRUE(ResolvableTag("!!int"));
  // Binary and local tags are not resolved from their text, so they must be reported as not
  // resolvable.
  EXPECT_FALSE(ResolvableTag("!!binary"));
  EXPECT_FALSE(ResolvableTag("!local"));
}

// The last case also begins with "tag:", which shows that the whole repository prefix has to match
// before anything is cut.
TEST(ShortTagTest, ShortensOnlyTheYamlRepository) {
  EXPECT_EQ(ShortTag("tag:yaml.org,2002:int"), "!!int");
  EXPECT_EQ(ShortTag("!local"), "!local");
  EXPECT_EQ(ShortTag("tag:example.com,2000:app/x"), "tag:example.com,2000:app/x");
}

// The invalid rows each break a different rule: "aGk" and "aGk==" have a length that is no
// multiple of four, "YQ==YQ==" has padding before the last group, and "Y=Q=" has it in the second
// place.
TEST(Base64Test, DecodesPaddedTextSkippingLineBreaks) {
  struct {
    const char* text;
    const char* bytes;  // nullptr when invalid
  } cases[] = {
      {"", ""},           {"aGk=", "hi"},     {"aGVsbG8=", "hello"}, {"aGVs\nbG8=\r\n", "hello"},
      {"YQ==", "a"},      {"YWJj", "abc"},    {"+/+/", "\xfb\xff\xbf"},
      {"aGk", nullptr},   {"aGk==", nullptr}, {"a===", nullptr},   {"====", nullptr},
      {"aG k=", nullptr}, {"aG*k", nullptr},  {"YQ==YQ==", nullptr}, {"Y=Q=", nullptr},
  };
  for (const auto& c : cases) {
    auto r = DecodeBase64(c.text);
    if (c.bytes == nullptr) {
      // The assertions stop the test at the first wrong outcome, so neither the error of a success
      // nor the value of a failure is read.
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().text, "!!binary value contains invalid base64 data");
    } else {
      ASSERT_TRUE(r) << c.text;
      // The expected bytes are compared as a C string, which ends at the first zero byte, so a row
      // whose output contains one would need a length as well.
      EXPECT_EQ(*r, c.bytes) << c.text;
    }
  }
}

}  // namespace
}  // namespace yaml
