// The node tree of one YAML document, as the parser builds it from libyaml's
// events. Aliases stay aliases (a node that points at its anchor's node), so
// that the decoder can count what it expands and notice an anchor that
// contains its own alias.
#pragma once

#include <deque>
#include <string>
#include <vector>

namespace yaml {

enum class Kind { Scalar, Sequence, Mapping, Alias };

// Short forms of the tags that resolution gives; any other tag is kept as the
// document wrote it ("!foo", or a full URI outside tag:yaml.org,2002:).
inline constexpr char kNullTag[] = "!!null";
inline constexpr char kBoolTag[] = "!!bool";
inline constexpr char kIntTag[] = "!!int";
inline constexpr char kFloatTag[] = "!!float";
inline constexpr char kTimestampTag[] = "!!timestamp";
inline constexpr char kStrTag[] = "!!str";
inline constexpr char kBinaryTag[] = "!!binary";
inline constexpr char kMergeTag[] = "!!merge";
inline constexpr char kSeqTag[] = "!!seq";
inline constexpr char kMapTag[] = "!!map";

// The deepest nesting of sequences and mappings that the parser accepts.
inline constexpr int kMaxDepth = 10000;

struct Node {
  Kind kind = Kind::Scalar;
  // The short tag: the explicit one when the document gave one, else the tag
  // that the node resolves to ("!!str" for a quoted, literal or folded
  // scalar, "!!merge" for a plain "<<", "!!seq", "!!map").
  std::string tag;
  bool explicitTag = false;
  // A plain scalar (as opposed to a quoted, literal or folded one).
  bool plain = true;
  int line = 0;  // counted from 1
  // A scalar's text as the parser read it; an alias's anchor name.
  std::string value;
  // A sequence's items; a mapping's keys and values, alternating.
  std::vector<const Node*> content;
  // An alias's anchor node.
  const Node* alias = nullptr;
};

// One document. The nodes live as long as the Document; `root` is null for an
// input without any document (empty, or only blanks and comments).
struct Document {
  std::deque<Node> nodes;
  const Node* root = nullptr;
};

}  // namespace yaml
