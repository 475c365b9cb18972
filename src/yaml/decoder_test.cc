/*
 * Runs small YAML texts through parsing and decoding and compares the outcome, value or error, as
 * one string. Parse gives a node tree, a Decoder hands each recognised field's node to the reader
 * for its type, and Finish decides whether the record or an error text is rendered. Each case
 * builds its own document, decoder and record, so nothing carries over between cases. The alias
 * ratio and ParseDuration are tested directly, without a document.
 */
#include "yaml/decoder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "yaml/duration.h"
#include "yaml/parser.h"

namespace yaml {
namespace {

using std::chrono::nanoseconds;

TEST(AllowedAliasRatioTest, FallsLinearlyBetweenTheBounds) {
  EXPECT_DOUBLE_EQ(AllowedAliasRatio(1001), 0.99);
  EXPECT_DOUBLE_EQ(AllowedAliasRatio(400000), 0.99);
  // 2200000 lies halfway between 400000 and 4000000, so the result is halfway between 0.99 and
  // 0.10: 0.99 - 0.89 / 2 = 0.545.
  EXPECT_DOUBLE_EQ(AllowedAliasRatio(2200000), 0.545);
  EXPECT_DOUBLE_EQ(AllowedAliasRatio(4000000), 0.10);
  EXPECT_DOUBLE_EQ(AllowedAliasRatio(40000000), 0.10);
}

// A record of one field of each kind, with values that no case decodes to, so
// that a field left unchanged shows.
struct Typed {
  uint64_t count = 77;
  bool flag = false;
  nanoseconds wait{-1};
};

// The record rendered as "count=.. flag=.. wait=..ns", or the error text.
std::string DecodeTyped(const std::string& bytes) {
  auto doc = Parse(bytes);
  if (!doc) return doc.error().text;
  static constexpr std::string_view kKeys[] = {"count", "flag", "wait"};
  Typed t;
  Decoder d;
  if (doc->root != nullptr)
    d.Document(*doc->root, RecordType{"typed", kKeys}, [&](size_t field, const Node& v) {
      // The index is the key's position in kKeys, so that array and these branches must change
      // together.
      if (field == 0) d.Uint(v, t.count);
      if (field == 1) d.Bool(v, t.flag);
      if (field == 2) d.Duration(v, t.wait);
    });
  if (auto done = d.Finish(); !done) return done.error().text;
  return "count=" + std::to_string(t.count) + " flag=" + (t.flag ? "true" : "false") +
         " wait=" + std::to_string(t.wait.count()) + "ns";
}

struct TypedCase {
  const char* what;
  std::string input;
  std::string want;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TypedCase.
void PrintTo(const TypedCase& c, std::ostream* os) { *os << c.what; }

class TypedFieldTest : public testing::TestWithParam<TypedCase> {};

// Whole strings are compared, so a case for one field also checks that the others kept their
// defaults.
TEST_P(TypedFieldTest, GivesValueOrExactError) { EXPECT_EQ(DecodeTyped(GetParam().input), GetParam().want); }

// The reader decides what a scalar means: the aliased 5 is a count of 5 but a wait of five
// seconds. "1.5m250ms" adds 90 s and 0.25 s. The keys `other` and `a` name no field and cause no
// error.
INSTANTIATE_TEST_SUITE_P(Values, TypedFieldTest, testing::Values(
  TypedCase{"absent keys keep the defaults", "other: 1\n", "count=77 flag=false wait=-1ns"},
  TypedCase{"nulls keep the defaults", "count: ~\nflag:\nwait: null\n", "count=77 flag=false wait=-1ns"},
  TypedCase{"plain forms", "count: 3\nflag: true\nwait: 120s\n", "count=3 flag=true wait=120000000000ns"},
  TypedCase{"integers by their base", "count: 0x1F\n", "count=31 flag=false wait=-1ns"},
  TypedCase{"leading zero is octal", "count: 010\n", "count=8 flag=false wait=-1ns"},
  TypedCase{"underscores and minus zero", "count: 1_000\nwait: -0\n", "count=1000 flag=false wait=0ns"},
  TypedCase{"the largest count", "count: 18446744073709551615\n",
            "count=18446744073709551615 flag=false wait=-1ns"},
  TypedCase{"explicit tags that fit", "count: !!int 4\nflag: !!bool FALSE\nwait: !!str 2m\n",
            "count=4 flag=false wait=120000000000ns"},
  TypedCase{"yes and no words, plain or quoted", "flag: on\n", "count=77 flag=true wait=-1ns"},
  TypedCase{"quoted no word", "flag: 'NO'\n", "count=77 flag=false wait=-1ns"},
  TypedCase{"a whole number is seconds", "wait: 90\n", "count=77 flag=false wait=90000000000ns"},
  TypedCase{"hours and minutes", "wait: 1h30m\n", "count=77 flag=false wait=5400000000000ns"},
  TypedCase{"fractions and milliseconds", "wait: \"1.5m250ms\"\n", "count=77 flag=false wait=90250000000ns"},
  TypedCase{"alias of a value", "a: &a 5\ncount: *a\nwait: *a\n", "count=5 flag=false wait=5000000000ns"}));

// 9223372037 seconds make 9223372037000000000 ns, just above the 9223372036854775807 that 64
// signed bits hold. A mismatch lets decoding go on, so several are listed together; a value that
// its explicit tag rejects stops it, and the last case shows no line for `count: x`.
INSTANTIATE_TEST_SUITE_P(Problems, TypedFieldTest, testing::Values(
  TypedCase{"text is not a count", "count: three\n",
            "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `three` into uint"},
  TypedCase{"quoted digits are text", "count: \"3\"\nflag: 1\nwait: 1.5\n",
            "yaml: unmarshal errors:\n"
            "  line 1: cannot unmarshal !!str `3` into uint\n"
            "  line 2: cannot unmarshal !!int `1` into bool\n"
            "  line 3: cannot unmarshal !!float `1.5` into duration"},
  TypedCase{"negative and too large", "count: -1\nwait: 9223372037\n",
            "yaml: unmarshal errors:\n"
            "  line 1: cannot unmarshal !!int `-1` into uint\n"
            "  line 2: cannot unmarshal !!int `9223372037` into duration"},
  TypedCase{"durations as people misspell them",
            "wait: 2 min\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `2 min` into duration"},
  TypedCase{"collections and binary", "count: [1]\nflag: {a: b}\nwait: !!binary MTBz\n",
            "yaml: unmarshal errors:\n"
            "  line 1: cannot unmarshal !!seq into uint\n"
            "  line 2: cannot unmarshal !!map into bool\n"
            "  line 3: cannot unmarshal !!binary `MTBz` into duration"},
  TypedCase{"quoted true is text", "flag: \"true\"\n",
            "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `true` into bool"},
  TypedCase{"explicit tag that does not fit ends at once", "count: x\nflag: !!bool yes\n",
            "yaml: cannot decode !!str `yes` as a !!bool"}));

TEST(ParseDurationTest, ReadsUnitsAndRejectsEverythingElse) {
  // 2562047h47m is 9223372020 s, so 16.854775807 s more reaches INT64_MAX exactly and one
  // nanosecond further is rejected. A tenth of a nanosecond is cut to 0. In "2min" the "m" is
  // taken as the unit, and "in" then fails for want of a digit.
  struct {
    const char* text;
    int64_t nanos;  // -1: rejected
  } cases[] = {
      {"120s", 120'000'000'000},   {"2m", 120'000'000'000},    {"1h", 3'600'000'000'000},
      {"1h30m", 5'400'000'000'000}, {"1h30m15s", 5'415'000'000'000}, {"500ms", 500'000'000},
      {"1.5h", 5'400'000'000'000}, {".5s", 500'000'000},      {"1.s", 1'000'000'000},
      {"0s", 0},                   {"1m1m", 120'000'000'000},  {"0.0000000001s", 0},
      {"2562047h47m16.854775807s", INT64_MAX},
      {"2562047h47m16.854775808s", -1}, {"99999999999999999999s", -1},
      {"", -1},   {"90", -1},  {"s", -1},   {".s", -1},  {"-5s", -1}, {"+5s", -1}, {"5 s", -1},
      {"5S", -1}, {"5M", -1}, {"2min", -1}, {"1d", -1},  {"1h ", -1}, {"5us", -1}, {"1h30", -1},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    // No accepted text gives a negative count, since a sign is never read, so -1 can stand for
    // nullopt.
    EXPECT_EQ(got ? got->count() : -1, c.nanos) << c.text;
  }
}

}  // namespace
}  // namespace yaml
