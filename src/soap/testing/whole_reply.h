// A whole reply held in memory, fed to the reply parser at once, for the
// tests of what the parser makes of a reply. Header-only.
#pragma once

#include <string_view>

#include "base/error.h"
#include "soap/reply_parser.h"

namespace soap::fake {

// Feeds `whole` to a parser of `operation`'s reply (any operation's, when
// empty) and ends it: the result of Finish, or of the Feed that failed.
inline base::Status ParseReply(std::string_view whole, ReplyHandler& handler, std::string_view operation = {}) {
  ReplyParser parser(handler, operation);
  if (auto fed = parser.Feed(whole); !fed) return fed;
  return parser.Finish();
}

}  // namespace soap::fake
