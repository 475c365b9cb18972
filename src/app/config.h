// The configuration file: the login for the host, the machines to watch and
// the settings, decoded once into the records that the daemon uses.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace app {

// How long reset_limit counts resets back when the file gives no reset_window.
inline constexpr std::chrono::hours kDefaultResetWindow{1};
// The resets of one parallel cycle in flight at once when the file gives no
// parallel_resets: vSphere HA's own limit of restarts at once on one host.
inline constexpr uint64_t kDefaultParallelResets = 32;

// The optional rules that hold a reset back (reset_rules.h), from the top
// level of the file. Without their keys none of them changes anything.
struct resetRules {
  // boot_grace: after a reset that the host took (and did not report
  // failed), for this long from the end of the reset step a silent cycle
  // costs no life and resets nothing; zero for none. A machine's own wins.
  std::chrono::nanoseconds BootGrace{0};
  // reset_limit: at most this many resets of one machine within ResetWindow;
  // unset for no limit.
  std::optional<uint64_t> ResetLimit{};
  // reset_window: the span of time over which ResetLimit counts; one cycle
  // (60 s) at least.
  std::chrono::nanoseconds ResetWindow{kDefaultResetWindow};
  // network_guard: a cycle in which two or more machines that answered when
  // last judged were pinged, and every machine pinged was silent, costs no
  // life, resets nothing and changes nothing.
  bool NetworkGuard = false;
  // network_guard_addresses: addresses (not machines of the host) pinged at
  // the start of each cycle; when none answers, the cycle is held like one of
  // network_guard. Empty for none.
  std::vector<std::string> NetworkGuardAddresses{};
};

// The optional look at a machine before its reset and the evidence that a
// reset leaves on the host (look.h), from the top level of the file. Without
// their keys nothing more is asked of the host or sent to it.
struct lookSettings {
  // power_check: before a reset, ask the host for the machine's power state;
  // one that is not poweredOn is not reset.
  bool PowerCheck = false;
  // heartbeat_check: before a reset, ask the host for the machine's VMware
  // Tools heartbeat; one whose heartbeat is green is not reset.
  bool HeartbeatCheck = false;
  // screenshot_before_reset: a console screenshot just before each reset.
  bool ScreenshotBeforeReset = false;
  // host_events: an event on the machine in the host's event list after each
  // reset made or failed and each reset held back.
  bool HostEvents = false;
};

// What tells the operator what the daemon did, from the top level of the
// file. Without their keys the daemon writes what it always writes.
struct tellSettings {
  // journal: each message one journal entry of its own, with its priority,
  // event id, machine and cycle, instead of a line on standard output or
  // error (when standard error is the journal; journal_output.h).
  bool Journal = false;
  // metrics_file: where the Prometheus metrics are written after every
  // cycle and once after start-up; empty for none.
  std::string MetricsFile{};
  // on_event: the program (an absolute path) and its arguments run on each
  // event (hook.h); empty for none.
  std::vector<std::string> OnEvent{};
};

// The settings that one item of the watch list may give for its machine; an
// unset one follows the file's.
struct vmSettings {
  // boot_grace: this machine's own boot grace, in place of the file's.
  std::optional<std::chrono::nanoseconds> BootGrace{};
};

// One element of the list under "watch".
struct watchVm {
  std::string Name;       // name: display name, compared exactly with the host's
  std::string Addr;       // addr: address that the watch loop pings
  vmSettings Settings{};  // the item's own settings
};

// A key of the file that the decoder skipped: the daemon ignores it,
// vmkeeper-check warns about it.
struct unknownKey {
  std::string Key;         // as written; an alias key as "*" and its anchor's name
  int Line = 0;            // its line in the file, from 1
  bool InWatchItem = false;  // in an item of the watch list, else at the top level
};

// The decoded configuration file.
struct config {
  std::string User;      // user: login name for the host's API
  std::string Password;  // password: that login's password
  // watch: in file order; an element is absent (nullopt) for a list item
  // without a value.
  std::vector<std::optional<watchVm>> Watch;
  // host: the host's name or address, optionally with ":port"; empty for the
  // name built in (see endpointUrl).
  std::string Host{};
  // parallel_ping: whether a cycle probes all machines at the same time.
  bool ParallelPing = false;
  // parallel_resets: with ParallelPing, the resets of one cycle in flight
  // at once, at most; the others wait for one of them to end.
  uint64_t ParallelResets = kDefaultParallelResets;
  resetRules Rules{};  // boot_grace, reset_limit, reset_window, network_guard
  lookSettings Look{};  // power_check, heartbeat_check, screenshot_before_reset, host_events
  tellSettings Tell{};  // journal, metrics_file, on_event
  // The keys that no record knows, in the order the decoder met them (a key
  // of a merged mapping once for each use). Read by vmkeeper-check only.
  std::vector<unknownKey> UnknownKeys{};
};

// The configuration file that the daemon and the check read, in the working
// directory.
inline constexpr char kConfigFile[] = "config.yaml";

// Reads the file `fileName` and decodes it. Errors: "open <name>: <cause>",
// "read <name>: <cause>", a "yaml: ..." decoding error, or a setting that
// cannot work as written ("reset_window: 30s is shorter than one cycle ...").
base::Result<config> parseConfig(const std::string& fileName);

// Decodes the bytes of a configuration file (the decoding step of parseConfig).
base::Result<config> decodeConfig(std::string_view bytes);

// One setting in effect: its key and its value as the file would write it.
struct setting {
  std::string_view Key;
  std::string Value;
};

// The file-wide settings that change what the daemon does, in the order of
// the decoder's keys; a setting left at its default that changes nothing
// (no boot grace, no limit, a guard off) is left out. Never the login.
std::vector<setting> settingsInEffect(const config& cfg);
// The same for the settings that an item of the watch list gives its machine.
std::vector<setting> settingsInEffect(const watchVm& vm);

// The keys that the decoder knows at the top level of the file, and in an
// item of the watch list; it skips any other key without a word.
std::span<const std::string_view> configKeys();
std::span<const std::string_view> watchItemKeys();

}  // namespace app
