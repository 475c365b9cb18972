#include "yaml/duration.h"

#include <array>
#include <cstdint>

namespace yaml {
namespace {

struct Unit {
  std::string_view name;
  int64_t nanoseconds;
};

// Longer names first, so that "ms" is not read as "m" followed by "s".
constexpr std::array kUnits = {
    Unit{"ms", 1'000'000},
    Unit{"h", 3'600'000'000'000},
    Unit{"m", 60'000'000'000},
    Unit{"s", 1'000'000'000},
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int64_t total = 0;
  size_t i = 0;
  while (i < text.size()) {
    // The whole part, then an optional fraction; at least one digit in all.
    size_t start = i;
    uint64_t whole = 0;
    bool overflow = false;
    for (; i < text.size() && IsDigit(text[i]); ++i) {
      if (whole > (UINT64_MAX - 9) / 10) overflow = true;
      whole = whole * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    bool hasWhole = i > start;
    // The fraction's digits past the eighteenth change nothing a nanosecond
    // count can hold.
    uint64_t fraction = 0;
    uint64_t scale = 1;
    bool hasFraction = false;
    if (i < text.size() && text[i] == '.') {
      for (++i; i < text.size() && IsDigit(text[i]); ++i) {
        hasFraction = true;
        if (scale < 1'000'000'000'000'000'000u) {
          fraction = fraction * 10 + static_cast<uint64_t>(text[i] - '0');
          scale *= 10;
        }
      }
    }
    if ((!hasWhole && !hasFraction) || overflow) return std::nullopt;
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits)
      if (text.substr(i).starts_with(u.name)) {
        unit = &u;
        break;
      }
    if (unit == nullptr) return std::nullopt;
    i += unit->name.size();
    auto per = static_cast<uint64_t>(unit->nanoseconds);
    if (whole > static_cast<uint64_t>(INT64_MAX) / per) return std::nullopt;
    // At most INT64_MAX plus less than one unit: no overflow in 64 unsigned bits.
    uint64_t part = whole * per + static_cast<uint64_t>(static_cast<long double>(fraction) *
                                                        static_cast<long double>(per) /
                                                        static_cast<long double>(scale));
    if (part > static_cast<uint64_t>(INT64_MAX - total)) return std::nullopt;
    total += static_cast<int64_t>(part);
  }
  return std::chrono::nanoseconds(total);
}

}  // namespace yaml
