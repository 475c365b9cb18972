// The wording of failed exchanges, kept in one place.
#pragma once

#include <string>
#include <string_view>

namespace soap {

// The cause when a deadline ends an exchange.
inline constexpr char kDeadlineText[] = "context deadline exceeded";

// A failure to connect, to complete TLS or to carry the HTTP exchange:
// "Post \"<url>\": <cause>".
std::string TransportText(std::string_view url, std::string_view cause);

// A reply whose status is neither 200 nor 500: "POST \"<path>\": <status>",
// `status` being the status line after the protocol version ("503 Service
// Unavailable"), its controls escaped (base::EscapeControls).
std::string StatusText(std::string_view path, std::string_view status);

// A reply that passes one of the limits of reply_limits.h or one of its
// reader's own (ReplyHandler::LimitPassed):
// "<operation>: reply over the limit of <limit>", for example
// "RetrieveProperties: reply over the limit of 10000 machines".
std::string LimitText(std::string_view operation, std::string_view limit);

// An allocation that failed during an exchange:
// "<operation>: out of memory reading the reply".
std::string OutOfMemoryText(std::string_view operation);

// The path of an http(s) URL: "/sdk" for "https://host:443/sdk?x"; "/" when
// it has none.
std::string UrlPath(std::string_view url);

}  // namespace soap
