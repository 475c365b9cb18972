// The real SOAP transport: HTTP/1.1 POSTs over verified TLS with libcurl, one
// handle (with its pool of kept-alive connections and its cookie jar) for the
// life of the process.
#pragma once

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "soap/caller.h"

namespace soap {

// The settings a transport takes from the process environment, read once.
struct HttpsSettings {
  std::string proxy;      // HTTPS_PROXY, else https_proxy; empty: no proxy
  std::string noProxy;    // NO_PROXY, else no_proxy
  std::string caFile;     // SSL_CERT_FILE; empty: the system's bundle
  std::string caDir;      // SSL_CERT_DIR; empty: the system's directory
};

// Reads one environment variable: its value, or null when it is unset.
using EnvironmentReader = char* (*)(const char* name);

// The settings as the environment gives them now, read through `getenv`.
HttpsSettings SettingsFromEnvironment(EnvironmentReader getenv = std::getenv);

// "vmkeeper/<version> (gcc-<compiler version>;<os>;<machine>)", for example
// "vmkeeper/0.1.0 (gcc-12.2.0;linux;x86_64)".
std::string UserAgent();

// A new transport posting to `url` (https, without user information), with
// the deadlines measured on `clock`, which must outlive it. Fails only when
// libcurl cannot make or set up its handle ("curl: <reason>").
base::Result<std::unique_ptr<Caller>> NewHttpsCaller(std::string url, base::Clock& clock,
                                                     const HttpsSettings& settings = SettingsFromEnvironment());

}  // namespace soap
