// Decoding of a SOAP 1.1 reply as its bytes arrive: the envelope is checked, a
// Fault becomes the exchange's error, and the content of the operation's
// response element goes to a ReplyHandler as a stream of events.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "soap/caller.h"
#include "soap/reply_limits.h"

namespace soap {

// Error texts of replies that are well-formed XML but not the SOAP envelope the
// client expects, and of a body without any content.
inline constexpr char kEmptyBodyText[] = "EOF";
inline constexpr char kUnknownFaultText[] = "unknown fault";

// A strict, streaming reader of one SOAP reply. It never holds the reply whole:
// each Feed hands its bytes to a libxml2 SAX2 push parser at once. There is no
// recovery from malformed XML, no DTD (a DOCTYPE is refused), no entity other
// than the predefined ones and character references, and no network access.
//
// XML errors read "XML syntax error on line <n>: <libxml2's message>", the
// message without its trailing line break (for example "XML syntax error on
// line 1: Start tag expected, '<' not found"). A body of nothing but blanks
// gives "EOF". A root that is not soapenv:Envelope gives "expected element
// type <Envelope> but have <name>"; an Envelope without Body gives "expected
// element type <Body> in the SOAP envelope". For a named operation, a Body
// whose element is neither the operation's response nor a Fault answers
// another request: "expected element type <LoginResponse> but have
// <RetrieveServiceContentResponse>".
//
// libxml2 is handed the reply in blocks of fixed size, cut at the same offsets
// however the bytes arrive, so the outcome and every error text depend only on
// the bytes. A reply over a limit of reply_limits.h (the handler's own limits
// included) fails with LimitText for `operation`; a failed allocation, in the
// handler too, with OutOfMemoryText. No exception leaves the parser.
class ReplyParser {
 public:
  // The size of the blocks that libxml2 is handed.
  static constexpr size_t kBlockBytes = 4 * 1024;

  // `operation` is the request's ("Login"): its reply must hold
  // "<operation>Response" or a Fault, and it names the request in limit
  // texts. Empty: a reply to any request, named "reply" in those texts.
  // `maxBytes` is the most bytes of the reply that are taken.
  explicit ReplyParser(ReplyHandler& handler, std::string_view operation = {},
                       uint64_t maxBytes = kMaxReplyBytes);
  ~ReplyParser();
  ReplyParser(const ReplyParser&) = delete;
  ReplyParser& operator=(const ReplyParser&) = delete;

  // Takes the next bytes of the reply and forwards the events of the blocks
  // they complete. Fails with the XML error once the block that holds
  // malformed bytes is complete, or with a limit's text; once failed, every
  // later call returns the same error.
  base::Status Feed(std::string_view bytes);
  // Ends the reply. Fails with the XML error (a truncated document included),
  // "EOF" for an empty body, the envelope error, or the SOAP Fault's error
  // ("<faultcode>: <faultstring>", Error::fault set to the fault type). The
  // host's texts in an error (fault code and string, libxml2's message) have
  // their controls escaped (base::EscapeControls).
  base::Status Finish();

  struct State;  // the SAX callbacks' view of the reply; defined in the .cc

 private:
  base::Status End();

  std::unique_ptr<State> state_;
};

// The part of an xsi:type value after its namespace prefix: "vim25:TaskInfo"
// and "TaskInfo" both give "TaskInfo".
std::string_view StripPrefix(std::string_view qualifiedName);

}  // namespace soap
