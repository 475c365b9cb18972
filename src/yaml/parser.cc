#include "yaml/parser.h"

#include <yaml.h>

#include <unordered_map>
#include <vector>

#include "base/output.h"
#include "yaml/tags.h"

namespace yaml {
namespace {

// Owns a libyaml parser for the length of one parse.
class LibyamlParser {
 public:
  explicit LibyamlParser(std::string_view bytes) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(bytes.data()),
                                 bytes.size());
  }
  ~LibyamlParser() { yaml_parser_delete(&parser_); }
  LibyamlParser(const LibyamlParser&) = delete;
  LibyamlParser& operator=(const LibyamlParser&) = delete;

  yaml_parser_t* get() { return &parser_; }

 private:
  yaml_parser_t parser_;
};

// Owns one event until the next is read.
class Event {
 public:
  Event() = default;
  ~Event() { Clear(); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Clear() {
    if (filled_) yaml_event_delete(&event_);
    filled_ = false;
  }
  yaml_event_t* Fill() {
    Clear();
    filled_ = true;
    return &event_;
  }
  const yaml_event_t& operator*() const { return event_; }
  const yaml_event_t* operator->() const { return &event_; }

 private:
  yaml_event_t event_{};
  bool filled_ = false;
};

// libyaml's marks count lines from 0. The line of a syntax error is the
// context's line, else the problem's; a scanner error is reported before the
// scanner steps past the line, hence the one added.
base::Error SyntaxError(const yaml_parser_t& p) {
  size_t line = 0;
  if (p.context_mark.line != 0)
    line = p.context_mark.line;
  else
    line = p.problem_mark.line;
  if (line != 0 && p.error == YAML_SCANNER_ERROR) ++line;
  std::string text = "yaml: ";
  if (line != 0) text += base::Sprintf("line %zu: ", line);
  text += p.problem != nullptr ? p.problem : "unknown problem parsing YAML content";
  return base::Error{text, {}};
}

std::string Text(const yaml_char_t* s) { return s != nullptr ? reinterpret_cast<const char*>(s) : ""; }

// Builds the tree from events without recursion: `open` holds the
// collections not yet closed.
class Builder {
 public:
  explicit Builder(Document& doc) : doc_(doc) {}

  // Feeds one event of the document's content; false once the root is done.
  base::Result<bool> Feed(const yaml_event_t& e) {
    int line = static_cast<int>(e.start_mark.line) + 1;
    switch (e.type) {
      case YAML_SCALAR_EVENT: {
        Node& n = Make(Kind::Scalar, line, e.data.scalar.tag, e.data.scalar.anchor);
        n.value.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
        n.plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
        if (!n.explicitTag) n.tag = n.plain ? (n.value == "<<" ? kMergeTag : PlainTag(n.value)) : kStrTag;
        return Add(n);
      }
      case YAML_ALIAS_EVENT: {
        Node& n = Make(Kind::Alias, line, nullptr, nullptr);
        n.value = Text(e.data.alias.anchor);
        auto it = anchors_.find(n.value);
        if (it == anchors_.end()) return base::Fail("yaml: unknown anchor '" + n.value + "' referenced");
        n.alias = it->second;
        return Add(n);
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        if (open_.size() >= static_cast<size_t>(kMaxDepth)) {
          // Worded and numbered like a scanner error.
          size_t at = e.start_mark.line;
          std::string where = at != 0 ? base::Sprintf("line %zu: ", at + 1) : "";
          return base::Fail(base::Sprintf("yaml: %sexceeded max depth of %d", where.c_str(), kMaxDepth));
        }
        bool seq = e.type == YAML_SEQUENCE_START_EVENT;
        Node& n = seq ? Make(Kind::Sequence, line, e.data.sequence_start.tag, e.data.sequence_start.anchor)
                      : Make(Kind::Mapping, line, e.data.mapping_start.tag, e.data.mapping_start.anchor);
        if (!n.explicitTag) n.tag = seq ? kSeqTag : kMapTag;
        open_.push_back(&n);
        return true;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        Node* n = open_.back();
        open_.pop_back();
        return Add(*n);
      }
      default:
        return base::Fail("yaml: unknown problem parsing YAML content");
    }
  }

 private:
  // A new node with its tag and anchor; the anchor is registered at once, so
  // that an alias inside the node's own content finds it.
  Node& Make(Kind kind, int line, const yaml_char_t* tag, const yaml_char_t* anchor) {
    Node& n = doc_.nodes.emplace_back();
    n.kind = kind;
    n.line = line;
    std::string t = Text(tag);
    // "!" alone is the non-specific tag: the node resolves as if untagged.
    if (!t.empty() && t != "!") {
      n.tag = ShortTag(t);
      n.explicitTag = true;
    }
    if (anchor != nullptr) anchors_[Text(anchor)] = &n;
    return n;
  }

  // Attaches a finished node to its parent; true while the root is open.
  bool Add(const Node& n) {
    if (open_.empty()) {
      doc_.root = &n;
      return false;
    }
    open_.back()->content.push_back(&n);
    return true;
  }

  Document& doc_;
  std::vector<Node*> open_;
  std::unordered_map<std::string, Node*> anchors_;
};

}  // namespace

base::Result<Document> Parse(std::string_view bytes) {
  LibyamlParser parser(bytes);
  Document doc;
  Builder builder(doc);
  Event event;
  bool inDocument = false;
  for (;;) {
    if (!yaml_parser_parse(parser.get(), event.Fill())) {
      // libyaml leaves no event to delete after a failure.
      event.Clear();
      return std::unexpected(SyntaxError(*parser.get()));
    }
    switch (event->type) {
      case YAML_STREAM_START_EVENT:
        break;
      case YAML_STREAM_END_EVENT:
        return doc;
      case YAML_DOCUMENT_START_EVENT:
        inDocument = true;
        break;
      case YAML_DOCUMENT_END_EVENT:
        // Only the first document is read; what follows is not looked at.
        return doc;
      default: {
        if (!inDocument) return base::Fail("yaml: unknown problem parsing YAML content");
        auto more = builder.Feed(*event);
        if (!more) return std::unexpected(more.error());
        break;
      }
    }
  }
}

}  // namespace yaml
