// Bounds on what one element of a reply may carry, checked on the bytes
// before libxml2 reads them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "soap/reply_limits.h"

namespace soap {

// libxml2 2.9 checks each start tag's attributes for duplicates in time
// quadratic in their number, looks each prefix up through every namespace
// declaration in scope, and does both inside one callback that no deadline
// can interrupt: 400,000 attributes in one tag (4 MB) took about a minute.
// A scan of the same bytes, one pass and no allocation beyond a byte per
// open element, stops such a tag before libxml2 sees it.
//
// The scan knows just enough XML to find start tags: attribute values in
// either quote, end tags, comments, processing instructions, CDATA sections
// and declarations. Malformed markup is left to libxml2, which refuses it.
class ElementBounds {
 public:
  // Scans the next bytes of the reply. Returns the limit that a start tag in
  // them passes (kTagBytes, kAttributes, kNamespaces), if any; once one is
  // passed, the scan stops there.
  std::optional<Limit> Scan(std::string_view bytes);

 private:
  enum class At {
    kText,       // character data, or between tags
    kOpen,       // just after '<'
    kStartTag,   // inside a start tag, outside any value
    kValue,      // inside an attribute value
    kBang,       // just after "<!"
    kComment,    // inside <!-- ... -->
    kCdata,      // inside <![CDATA[ ... ]]>
    kPi,         // inside <? ... ?>
    kDeclaration // inside <!DOCTYPE ...> and the like, up to the next '>'
  };

  // Adds the bytes [from, to) to the name being read (from null: none).
  void KeepName(const char* from, const char* to);
  void StartTagEnds();

  At at_ = At::kText;
  char quote_ = 0;          // the quote that ends the value
  char last_ = 0;           // the byte before, inside a start tag
  char beforeLast_ = 0;     // the one before that, in comments and the like
  size_t tagBytes_ = 0;     // of the start tag so far, from its '<'
  size_t attributes_ = 0;   // of the start tag, namespace declarations not counted
  size_t declarations_ = 0; // namespace declarations of the start tag
  // The attribute name being read: its first bytes, enough to tell "xmlns"
  // and "xmlns:" from other names.
  char name_[6] = {};
  size_t nameBytes_ = 0;
  bool inName_ = false;
  size_t inScope_ = 0;                // namespace declarations of the open elements
  std::vector<uint8_t> openDeclarations_;  // per open element, innermost last
};

}  // namespace soap
