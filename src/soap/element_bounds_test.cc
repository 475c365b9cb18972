/*
 * Runs small generated documents through the scanner and checks which limit, if any, each one
 * passes. Every document is scanned twice, in one piece and one byte at a time, and both must give
 * the same answer, because a reply can be cut at any point. The builders produce runs of
 * attributes or namespace declarations, so a case can sit exactly on a bound or just past it.
 */
#include "soap/element_bounds.h"

#include <gtest/gtest.h>

#include <string>

namespace soap {
namespace {

// ` a0="1" a1="1" ...`, `count` attributes named `name`<n>, in `quote`.
std::string Attributes(size_t count, const std::string& name = "a", char quote = '"') {
  // The number in the name keeps the attributes distinct, so the markup stays well formed.
  std::string out;
  for (size_t i = 0; i < count; ++i) out += " " + name + std::to_string(i) + "=" + quote + "1" + quote;
  return out;
}

// ` xmlns:p0="urn:0" ...`
std::string Declarations(size_t count, const std::string& prefix = "p") {
  std::string out;
  // A separate prefix for nested elements avoids redeclaring one; the scanner only counts
  // declarations and doesn't compare their names.
  for (size_t i = 0; i < count; ++i) out += " xmlns:" + prefix + std::to_string(i) + "=\"urn:" + std::to_string(i) + "\"";
  return out;
}

// A new scanner for each document, since open elements and a half-read tag are remembered between
// calls.
std::optional<Limit> ScanWhole(const std::string& xml) { return ElementBounds().Scan(xml); }

std::optional<Limit> ScanBytewise(const std::string& xml) {
  ElementBounds bounds;
  for (char c : xml)
    if (auto passed = bounds.Scan(std::string_view(&c, 1))) return passed;
  return std::nullopt;
}

TEST(ElementBounds, StartTagsWithinAndPastEachBound) {
  // The markup around the value takes 8 bytes, so the tag is exactly kMaxTagBytes long from '<' to
  // '>'. The unclosed value has 6 bytes before it and 3 more after the filler, one byte over, and
  // must be stopped without its closing quote.
  const std::string atLimit(kMaxTagBytes - std::string("<a b=\"\">").size(), 'v');
  struct Case {
    const char* what;
    std::string xml;
    // The limit gone over, or nullopt when the document stays within all of them.
    std::optional<Limit> passed;
  } cases[] = {
      {"attributes at the limit", "<a" + Attributes(kMaxAttributes) + "/>", std::nullopt},
      {"one attribute more", "<a" + Attributes(kMaxAttributes + 1) + "/>", Limit::kAttributes},
      {"in single quotes", "<a" + Attributes(kMaxAttributes + 1, "a", '\'') + "/>", Limit::kAttributes},
      {"a value with '>' and the other quote ends nothing",
       "<a" + std::string(" x=\"'>\"") + Attributes(kMaxAttributes) + ">", Limit::kAttributes},
      {"declarations are not attributes", "<a" + Attributes(kMaxAttributes) + Declarations(kMaxNamespaces) + "/>",
       std::nullopt},
      {"one declaration more", "<a" + Declarations(kMaxNamespaces + 1) + "/>", Limit::kNamespaces},
      {"the default namespace counts", "<a xmlns=\"urn:d\"" + Declarations(kMaxNamespaces) + "/>",
       Limit::kNamespaces},
      {"a name that only begins with xmlns is an attribute",
       "<a" + Attributes(kMaxAttributes + 1, "xmlnsa") + "/>", Limit::kAttributes},
      {"the open elements' declarations add up",
       "<a" + Declarations(40) + "><b><c" + Declarations(25, "q") + ">", Limit::kNamespaces},
      {"an end tag takes its element's out of scope",
       "<a" + Declarations(40) + "><b" + Declarations(20, "q") + "></b><c" + Declarations(24, "r") + "/></a><d" +
           Declarations(64) + "/>",
       std::nullopt},
      {"an empty element's never come into scope",
       "<a" + Declarations(40) + "/><b" + Declarations(40) + "/><c" + Declarations(40) + ">", std::nullopt},
      {"a tag at the byte limit", "<a b=\"" + atLimit + "\">", std::nullopt},
      {"one byte more", "<a b=\"" + atLimit + "v\">", Limit::kTagBytes},
      {"a value that never ends", "<a b=\"" + atLimit + "vvv", Limit::kTagBytes},
      {"the name and blanks count", "<a    b=\"" + atLimit + "\">", Limit::kTagBytes},
      // Markup that is not a start tag carries no attributes; what follows it
      // is scanned again.
      {"a comment", "<!-- <a" + Attributes(100) + "> it's -->" + "<b" + Attributes(kMaxAttributes + 1) + "/>",
       Limit::kAttributes},
      {"a comment alone", "<!-- <a" + Attributes(100) + "> -->", std::nullopt},
      {"a CDATA section", "<a><![CDATA[ ]> ]] ]><b" + Attributes(100) + "> \"]]></a>", std::nullopt},
      {"after a CDATA section", "<a><![CDATA[ \" ]]><b" + Attributes(kMaxAttributes + 1) + "/></a>",
       Limit::kAttributes},
      {"the XML declaration", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a" + Attributes(kMaxAttributes + 1) + ">",
       Limit::kAttributes},
      {"quotes in text", "<a>it's \"x\" = y</a><b" + Attributes(kMaxAttributes) + "/>", std::nullopt},
      {"each start tag counts anew",
       "<a" + Attributes(kMaxAttributes) + "><b" + Attributes(kMaxAttributes) + "/></a>", std::nullopt},
  };
  // For namespaces, 40 open declarations and 25 more make 65, one too many. With end tags the
  // count goes 40, 60, back to 40, then 64 with the empty element, and 0 after the outer end tag,
  // which leaves room for 64 again.
  for (const Case& c : cases) {
    EXPECT_EQ(ScanWhole(c.xml), c.passed) << c.what;
    EXPECT_EQ(ScanBytewise(c.xml), c.passed) << c.what << ", byte by byte";
  }
}

}  // namespace
}  // namespace soap
