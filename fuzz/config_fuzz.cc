// The decoding of a configuration file, from arbitrary bytes. Every input
// ends in a record or an error with a text; the same bytes always give the
// same outcome.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/config.h"
#include "check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto first = app::decodeConfig(bytes);
  auto again = app::decodeConfig(bytes);
  FUZZ_CHECK(first.has_value() == again.has_value());
  if (!first) {
    FUZZ_CHECK(first.error().text.rfind("yaml: ", 0) == 0);
    FUZZ_CHECK(first.error().text == again.error().text);
    return 0;
  }
  FUZZ_CHECK(first->User == again->User && first->Password == again->Password);
  FUZZ_CHECK(first->Watch.size() == again->Watch.size());
  return 0;
}
