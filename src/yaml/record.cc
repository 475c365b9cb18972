// Mappings decoded onto records: repeated keys, the fields by key, and merge
// keys.
#include <unordered_map>
#include <utility>

#include "yaml/decoder.h"
#include "base/quote.h"

namespace yaml {
namespace {

constexpr char kBadMerge[] = "map merge requires map or sequence of maps as the value";

bool IsMergeKey(const Node& key) {
  return key.kind == Kind::Scalar && key.value == "<<" && key.tag == kMergeTag;
}

bool IsMapping(const Node& n) {
  return n.kind == Kind::Mapping || (n.kind == Kind::Alias && n.alias->kind == Kind::Mapping);
}

struct KeyHash {
  size_t operator()(const std::pair<Kind, std::string_view>& k) const {
    return std::hash<std::string_view>()(k.second) ^ static_cast<size_t>(k.first);
  }
};

}  // namespace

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
      Problem(At(later) + "mapping key " + base::Quote(later.value) + " already defined at line " +
              std::to_string(earlier.line));
    }
  }
  return true;
}

std::optional<size_t> Decoder::KeyField(const Node& key, const RecordType& type) {
  std::optional<size_t> field;
  // A key may be a secret's alias: it is only compared, and shown by the
  // alias's name.
  bool secretBefore = std::exchange(takingSecret_, true);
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
    if (!field && unknownKey) unknownKey(type, key, secret_.contains(&v) ? kMaskedValue : text);
    return true;
  });
  takingSecret_ = secretBefore;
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
      Problem(At(*mapping.content[2 * i]) + "field " + std::string(type.keys[field]) +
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

}  // namespace yaml
