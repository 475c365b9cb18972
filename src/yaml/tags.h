// Tag resolution of scalars, YAML 1.1 style: what a plain scalar's text makes
// it (null, bool, int, float, timestamp or text), and whether a scalar's text
// fits the tag written before it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace yaml {

// The short tag that a plain scalar resolves to: "!!null" (empty, ~, null,
// Null, NULL), "!!bool" (true/false in three spellings each), "!!int"
// (decimal with an optional sign and leading zeros, 0b/0o/0x, underscores
// ignored), "!!float" (decimal and exponent forms, .inf with sign, .nan),
// "!!timestamp" (the YAML 1.1 date and date-time forms) or "!!str".
// `allowTimestamp` false leaves timestamps out (they resolve as text).
std::string_view PlainTag(std::string_view text, bool allowTimestamp = true);

// True for the tags whose texts are resolved and checked: the ones above.
bool ResolvableTag(std::string_view tag);

// Checks that `text` fits the explicit resolvable tag `tag` (an int fits
// "!!float" too). Fails with "cannot decode <resolved> `<text>` as a <tag>";
// `shown`, when given, is quoted in place of the text (a secret's mask).
base::Status CheckTag(std::string_view tag, std::string_view text,
                      std::optional<std::string_view> shown = std::nullopt);

// The value of an integer as "!!int" reads it: a sign and the magnitude.
struct IntValue {
  bool negative = false;
  uint64_t magnitude = 0;
};

// The value of a text that resolves to "!!int" (see PlainTag), or nullopt for
// any other text.
std::optional<IntValue> ParseInt(std::string_view text);

// The short form of a tag as libyaml reports it: "tag:yaml.org,2002:int"
// gives "!!int"; any other tag is returned unchanged.
std::string ShortTag(std::string_view tag);

// Whether `text` is a YAML 1.1 timestamp: a date 2001-12-14 (month and day of
// one or two digits), a date-time with T or t, an optional fraction and a zone
// Z or +hh:mm, or a date-time with one blank and no zone.
bool IsTimestamp(std::string_view text);

// Decodes standard Base64 with padding; line breaks are skipped. Fails with
// "!!binary value contains invalid base64 data".
base::Result<std::string> DecodeBase64(std::string_view text);

}  // namespace yaml
