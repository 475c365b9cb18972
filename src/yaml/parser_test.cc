/*
 * Checks the parser by rendering its node tree, or its error text, as one string and comparing
 * that with the expected form. Parsed calls Parse and passes the root to Show, which walks the
 * tree recursively; only the nesting test looks at the nodes directly.
 */
#include "yaml/parser.h"

#include <gtest/gtest.h>

#include <string>

namespace yaml {
namespace {

// The tree in a compact form: scalars as tag:value@line, aliases as
// *name->line of the anchor, collections bracketed.
std::string Show(const Node& n) {
  switch (n.kind) {
    case Kind::Scalar:
      // A "!" after the tag marks an explicit one: `!!str 1` shows as "!!str!:1@1".
      return n.tag + (n.explicitTag ? "!" : "") + ":" + n.value + "@" + std::to_string(n.line);
    case Kind::Alias:
      // The alias is not followed, so a node that contains its own alias still renders in finite
      // text.
      return "*" + n.value + "->" + std::to_string(n.alias->line);
    default: {
      std::string s = n.kind == Kind::Sequence ? "[" : "{";
      for (size_t i = 0; i < n.content.size(); ++i) s += (i ? " " : "") + Show(*n.content[i]);
      return s + (n.kind == Kind::Sequence ? "]" : "}") + (n.explicitTag ? n.tag : "");
    }
  }
}

std::string Parsed(std::string_view bytes) {
  auto doc = Parse(bytes);
  if (!doc) return doc.error().text;
  return doc->root ? Show(*doc->root) : "(none)";
}

TEST(ParseTest, BuildsTheTreeOfTheFirstDocument) {
  struct {
    std::string in;
    std::string tree;
  } cases[] = {
      {"", "(none)"},
      {"# only a comment\n", "(none)"},
      {"---\n", "!!null:@2"},
      {"a: 1\nb: [x, 'y', ~]\n", "{!!str:a@1 !!int:1@1 !!str:b@2 [!!str:x@2 !!str:y@2 !!null:~@2]}"},
      {"- &v 7\n- *v\n- &v x\n- *v\n", "[!!int:7@1 *v->1 !!str:x@3 *v->3]"},
      {"<<: {}\n'<<': 1\n", "{!!merge:<<@1 {} !!str:<<@2 !!int:1@2}"},
      {"!!str 1: !local x\n! 2: !<tag:yaml.org,2002:int> 3\n",
       "{!!str!:1@1 !local!:x@1 !!int:2@2 !!int!:3@2}"},
      {"!!set {a}\n", "{!!str:a@1 !!null:@1}!!set"},
      {"a\n--- b\n", "!!str:a@1"},
      {"\"a\\0b\"", std::string("!!str:a\0b@1", 11)},
  };
  for (const auto& c : cases) EXPECT_EQ(Parsed(c.in), c.tree) << c.in;
}

TEST(ParseTest, AnchorIsKnownInsideItsOwnNode) {
  // The sequence is still open when its alias is read, so this depends on anchors being registered
  // at the node's start.
  EXPECT_EQ(Parsed("&a [*a]\n"), "[*a->1]");
}

TEST(ParseTest, ErrorsGiveTheLineFromTheMarks) {
  struct {
    std::string in;
    std::string error;
  } cases[] = {
      {"a: b: c\n", "yaml: mapping values are not allowed in this context"},
      {"a: 1\n  b: 2\n", "yaml: line 2: mapping values are not allowed in this context"},
      {"a: 1\n- b\n", "yaml: line 1: did not find expected key"},
      {"a:\n  - x\n  - [y\n", "yaml: line 2: did not find expected ',' or ']'"},
      {"a: \"x\n", "yaml: line 2: found unexpected end of stream"},
      {"x:\n  y: \"z\n", "yaml: line 2: found unexpected end of stream"},
      {"a: *b\n", "yaml: unknown anchor 'b' referenced"},
      {"\xFF", "yaml: invalid leading UTF-8 octet"},
      {"\n\n" + std::string(10001, '{'), "yaml: line 3: exceeded max depth of 10000"},
      {std::string(10001, '['), "yaml: exceeded max depth of 10000"},
  };
  for (const auto& c : cases) EXPECT_EQ(Parsed(c.in), c.error) << c.in.substr(0, 40);
}

TEST(ParseTest, NestingUpToTheLimitIsAccepted) {
  auto doc = Parse(std::string(10000, '[') + std::string(10000, ']'));
  ASSERT_TRUE(doc) << doc.error().text;
  int depth = 0;
  // A loop needs no stack per level, unlike Show; it ends at the innermost, empty sequence.
  for (const Node* n = doc->root; n != nullptr; n = n->content.empty() ? nullptr : n->content[0]) ++depth;
  EXPECT_EQ(depth, 10000);
}

}  // namespace
}  // namespace yaml
