#include "app/config.h"

namespace app {

base::Result<config> parseConfig(const std::string& fileName) {
  (void)fileName;
  return config{};
}

base::Result<config> decodeConfig(std::string_view bytes) {
  (void)bytes;
  return config{};
}

}  // namespace app
