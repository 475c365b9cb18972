// One SOAP exchange with the host: the seam between the vSphere API client and
// the HTTPS transport.
#pragma once

#include <optional>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace soap {

// Receives, as a stream of events, the content of the operation's response
// element (the single child of the reply's Body), as the bytes arrive. The
// response element itself is not reported: the first Start is its first child
// (for example returnval).
class ReplyHandler {
 public:
  virtual ~ReplyHandler() = default;
  // An element begins. `name` is its local name, `type` its "type" attribute
  // (the type of a ManagedObjectReference; empty when absent), `xsiType` its
  // xsi:type with any namespace prefix ("vim25:", "xsd:") removed.
  virtual void Start(std::string_view name, std::string_view type, std::string_view xsiType) = 0;
  // Character data of the innermost open element; may come in several pieces.
  virtual void Text(std::string_view text) = 0;
  virtual void End(std::string_view name) = 0;
  // Once the handler keeps no more of the reply because a limit on what it
  // keeps has been passed: that limit, worded for LimitText ("10000
  // machines"); the exchange then fails with LimitText. Empty until then.
  virtual std::string_view LimitPassed() const { return {}; }
};

// Posts one SOAP request document and streams the reply to a handler.
class Caller {
 public:
  virtual ~Caller() = default;
  // Sends `request`, a whole SOAP document, and feeds the reply's response
  // element to `handler`. Fails with the exchange's error: a transport failure
  // ("Post \"<url>\": <cause>"), a status other than 200 or 500
  // ("POST \"/sdk\": <status>"), a body that is not a SOAP envelope (the XML
  // reader's message, or "EOF"), or a SOAP Fault ("<faultcode>: <faultstring>",
  // with Error::fault set to the VMware fault type), a reply over a limit of
  // reply_limits.h or of the handler (LimitText) or a failed allocation (OutOfMemoryText). A deadline, when given,
  // bounds the whole exchange ("Post \"<url>\": context deadline exceeded", or
  // "context deadline exceeded" alone once the body is being read); a request
  // due after it fails at once without being sent.
  virtual base::Status Call(std::string_view request, ReplyHandler& handler,
                            std::optional<base::Deadline> deadline) = 0;

  // Closes the connections kept alive for reuse when no exchange has run for
  // the pool's idle limit (90 s); the cookies stay. The watch loop calls it at
  // each tick, so an idle connection ends at most a cycle late. Cannot fail.
  virtual void CloseIdleConnections() {}
};

}  // namespace soap
