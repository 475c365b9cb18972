// The address of the host's API: https://<host>/sdk, the host being the
// configured one or the name built in.
#pragma once

#include <string>

#include "base/error.h"

namespace app {

// The endpoint URL for the configured `host`: the built-in host name when it
// is empty, else `host` as written (a bare IPv6 address gets its brackets).
// `host` is a DNS name, an IPv4 address or an IPv6 address in brackets, each
// optionally followed by ":port" (1 to 65535), or an IPv6 address alone.
// Fails with `host "<host>" is not a DNS name or IP address with an optional
// :port` for anything else, so that nothing but a host reaches the URL.
base::Result<std::string> endpointUrl(const std::string& host);

// `url` without any user information ("https://u:p@h/sdk" gives "https://h/sdk"),
// so that credentials travel only in the Login body.
std::string withoutUserInfo(const std::string& url);

}  // namespace app
