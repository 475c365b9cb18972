// Parsing of YAML bytes into the node tree of their first document, through
// libyaml's event API.
#pragma once

#include <string_view>

#include "base/error.h"
#include "yaml/node.h"

namespace yaml {

// Parses the first document of `bytes` (UTF-8, or UTF-16 after its byte-order
// mark; a UTF-8 mark is skipped). Anchors are registered as they are met and
// each alias points at its anchor's node. Errors, all beginning "yaml: ":
// libyaml's problem as "line N: <problem>" (just the problem when N is 0;
// "unknown problem parsing YAML content" without one), "unknown anchor '%s'
// referenced", and "line N: exceeded max depth of 10000".
base::Result<Document> Parse(std::string_view bytes);

}  // namespace yaml
