// The machinery that decodes a node tree onto records, in the lenient manner
// of the configuration file: keys that a record lacks are skipped, repeated
// keys are reported, type problems are collected in document order and
// returned together, and a few failures end the decoding at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "yaml/node.h"

namespace yaml {

// A record type: its name in problem texts and its fields' keys, in order
// (at most 64).
struct RecordType {
  std::string_view name;
  std::span<const std::string_view> keys;
};

// Decodes the value of field number `field` (an index into the keys).
using FieldSink = std::function<void(size_t field, const Node& value)>;

// What became of a list element that may be absent.
enum class Element {
  kPresent,  // a mapping, decoded (its fields may have had problems)
  kAbsent,   // null: the element keeps its place without a value
  kLeftOut,  // a type problem or a repeated key: not part of the list
};

// One decoding of one document. Every value decoded is counted, and those
// decoded while an alias is expanded separately; too large a share of the
// latter ends the decoding ("document contains excessive aliasing").
class Decoder {
 public:
  Decoder() = default;
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Decodes the document's root into a record; a null root leaves it empty.
  void Document(const Node& root, const RecordType& type, const FieldSink& fields);

  // Keeps secret the value of every mapping key `key` of `doc`, wherever it
  // stands: the scalar that the value is, or that an alias of it reaches.
  // Only SecretText may then take that scalar. Taken anywhere else (through
  // another alias of it: `host: *p` beside `password: &p ...`), it is the
  // problem "the value of <key> cannot be used for another key", and no text
  // shows it. Call before Document.
  void KeepSecret(const yaml::Document& doc, std::string_view key);

  // Decodes a text field: a scalar's text as read (Base64-decoded for
  // "!!binary"); a null leaves `out` unchanged. False, with a problem, for a
  // mapping or a sequence.
  bool Text(const Node& n, std::string& out);
  // The same for a secret (a password): a text that would quote its value
  // quotes kMaskedValue instead, the rest of the text unchanged; the one
  // decoding, besides a key's, that may take a value kept secret by
  // KeepSecret.
  bool SecretText(const Node& n, std::string& out);

  // Decodes a whole number of 0 or more: a scalar that resolves to "!!int"
  // and fits 64 unsigned bits. A null leaves `out` unchanged. False, with the
  // problem "cannot unmarshal ... into uint", for anything else.
  bool Uint(const Node& n, uint64_t& out);
  // The same, for a setting that may be left out: a null leaves it unset.
  bool Uint(const Node& n, std::optional<uint64_t>& out);

  // Decodes a yes-or-no: true/false in their three spellings, or the words
  // y, yes, on, n, no, off (also capitalised or in capitals) as text, plain or
  // quoted. A null leaves `out` unchanged. False, with the problem "cannot
  // unmarshal ... into bool", for anything else.
  bool Bool(const Node& n, bool& out);

  // Decodes a duration: a text that ParseDuration reads ("90s", "1h30m"), or
  // a whole number of seconds that resolves to "!!int". A null leaves `out`
  // unchanged. False, with the problem "cannot unmarshal ... into duration",
  // for anything else.
  bool Duration(const Node& n, std::chrono::nanoseconds& out);
  bool Duration(const Node& n, std::optional<std::chrono::nanoseconds>& out);

  // Decodes a list: `item` gets each item of a sequence in order. A null gives
  // no items; a scalar or a mapping is a problem and returns false.
  bool List(const Node& n, std::string_view typeName, const std::function<void(const Node&)>& item);

  // Decodes a list element that may be absent; a mapping's fields go to
  // `fields`.
  Element OptionalRecord(const Node& n, const RecordType& type, const FieldSink& fields);

  // The result: the error that ended the decoding, else the collected problems
  // as "yaml: unmarshal errors:\n  <problem>\n  <problem>...", else success.
  base::Status Finish() const;

  // Whether the decoding has ended with an error; nothing is decoded after.
  bool failed() const { return fatal_.has_value(); }

  // When set, called for each key of a mapping that names no field of its
  // record type: a scalar key other than a merge key, with its node as
  // written (an alias when it is one) and its text (kMaskedValue for a key
  // that is a value kept secret). The key is skipped
  // either way; keys that are not scalars are skipped without a call.
  std::function<void(const RecordType& type, const Node& key, std::string_view text)> unknownKey;

 private:
  // A scalar as decoding sees it.
  struct Scalar {
    bool null = false;
    std::string binary;  // the decoded bytes of a "!!binary" scalar
    bool isBinary = false;
  };

  // Counts one decoded value, follows an alias (checking for an anchor that
  // contains it) and calls `f` with the node reached, nesting at most
  // kMaxDecodeDepth deep. False when `f` is, or when the decoding ends.
  template <typename F>
  bool Value(const Node& n, F&& f);
  bool Count();

  // Decodes a scalar field of type `typeName`: `convert` is given each
  // non-null scalar and tells whether it fits.
  template <typename F>
  bool ScalarField(const Node& n, std::string_view typeName, F&& convert);

  // "line N: " for a problem at `n`.
  static std::string At(const Node& n);
  std::optional<Scalar> ResolveScalar(const Node& n, bool secret = false);
  bool TextValue(const Node& n, std::string& out, bool secret);
  bool RepeatedKeys(const Node& mapping);
  void TypeProblem(const Node& n, std::string_view typeName);
  void Problem(std::string text);
  void Fail(std::string text);

  // The fields of a mapping decoded onto a record, with merge keys. `taken`
  // holds the fields that an enclosing mapping or an earlier merge source has
  // claimed; gives the fields that this mapping claims, or nullopt when it
  // has repeated keys.
  std::optional<uint64_t> RecordBody(const Node& mapping, const RecordType& type, const FieldSink& fields,
                                     uint64_t taken);
  std::optional<size_t> KeyField(const Node& key, const RecordType& type);
  uint64_t Merge(const Node& value, const RecordType& type, const FieldSink& fields, uint64_t taken);

  size_t decodeCount_ = 0;
  size_t aliasCount_ = 0;
  int aliasDepth_ = 0;
  int depth_ = 0;
  size_t aliasTextBytes_ = 0;
  std::unordered_set<const Node*> expanding_;
  std::unordered_set<const Node*> secret_;  // scalars only SecretText may take
  std::string secretKey_;                   // the key whose values they are
  bool takingSecret_ = false;               // SecretText is decoding
  std::vector<std::string> problems_;
  size_t droppedProblems_ = 0;
  std::optional<std::string> fatal_;
};

// The largest share of values from aliases that a document of `decodeCount`
// decoded values may have: 0.99 up to 400,000, 0.10 from 4,000,000 on, and
// falling linearly in between.
double AllowedAliasRatio(size_t decodeCount);

// The deepest nesting of values that decoding follows. The records are only
// a few levels deep, so only aliases and merge keys nest further; the limit
// keeps the decoder's recursion well within a thread's stack.
inline constexpr int kMaxDecodeDepth = 1000;

// What an error text shows in place of a secret's value.
inline constexpr char kMaskedValue[] = "******";

// The most problems that one error lists; the rest are counted in a last line.
inline constexpr size_t kMaxProblems = 10000;

// The most bytes of text that the expansion of aliases may copy into records.
inline constexpr size_t kMaxAliasTextBytes = 64u << 20;

template <typename F>
bool Decoder::Value(const Node& n, F&& f) {
  if (!Count()) return false;
  if (depth_ >= kMaxDecodeDepth) {
    Fail("line " + std::to_string(n.line) + ": exceeded max depth of " + std::to_string(kMaxDecodeDepth));
    return false;
  }
  ++depth_;
  bool ok = false;
  if (n.kind != Kind::Alias && !takingSecret_ && secret_.contains(&n)) {
    Problem(At(n) + "the value of " + secretKey_ + " cannot be used for another key");
  } else if (n.kind != Kind::Alias) {
    ok = f(n);
  } else if (!expanding_.insert(&n).second) {
    Fail("anchor '" + n.value + "' value contains itself");
  } else {
    ++aliasDepth_;
    ok = Value(*n.alias, f);
    --aliasDepth_;
    expanding_.erase(&n);
  }
  --depth_;
  return ok && !failed();
}

}  // namespace yaml
