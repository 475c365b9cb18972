#include "yaml/decoder.h"

#include <unordered_map>
#include <utility>

#include "base/output.h"
#include "yaml/quote.h"
#include "yaml/resolve.h"

namespace yaml {
namespace {

// Aliasing is judged only past these counts, so that small documents may
// use aliases freely.
constexpr size_t kMinAliasCount = 100;
constexpr size_t kMinDecodeCount = 1000;
// Below this many decoded values up to 99% may come from aliases; from the
// upper bound on only 10%; in between the share falls linearly.
constexpr size_t kAliasRatioRangeLow = 400000;
constexpr size_t kAliasRatioRangeHigh = 4000000;
constexpr double kAliasRatioHigh = 0.99;
constexpr double kAliasRatioLow = 0.10;
// A scalar longer than this is shown by its first kShownBytes bytes and "...".
constexpr size_t kMaxShownBytes = 10;
constexpr size_t kShownBytes = 7;

constexpr char kExcessiveAliasing[] = "document contains excessive aliasing";
constexpr char kBadMerge[] = "map merge requires map or sequence of maps as the value";
constexpr char kTextType[] = "string";

bool IsMergeKey(const Node& key) {
  return key.kind == Kind::Scalar && key.value == "<<" && key.tag == kMergeTag;
}

bool IsMapping(const Node& n) {
  return n.kind == Kind::Mapping || (n.kind == Kind::Alias && n.alias->kind == Kind::Mapping);
}

std::string Line(const Node& n) { return "line " + std::to_string(n.line) + ": "; }

struct KeyHash {
  size_t operator()(const std::pair<Kind, std::string_view>& k) const {
    return std::hash<std::string_view>()(k.second) ^ static_cast<size_t>(k.first);
  }
};

}  // namespace

double AllowedAliasRatio(size_t decodeCount) {
  if (decodeCount <= kAliasRatioRangeLow) return kAliasRatioHigh;
  if (decodeCount >= kAliasRatioRangeHigh) return kAliasRatioLow;
  double range = static_cast<double>(kAliasRatioRangeHigh - kAliasRatioRangeLow);
  return kAliasRatioHigh -
         (kAliasRatioHigh - kAliasRatioLow) * (static_cast<double>(decodeCount - kAliasRatioRangeLow) / range);
}

bool Decoder::Count() {
  ++decodeCount_;
  if (aliasDepth_ > 0) ++aliasCount_;
  if (aliasCount_ > kMinAliasCount && decodeCount_ > kMinDecodeCount &&
      static_cast<double>(aliasCount_) / static_cast<double>(decodeCount_) > AllowedAliasRatio(decodeCount_))
    Fail(kExcessiveAliasing);
  return !failed();
}

void Decoder::Fail(std::string text) {
  if (!fatal_) fatal_ = std::move(text);
}

void Decoder::Problem(std::string text) {
  if (problems_.size() < kMaxProblems)
    problems_.push_back(std::move(text));
  else
    ++droppedProblems_;
}

void Decoder::TypeProblem(const Node& n, std::string_view typeName) {
  std::string text = Line(n) + "cannot unmarshal " + n.tag;
  if (n.kind == Kind::Scalar) {
    if (n.value.size() > kMaxShownBytes)
      text += " `" + n.value.substr(0, kShownBytes) + "...`";
    else
      text += " `" + n.value + "`";
  }
  text += " into ";
  text += typeName;
  Problem(std::move(text));
}

std::optional<Decoder::Scalar> Decoder::ResolveScalar(const Node& n) {
  Scalar s;
  if (!n.explicitTag) {
    s.null = n.tag == kNullTag;
    return s;
  }
  if (n.tag == kBinaryTag) {
    auto bytes = DecodeBase64(n.value);
    if (!bytes) {
      Fail(bytes.error().text);
      return std::nullopt;
    }
    s.binary = std::move(*bytes);
    s.isBinary = true;
    return s;
  }
  if (ResolvableTag(n.tag)) {
    if (auto fits = CheckTag(n.tag, n.value); !fits) {
      Fail(fits.error().text);
      return std::nullopt;
    }
    s.null = n.tag == kNullTag;
  }
  return s;
}

bool Decoder::RepeatedKeys(const Node& mapping) {
  size_t pairs = mapping.content.size() / 2;
  if (pairs < 2) return false;
  // Equal keys (same kind, same text) grouped in file order, so that the
  // problems come out pair by pair, earlier key first, without comparing
  // every key with every other.
  std::unordered_map<std::pair<Kind, std::string_view>, std::vector<size_t>, KeyHash> groups;
  std::vector<size_t> position(pairs);
  for (size_t i = 0; i < pairs; ++i) {
    const Node& key = *mapping.content[2 * i];
    auto& group = groups[{key.kind, key.value}];
    position[i] = group.size();
    group.push_back(i);
  }
  if (groups.size() == pairs) return false;
  for (size_t i = 0; i < pairs; ++i) {
    const Node& earlier = *mapping.content[2 * i];
    const auto& group = groups[{earlier.kind, earlier.value}];
    for (size_t k = position[i] + 1; k < group.size(); ++k) {
      if (problems_.size() >= kMaxProblems) {
        droppedProblems_ += group.size() - k;
        break;
      }
      const Node& later = *mapping.content[2 * group[k]];
      Problem(Line(later) + "mapping key " + Quote(later.value) + " already defined at line " +
              std::to_string(earlier.line));
    }
  }
  return true;
}

void Decoder::Document(const Node& root, const RecordType& type, const FieldSink& fields) {
  // The document itself counts as one decoded value.
  if (!Count()) return;
  Value(root, [&](const Node& v) {
    switch (v.kind) {
      case Kind::Scalar: {
        auto s = ResolveScalar(v);
        if (s && !s->null) TypeProblem(v, type.name);
        return false;
      }
      case Kind::Mapping:
        return RecordBody(v, type, fields, 0).has_value();
      default:
        TypeProblem(v, type.name);
        return false;
    }
  });
}

bool Decoder::Text(const Node& n, std::string& out) {
  return Value(n, [&](const Node& v) {
    switch (v.kind) {
      case Kind::Scalar: {
        auto s = ResolveScalar(v);
        if (!s) return false;
        if (s->null) return true;
        const std::string& text = s->isBinary ? s->binary : v.value;
        if (aliasDepth_ > 0) {
          aliasTextBytes_ += text.size();
          if (aliasTextBytes_ > kMaxAliasTextBytes) {
            Fail(kExcessiveAliasing);
            return false;
          }
        }
        out = text;
        return true;
      }
      case Kind::Mapping:
        if (!RepeatedKeys(v)) TypeProblem(v, kTextType);
        return false;
      default:
        TypeProblem(v, kTextType);
        return false;
    }
  });
}

bool Decoder::List(const Node& n, std::string_view typeName, const std::function<void(const Node&)>& item) {
  return Value(n, [&](const Node& v) {
    switch (v.kind) {
      case Kind::Scalar: {
        auto s = ResolveScalar(v);
        if (!s) return false;
        if (s->null) return true;
        TypeProblem(v, typeName);
        return false;
      }
      case Kind::Sequence:
        for (const Node* child : v.content) {
          item(*child);
          if (failed()) return false;
        }
        return true;
      case Kind::Mapping:
        if (!RepeatedKeys(v)) TypeProblem(v, typeName);
        return false;
      default:
        return false;
    }
  });
}

Element Decoder::OptionalRecord(const Node& n, const RecordType& type, const FieldSink& fields) {
  Element result = Element::kLeftOut;
  Value(n, [&](const Node& v) {
    switch (v.kind) {
      case Kind::Scalar: {
        auto s = ResolveScalar(v);
        if (!s) return false;
        if (s->null) {
          result = Element::kAbsent;
          return true;
        }
        TypeProblem(v, type.name);
        return false;
      }
      case Kind::Mapping:
        if (RecordBody(v, type, fields, 0)) result = Element::kPresent;
        return true;
      default:
        TypeProblem(v, type.name);
        return false;
    }
  });
  return failed() ? Element::kLeftOut : result;
}

std::optional<size_t> Decoder::KeyField(const Node& key, const RecordType& type) {
  std::optional<size_t> field;
  Value(key, [&](const Node& v) {
    // A key that is not a scalar names no field and is skipped like any
    // other unknown key.
    if (v.kind != Kind::Scalar) return true;
    auto s = ResolveScalar(v);
    if (!s) return false;
    if (s->null) return true;
    std::string_view text = s->isBinary ? s->binary : v.value;
    for (size_t i = 0; i < type.keys.size(); ++i)
      if (type.keys[i] == text) field = i;
    return true;
  });
  return field;
}

std::optional<uint64_t> Decoder::RecordBody(const Node& mapping, const RecordType& type, const FieldSink& fields,
                                            uint64_t taken) {
  if (RepeatedKeys(mapping)) return std::nullopt;
  constexpr int kNoField = -1;
  constexpr int kMergeKey = -2;
  size_t pairs = mapping.content.size() / 2;
  // The keys are decoded first: the fields that this mapping names itself
  // win over those that its merge keys bring in, wherever they stand.
  std::vector<int> fieldOf(pairs, kNoField);
  uint64_t own = 0;
  for (size_t i = 0; i < pairs; ++i) {
    const Node& key = *mapping.content[2 * i];
    if (IsMergeKey(key)) {
      fieldOf[i] = kMergeKey;
      continue;
    }
    auto field = KeyField(key, type);
    if (failed()) return std::nullopt;
    if (field) {
      fieldOf[i] = static_cast<int>(*field);
      own |= uint64_t{1} << *field;
    }
  }
  uint64_t claimed = own;
  uint64_t done = 0;
  for (size_t i = 0; i < pairs && !failed(); ++i) {
    const Node& value = *mapping.content[2 * i + 1];
    if (fieldOf[i] == kMergeKey) {
      claimed |= Merge(value, type, fields, taken | claimed);
      continue;
    }
    if (fieldOf[i] == kNoField) continue;
    auto field = static_cast<size_t>(fieldOf[i]);
    uint64_t bit = uint64_t{1} << field;
    if (taken & bit) continue;
    if (done & bit) {
      // Two keys of different form that name the same field, such as a key
      // and an alias of the same text.
      Problem(Line(*mapping.content[2 * i]) + "field " + std::string(type.keys[field]) +
              " already set in type " + std::string(type.name));
      continue;
    }
    done |= bit;
    fields(field, value);
  }
  if (failed()) return std::nullopt;
  return claimed;
}

uint64_t Decoder::Merge(const Node& value, const RecordType& type, const FieldSink& fields, uint64_t taken) {
  uint64_t got = 0;
  // One merge source: a mapping, or an alias of one. Earlier sources win
  // over later ones.
  auto source = [&](const Node& n) {
    uint64_t shadowed = taken | got;
    Value(n, [&](const Node& m) {
      if (auto claimed = RecordBody(m, type, fields, shadowed)) got |= *claimed;
      return true;
    });
  };
  auto sources = [&](const Node& seq) {
    for (const Node* item : seq.content) {
      if (!IsMapping(*item)) {
        Fail(kBadMerge);
        return false;
      }
      source(*item);
      if (failed()) return false;
    }
    return true;
  };
  const Node& target = value.kind == Kind::Alias ? *value.alias : value;
  if (target.kind == Kind::Mapping)
    source(value);
  else if (target.kind == Kind::Sequence && value.kind == Kind::Alias)
    Value(value, sources);
  else if (target.kind == Kind::Sequence)
    sources(value);
  else
    Fail(kBadMerge);
  return got;
}

base::Status Decoder::Finish() const {
  if (fatal_) return base::Fail("yaml: " + *fatal_);
  if (problems_.empty()) return {};
  std::string text = "yaml: unmarshal errors:";
  for (const std::string& p : problems_) text += "\n  " + p;
  if (droppedProblems_ > 0) text += base::Sprintf("\n  ... and %zu more", droppedProblems_);
  return base::Fail(text);
}

}  // namespace yaml
