// The configuration file: the login for the host and the machines to watch.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace app {

// One element of the list under "watch".
struct watchVm {
  std::string Name;  // display name, compared exactly with the host's
  std::string Addr;  // address that the watch loop pings
  // This machine's own boot grace, in place of the file's BootGrace.
  std::optional<std::chrono::nanoseconds> BootGrace{};
};

// How long reset_limit counts resets back when the file gives no reset_window.
inline constexpr std::chrono::hours kDefaultResetWindow{1};

// The decoded configuration file.
struct config {
  std::string User;
  std::string Password;
  // In file order; an element is absent (nullopt) for a list item without a value.
  std::vector<std::optional<watchVm>> Watch;
  // The host's name or address, optionally with ":port"; empty for the name
  // built in (see endpointUrl).
  std::string Host{};
  // Whether a cycle probes all machines at the same time; off when absent.
  bool ParallelPing = false;
  // After a reset that succeeded, for this long a silent cycle costs no life
  // and resets nothing; zero for no grace.
  std::chrono::nanoseconds BootGrace{0};
  // At most this many resets of one machine within ResetWindow; unset for no
  // limit.
  std::optional<uint64_t> ResetLimit{};
  std::chrono::nanoseconds ResetWindow{kDefaultResetWindow};
  // A cycle in which every machine pinged (two or more) stays silent costs no
  // life and resets nothing.
  bool NetworkGuard = false;
};

// Reads the file `fileName` and decodes it. Errors: "open <name>: <cause>",
// "read <name>: <cause>", or a "yaml: ..." decoding error.
base::Result<config> parseConfig(const std::string& fileName);

// Decodes the bytes of a configuration file (the decoding step of parseConfig).
base::Result<config> decodeConfig(std::string_view bytes);

}  // namespace app
