// UTF-8 decoding, shared by the quoting of texts and the escaping of XML.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace base {

// Decodes the UTF-8 sequence at `s[i]` into `rune`; gives its length, or 0
// when the bytes there are not valid UTF-8 (overlong forms, surrogates, code
// points past U+10FFFF and truncated sequences included).
size_t DecodeRune(std::string_view s, size_t i, uint32_t& rune);

}  // namespace base
