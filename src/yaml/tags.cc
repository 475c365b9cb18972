/*
 * Decides what a scalar's text means and turns integer and Base64 texts into values. PlainTag is
 * the centre: it tries whole words, then looks at the first character, then tries timestamps,
 * integers and floats, and falls back to text. CheckTag compares that answer with an explicit tag,
 * and ParseInt asks for it before reading a value, so tag and value follow the same rules. The
 * number and date helpers share an index into the text that each moves past what it consumed; the
 * caller finally compares it with the length, so leftover characters reject the form.
 */
#include "yaml/tags.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "yaml/node.h"

namespace yaml {
namespace {

// The prefix of the tags of the YAML type repository, written "!!" for short.
constexpr std::string_view kLongTagPrefix = "tag:yaml.org,2002:";

struct Word {
  std::string_view text;
  const char* tag;
};

// Plain scalars that resolve by their whole text.
constexpr std::array kWords = {
    Word{"~", kNullTag},       Word{"null", kNullTag},    Word{"Null", kNullTag},
    Word{"NULL", kNullTag},    Word{"true", kBoolTag},    Word{"True", kBoolTag},
    Word{"TRUE", kBoolTag},    Word{"false", kBoolTag},   Word{"False", kBoolTag},
    Word{"FALSE", kBoolTag},   Word{".nan", kFloatTag},   Word{".NaN", kFloatTag},
    Word{".NAN", kFloatTag},   Word{".inf", kFloatTag},   Word{".Inf", kFloatTag},
    Word{".INF", kFloatTag},   Word{"+.inf", kFloatTag},  Word{"+.Inf", kFloatTag},
    Word{"+.INF", kFloatTag},  Word{"-.inf", kFloatTag},  Word{"-.Inf", kFloatTag},
    Word{"-.INF", kFloatTag},
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The 99 lies above every base ReadInt uses, so its single test d >= base rejects foreign
// characters as well as digits too large for the base, such as '8' in octal or 'e' in decimal.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// An integer as a 64-bit parser with base detection reads it: an optional
// sign, then 0x/0X hex, 0b/0B binary, 0o/0O octal, a leading 0 for octal, or
// decimal. It must fit a signed 64-bit integer, or without a sign an unsigned
// one.
std::optional<IntValue> ReadInt(std::string_view s) {
  char sign = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    sign = s[0];
    s.remove_prefix(1);
  }
  int base = 10;
  // The size test keeps a lone "0" decimal. With more characters and no base letter the zero
  // itself marks octal: "007" drops one zero and reads "07" in base 8, giving 7.
  if (s.size() >= 2 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X') base = 16;
    if (p == 'b' || p == 'B') base = 2;
    if (p == 'o' || p == 'O') base = 8;
    if (base != 10) {
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  // A bare sign or prefix, "+" or "0x", ends here; the loop below would otherwise leave it as a
  // valid 0.
  if (s.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : s) {
    int d = DigitValue(c);
    if (d >= base) return std::nullopt;
    // Tests before multiplying, because unsigned arithmetic would wrap silently. For
    // 18446744073709551616 the value so far is 1844674407370955161, and (UINT64_MAX - 6) / 10 is
    // one less, so the last digit is refused; a last digit 5 still fits.
    if (value > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return std::nullopt;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  constexpr uint64_t kMaxSigned = INT64_MAX;
  // The negative range reaches one further than the positive: magnitude 9223372036854775808 is
  // allowed after '-' but not after '+'.
  if (sign == '-' && value > kMaxSigned + 1) return std::nullopt;
  if (sign == '+' && value > kMaxSigned) return std::nullopt;
  // "-0" comes back as negative with magnitude 0, so a caller that refuses negative numbers must
  // look at the magnitude too.
  return IntValue{sign == '-', value};
}

// Drops underscores wherever they stand, so "1_000" and "1__000" both become "1000". PlainTag and
// ParseInt must both use it, or a text tagged as an integer could fail to parse.
std::string WithoutUnderscores(std::string_view text) {
  std::string plain;
  plain.reserve(text.size());
  for (char ch : text)
    if (ch != '_') plain.push_back(ch);
  return plain;
}

// Consumes one or more decimal digits; false if there is none.
bool Digits(std::string_view s, size_t& i) {
  size_t start = i;
  while (i < s.size() && IsDigit(s[i])) ++i;
  return i > start;
}

// A float that double parsing reads without overflow.
bool IsFinite(std::string_view s) {
  // strtod needs a terminating zero, which a string_view does not promise. "1e999" comes back
  // infinite and is refused, while "1e-999" underflows to a finite value and passes.
  std::string copy(s);
  double v = std::strtod(copy.c_str(), nullptr);
  return std::isfinite(v);
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?, and finite.
bool IsFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!Digits(s, i)) return false;
  } else {
    if (!Digits(s, i)) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      // The result is ignored on purpose: digits after the point are optional here, so "1." is a
      // float, whereas the branch for a leading point requires them.
      Digits(s, i);
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!Digits(s, i)) return false;
  }
  return i == s.size() && IsFinite(s);
}

// Reads a number of one or two digits.
bool Number12(std::string_view s, size_t& i, int& out) {
  if (i >= s.size() || !IsDigit(s[i])) return false;
  out = s[i++] - '0';
  // A third digit is left unread and fails the caller's next check: in "2001-123-4" the month
  // reads as 12 and the '3' is not the expected '-'.
  if (i < s.size() && IsDigit(s[i])) out = out * 10 + (s[i++] - '0');
  return true;
}

// Reads exactly two digits.
bool Number2(std::string_view s, size_t& i, int& out) {
  if (i + 2 > s.size() || !IsDigit(s[i]) || !IsDigit(s[i + 1])) return false;
  out = (s[i] - '0') * 10 + (s[i + 1] - '0');
  i += 2;
  return true;
}

bool Expect(std::string_view s, size_t& i, char c) {
  if (i >= s.size() || s[i] != c) return false;
  ++i;
  return true;
}

// The month must already be 1 to 12, since it indexes the table. Century years are leap only when
// divisible by 400: 2000 has a 29 February, 1900 does not.
int DaysIn(int month, int year) {
  constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[static_cast<size_t>(month - 1)];
}

}  // namespace

bool IsTimestamp(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsDigit(s[i])) ++i;
  // Exactly four year digits are required, which also makes the fixed indexes s[0] to s[3] below
  // valid.
  if (i != 4 || i == s.size() || s[i] != '-') return false;
  int year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  ++i;
  int month = 0, day = 0;
  if (!Number12(s, i, month) || !Expect(s, i, '-') || !Number12(s, i, day)) return false;
  // The month range has to be tested first; the short circuit keeps DaysIn from indexing outside
  // its table.
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(month, year)) return false;
  if (i == s.size()) return true;
  char sep = s[i++];
  if (sep != 'T' && sep != 't' && sep != ' ') return false;
  int hour = 0, minute = 0, second = 0;
  if (!Number12(s, i, hour) || !Expect(s, i, ':') || !Number12(s, i, minute) || !Expect(s, i, ':') ||
      !Number12(s, i, second))
    return false;
  if (hour > 23 || minute > 59 || second > 59) return false;
  // A point or comma with no digit after it is not consumed, so the end and zone checks below
  // reject it.
  if (i + 1 < s.size() && (s[i] == '.' || s[i] == ',') && IsDigit(s[i + 1])) {
    ++i;
    Digits(s, i);
  }
  // After a blank no zone may follow, while the T and t forms must carry one.
  if (sep == ' ') return i == s.size();
  if (i < s.size() && s[i] == 'Z') return i + 1 == s.size();
  if (i >= s.size() || (s[i] != '+' && s[i] != '-')) return false;
  ++i;
  int zoneHour = 0, zoneMinute = 0;
  if (!Number2(s, i, zoneHour) || !Expect(s, i, ':') || !Number2(s, i, zoneMinute)) return false;
  return i == s.size() && zoneHour <= 24 && zoneMinute <= 60;
}

std::string_view PlainTag(std::string_view text, bool allowTimestamp) {
  if (text.empty()) return kNullTag;
  // Words go first because the later steps would call ".inf" or "~" text.
  for (const Word& w : kWords)
    if (w.text == text) return w.tag;
  char c = text[0];
  // This branch reads the raw text, underscores included, so ".5_0" is text although "1_0.5" is a
  // float.
  if (c == '.') {
    size_t i = 1;
    if (!Digits(text, i)) return kStrTag;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
      ++i;
      if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
      if (!Digits(text, i)) return kStrTag;
    }
    return i == text.size() && IsFinite(text) ? kFloatTag : kStrTag;
  }
  if (!IsDigit(c) && c != '+' && c != '-') return kStrTag;
  if (allowTimestamp && IsTimestamp(text)) return kTimestampTag;
  std::string plain = WithoutUnderscores(text);
  // Integers are tried before floats because "42" matches the float pattern too. An integer beyond
  // 64 bits, or "08" with its invalid octal digit, falls through and becomes a float.
  if (ReadInt(plain)) return kIntTag;
  if (IsFloat(plain)) return kFloatTag;
  return kStrTag;
}

// Compares with short tags exactly; a long form has to go through ShortTag first.
bool ResolvableTag(std::string_view tag) {
  return tag == kStrTag || tag == kNullTag || tag == kBoolTag || tag == kIntTag || tag == kFloatTag ||
         tag == kTimestampTag;
}

base::Status CheckTag(std::string_view tag, std::string_view text, std::optional<std::string_view> shown) {
  if (tag == kStrTag) return {};
  // Dates are recognised only when a timestamp is asked for, so under another tag the message
  // calls "2001-12-14" a !!str.
  std::string_view resolved = PlainTag(text, tag == kTimestampTag);
  if (resolved == tag || (tag == kFloatTag && resolved == kIntTag)) return {};
  return base::Fail("cannot decode " + std::string(resolved) + " `" + std::string(shown.value_or(text)) + "` as a " +
                    std::string(tag));
}

std::optional<IntValue> ParseInt(std::string_view text) {
  // Stripping underscores alone would accept "_1" as 1; PlainTag sees the leading underscore and
  // calls it text.
  if (PlainTag(text, false) != kIntTag) return std::nullopt;
  return ReadInt(WithoutUnderscores(text));
}

std::string ShortTag(std::string_view tag) {
  if (tag.starts_with(kLongTagPrefix)) return "!!" + std::string(tag.substr(kLongTagPrefix.size()));
  return std::string(tag);
}

base::Result<std::string> DecodeBase64(std::string_view text) {
  constexpr char kBadBase64[] = "!!binary value contains invalid base64 data";
  std::string s;
  s.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n') s.push_back(c);
  // Counted after line breaks are removed, so a break may fall inside a group of four.
  if (s.size() % 4 != 0) return base::Fail(kBadBase64);
  auto sextet = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (size_t q = 0; q < s.size(); q += 4) {
    bool last = q + 4 == s.size();
    int a = sextet(s[q]), b = sextet(s[q + 1]), c = sextet(s[q + 2]), d = sextet(s[q + 3]);
    if (a < 0 || b < 0) return base::Fail(kBadBase64);
    int padding = 0;
    // Padding is accepted only in the last group. Elsewhere '=' maps to -1 and fails below, as it
    // does in the first two places of any group.
    if (last && s[q + 3] == '=') {
      padding = s[q + 2] == '=' ? 2 : 1;
      if (padding == 1 && c < 0) return base::Fail(kBadBase64);
    } else if (c < 0 || d < 0) {
      return base::Fail(kBadBase64);
    }
    uint32_t bits = static_cast<uint32_t>(a) << 18 | static_cast<uint32_t>(b) << 12;
    // A padded place holds -1, which would set every higher bit if merged. For "aGk=" the sextets
    // 26, 6 and 36 give 0x686900, and the two bytes "hi" are written.
    if (padding < 2) bits |= static_cast<uint32_t>(c) << 6;
    if (padding < 1) bits |= static_cast<uint32_t>(d);
    out.push_back(static_cast<char>(bits >> 16));
    if (padding < 2) out.push_back(static_cast<char>(bits >> 8 & 0xff));
    if (padding < 1) out.push_back(static_cast<char>(bits & 0xff));
  }
  return out;
}

}  // namespace yaml
