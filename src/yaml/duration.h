// Durations as an administrator writes them in the configuration file.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace yaml {

// Reads a duration written as one or more numbers each followed by its unit,
// without blanks or sign: "120s", "2m", "1h30m", "1.5h", "500ms". The units
// are h, m, s and ms. Gives nullopt for any other text and for a duration
// longer than about 292 years (what nanoseconds hold in 64 bits).
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace yaml
