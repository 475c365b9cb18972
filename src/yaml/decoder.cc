/*
 * Walks a node tree and hands its values to callbacks that fill records. Document starts at the
 * root; it and the decoders of texts, lists and optional records go through Value, which counts
 * the value, follows aliases and calls back with the node reached, so the switches here need no
 * alias case. Problem notes an error and lets decoding go on, while Fail ends it and makes Value
 * return false from then on. Finish turns either into one status, so a caller must ask it before
 * trusting the records.
 */
#include "yaml/decoder.h"

#include <utility>

#include "base/output.h"
#include "yaml/tags.h"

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
constexpr char kTextType[] = "string";

}  // namespace

double AllowedAliasRatio(size_t decodeCount) {
  if (decodeCount <= kAliasRatioRangeLow) return kAliasRatioHigh;
  if (decodeCount >= kAliasRatioRangeHigh) return kAliasRatioLow;
  // Halfway, at 2,200,000 values, the fraction is 1,800,000 / 3,600,000 = 0.5, which allows 0.99 -
  // 0.89 * 0.5 = 0.545.
  double range = static_cast<double>(kAliasRatioRangeHigh - kAliasRatioRangeLow);
  return kAliasRatioHigh -
         (kAliasRatioHigh - kAliasRatioLow) * (static_cast<double>(decodeCount - kAliasRatioRangeLow) / range);
}

bool Decoder::Count() {
  ++decodeCount_;
  if (aliasDepth_ > 0) ++aliasCount_;
  // All three conditions must hold: 1,000 alias values among 1,001 give a share of 0.999, above
  // 0.99, and fail, while 100 alias values pass whatever their share.
  if (aliasCount_ > kMinAliasCount && decodeCount_ > kMinDecodeCount &&
      static_cast<double>(aliasCount_) / static_cast<double>(decodeCount_) > AllowedAliasRatio(decodeCount_))
    Fail(kExcessiveAliasing);
  return !failed();
}

void Decoder::Fail(std::string text) {
  // The first failure is kept; later ones may only follow from it.
  if (!fatal_) fatal_ = std::move(text);
}

void Decoder::Problem(std::string text) {
  if (problems_.size() < kMaxProblems)
    problems_.push_back(std::move(text));
  else
    ++droppedProblems_;
}

std::string Decoder::At(const Node& n) { return "line " + std::to_string(n.line) + ": "; }

void Decoder::TypeProblem(const Node& n, std::string_view typeName) {
  std::string text = At(n) + "cannot unmarshal " + n.tag;
  if (n.kind == Kind::Scalar) {
    // Ten bytes are shown whole; the eleven of "abcdefghijk" become "abcdefg...".
    if (n.value.size() > kMaxShownBytes)
      text += " `" + n.value.substr(0, kShownBytes) + "...`";
    else
      text += " `" + n.value + "`";
  }
  text += " into ";
  text += typeName;
  Problem(std::move(text));
}

// Gives nullopt only after Fail, so callers just return false and add no problem. A tag that was
// not written out is taken as it stands; an explicit one is checked against the text first.
std::optional<Decoder::Scalar> Decoder::ResolveScalar(const Node& n, bool secret) {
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
    auto shown = secret ? std::optional<std::string_view>(kMaskedValue) : std::nullopt;
    if (auto fits = CheckTag(n.tag, n.value, shown); !fits) {
      Fail(fits.error().text);
      return std::nullopt;
    }
    s.null = n.tag == kNullTag;
  }
  return s;
}

void Decoder::Document(const Node& root, const RecordType& type, const FieldSink& fields) {
  // The document itself counts as one decoded value.
  if (!Count()) return;
  // A document whose root is a null scalar therefore counts two values.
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

void Decoder::KeepSecret(const yaml::Document& doc, std::string_view key) {
  secretKey_ = key;
  // Value checks the node that an alias reaches, so that node, not the alias, goes into the set.
  // The set holds addresses: `doc` must stay in place while decoding runs.
  auto target = [](const Node* n) { return n->kind == Kind::Alias ? n->alias : n; };
  for (const Node& m : doc.nodes) {
    if (m.kind != Kind::Mapping) continue;
    for (size_t i = 0; i + 1 < m.content.size(); i += 2) {
      const Node* k = target(m.content[i]);
      const Node* v = target(m.content[i + 1]);
      if (k->kind != Kind::Scalar || v->kind != Kind::Scalar) continue;
      // A key is read as decoding reads it: "!!binary" keys by their bytes.
      std::string text = k->value;
      if (k->explicitTag && k->tag == kBinaryTag) {
        auto bytes = DecodeBase64(k->value);
        if (!bytes) continue;
        text = std::move(*bytes);
      }
      if (text == key) secret_.insert(v);
    }
  }
}

bool Decoder::Text(const Node& n, std::string& out) { return TextValue(n, out, false); }

bool Decoder::SecretText(const Node& n, std::string& out) {
  // Stays set while Value follows an alias, so a password given as an alias is accepted too.
  takingSecret_ = true;
  bool ok = TextValue(n, out, true);
  takingSecret_ = false;
  return ok;
}

bool Decoder::TextValue(const Node& n, std::string& out, bool secret) {
  return Value(n, [&](const Node& v) {
    switch (v.kind) {
      case Kind::Scalar: {
        auto s = ResolveScalar(v, secret);
        if (!s) return false;
        if (s->null) return true;
        const std::string& text = s->isBinary ? s->binary : v.value;
        // Counting values does not bound their size. With a text of 1 MiB behind one anchor, 64
        // aliases reach the limit exactly and pass, and the 65th fails, long before the alias
        // share is judged.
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
        // A mapping with repeated keys gets no type problem on top.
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
          // An item's ordinary problem does not stop the list; only a fatal error does.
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
  // Value returns just a bool, so the outcome is kept here. It stays kLeftOut when Value never
  // calls the function, as for a scalar kept secret.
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
  // A field may have failed fatally although RecordBody gave a result, so kPresent cannot stand
  // unchecked.
  return failed() ? Element::kLeftOut : result;
}

base::Status Decoder::Finish() const {
  // A fatal error is reported alone, without the problems collected before it.
  if (fatal_) return base::Fail("yaml: " + *fatal_);
  if (problems_.empty()) return {};
  std::string text = "yaml: unmarshal errors:";
  for (const std::string& p : problems_) text += "\n  " + p;
  // With 10,003 problems, 10,000 are listed and the last line says "... and 3 more".
  if (droppedProblems_ > 0) text += base::Sprintf("\n  ... and %zu more", droppedProblems_);
  return base::Fail(text);
}

}  // namespace yaml
