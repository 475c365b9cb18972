// Fields that hold a number, a yes-or-no or a duration, decoded by the
// scalar's resolved tag the way text fields are: a null keeps the default,
// anything that does not fit is a problem naming the destination type.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "yaml/decoder.h"
#include "yaml/duration.h"
#include "yaml/tags.h"

namespace yaml {
namespace {

constexpr std::string_view kUintType = "uint";
constexpr std::string_view kBoolType = "bool";
constexpr std::string_view kDurationType = "duration";

// The yes-or-no words of YAML 1.1 that resolve as text; a bool field still
// takes them, so that "network_guard: yes" means what it says.
constexpr std::array<std::string_view, 8> kYesWords = {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"};
constexpr std::array<std::string_view, 8> kNoWords = {"n", "N", "no", "No", "NO", "off", "Off", "OFF"};

constexpr int64_t kNanosPerSecond = 1'000'000'000;

bool IsOneOf(std::string_view text, const std::array<std::string_view, 8>& words) {
  for (std::string_view w : words)
    if (w == text) return true;
  return false;
}

}  // namespace

template <typename F>
bool Decoder::ScalarField(const Node& n, std::string_view typeName, F&& convert) {
  return Value(n, [&](const Node& v) {
    switch (v.kind) {
      case Kind::Scalar: {
        auto s = ResolveScalar(v);
        if (!s) return false;
        if (s->null) return true;
        if (!s->isBinary && convert(v)) return true;
        TypeProblem(v, typeName);
        return false;
      }
      case Kind::Mapping:
        if (!RepeatedKeys(v)) TypeProblem(v, typeName);
        return false;
      default:
        TypeProblem(v, typeName);
        return false;
    }
  });
}

bool Decoder::Uint(const Node& n, uint64_t& out) {
  std::optional<uint64_t> value;
  if (!Uint(n, value)) return false;
  if (value) out = *value;
  return true;
}

bool Decoder::Uint(const Node& n, std::optional<uint64_t>& out) {
  return ScalarField(n, kUintType, [&](const Node& v) {
    if (v.tag != kIntTag) return false;
    auto value = ParseInt(v.value);
    if (!value || (value->negative && value->magnitude != 0)) return false;
    out = value->magnitude;
    return true;
  });
}

bool Decoder::Bool(const Node& n, bool& out) {
  return ScalarField(n, kBoolType, [&](const Node& v) {
    if (v.tag == kBoolTag) {
      out = v.value.starts_with('t') || v.value.starts_with('T');
      return true;
    }
    if (v.tag != kStrTag) return false;
    if (IsOneOf(v.value, kYesWords)) out = true;
    else if (IsOneOf(v.value, kNoWords)) out = false;
    else return false;
    return true;
  });
}

bool Decoder::Duration(const Node& n, std::chrono::nanoseconds& out) {
  std::optional<std::chrono::nanoseconds> value;
  if (!Duration(n, value)) return false;
  if (value) out = *value;
  return true;
}

bool Decoder::Duration(const Node& n, std::optional<std::chrono::nanoseconds>& out) {
  return ScalarField(n, kDurationType, [&](const Node& v) {
    if (v.tag == kIntTag) {
      auto value = ParseInt(v.value);
      if (!value || (value->negative && value->magnitude != 0) ||
          value->magnitude > static_cast<uint64_t>(INT64_MAX / kNanosPerSecond))
        return false;
      out = std::chrono::seconds(value->magnitude);
      return true;
    }
    if (v.tag != kStrTag) return false;
    auto d = ParseDuration(v.value);
    if (!d) return false;
    out = *d;
    return true;
  });
}

}  // namespace yaml
