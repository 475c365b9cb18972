// The bound on the cookies a host may make the HTTPS transport keep.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace soap {

// libcurl 7.88 keeps every cookie a reply sets, without limit: a host that
// sets new ones on every reply grows the jar, and every later request, for
// ever. The jar is held to RFC 6265's smallest capacities that a client
// should offer (50 cookies of 4096 bytes); the host's session needs one.
inline constexpr size_t kMaxCookies = 50;
inline constexpr size_t kMaxCookieBytes = kMaxCookies * 4096;

// The cookies of `curl`'s jar as libcurl lists them, one line each
// ("domain\tflag\tpath\tsecure\texpires\tname\tvalue"); empty when it cannot.
std::vector<std::string> CookieLines(CURL* curl);

// The key of such a line: a later cookie of the same domain, path and name
// replaces it.
std::string CookieKey(std::string_view line);

// The lines a jar keeps after a reply: all of `lines` when they are within
// the bound; past it, only those whose key was held before the reply
// (`keysBefore`), with the values the reply gave them. A reply therefore
// always renews the cookies already held, the session's among them, and adds
// none that would take the jar past the bound.
std::vector<std::string> WithinBound(const std::vector<std::string>& lines, const std::set<std::string>& keysBefore);

// Holds the jar `jar` of `curl` to the bound after a reply; `keysBefore` are
// the keys of the jar's lines before it. Cannot fail: a jar that libcurl
// cannot list or load is left as it is.
void HoldCookiesToBound(CURL* curl, CURLSH* jar, const std::set<std::string>& keysBefore);

}  // namespace soap
