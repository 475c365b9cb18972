// vmkeeper-check: does a configuration work? For each configured machine,
// whether the host has it, its power state, and whether its address resolves
// and answers one echo request; and whether this process may ping at all.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/config.h"
#include "app/prober.h"
#include "base/error.h"
#include "base/clock.h"
#include "base/output.h"
#include "soap/caller.h"
#include "vmomi/vm.h"

namespace app {

// How long the check waits for the answers to its echo requests, one to
// each machine, all sent at once.
inline constexpr std::chrono::seconds kCheckPingTimeout{3};
// How long the log-in and the listing may take together (RetrieveServiceContent,
// Login, CreateContainerView, RetrieveProperties).
inline constexpr std::chrono::seconds kCheckHostLimit{60};
// How long the Logout at the end of the host's part may take.
inline constexpr std::chrono::seconds kCheckLogoutLimit{10};
// The longest run of the check, name lookups included (which no deadline of
// ours bounds): past it the process ends with kCheckBroken.
inline constexpr std::chrono::seconds kCheckRunLimit{90};
// What standard error receives when the run limit passes, after "panic: ".
inline constexpr char kCheckRunLimitText[] = "vmkeeper-check did not end within 1m30s";
// Exit status when every configured machine is on the host and answers.
inline constexpr int kCheckPassed = 0;
// Exit status when a machine is missing or does not answer, or none is configured.
inline constexpr int kCheckFailed = 1;
// Exit status when the configuration cannot be read, the log-in or the
// listing fails, or the run limit passes.
inline constexpr int kCheckBroken = 2;

// One configured machine as the check found it.
struct checkRow {
  std::string name;
  std::string addr;
  // The power state of each host machine of this name, in listing order;
  // empty when the host has none.
  std::vector<std::string> power{};
  // Host names that differ from `name` only in case or by one character.
  std::vector<std::string> near{};
  std::optional<std::string> resolveError{};  // the probe could not be made
  std::optional<std::string> runError{};      // the run failed (socket, first request, read)
  bool answers = false;
  // The settings that this machine's own watch item gives it, in effect in
  // place of the file's.
  std::vector<setting> settings{};
  // With heartbeat_check: the VMware Tools heartbeat of each host machine of
  // this name, beside `power`.
  std::vector<std::string> heartbeat{};
  // With screenshot_before_reset or host_events: the privileges their
  // requests need that the account lacks on the machine, as the host
  // answered; or the question's failure.
  std::vector<std::string> lacking{};
  std::optional<std::string> privilegeError{};
};

// What the host answered about the privileges that the settings need, for
// each configured name that it has (its first machine of that name).
struct privilegeAnswer {
  std::vector<std::string> lacking;
  std::optional<std::string> error;
};
using privilegeAnswers = std::vector<std::pair<std::string, privilegeAnswer>>;

// The privileges that `look` needs beyond a reset's, each with its setting:
// VirtualMachine.Interact.CreateScreenshot for screenshot_before_reset,
// Global.LogEvent for host_events.
std::vector<std::pair<std::string_view, std::string_view>> neededPrivileges(const lookSettings& look);

// Asks the host (HasPrivilegeOnEntity, one request per configured machine it
// has, within `deadline`) whether the session holds neededPrivileges on each
// machine; none asked when none is needed. Cannot fail: a failure is the
// machine's answer.
privilegeAnswers askPrivileges(const config& cfg, const std::vector<vmomi::VirtualMachine>& vms,
                               base::Deadline deadline);

// The settings as the check shows them: "key=value" each, separated by a
// blank; a value with a blank, a quote, "=" or a control is quoted.
std::string settingsText(const std::vector<setting>& settings);

// Whether `a` and `b` differ, but only in ASCII case or by one inserted,
// removed or replaced character (UTF-8 code points; a byte that is not valid
// UTF-8 counts as one character).
bool IsNearName(std::string_view a, std::string_view b);

// The configured machines that take effect, in file order: absent elements
// and entries followed by a later one of the same name are left out (the
// daemon takes the last). Each is looked up in `vms` and sent one echo
// request through `prober`, all of them at the same time. Cannot fail.
std::vector<checkRow> checkMachines(const config& cfg, const std::vector<vmomi::VirtualMachine>& vms,
                                    Prober& prober, const privilegeAnswers& privileges = {});

// The known key nearest to `key` among `known`: the first that equals it
// once ASCII case is folded and "-" read as "_", else the first within one
// inserted, removed or replaced character of it so read; none when no key is.
std::optional<std::string_view> nearestKey(std::string_view key, std::span<const std::string_view> known);

// One line for each key of `cfg` that the decoder skipped, in line order,
// each once: where it is, that the daemon ignores it, and the known key
// nearest to it (among those of its place, else among those of the other
// place, which the line names).
std::vector<std::string> keyWarnings(const config& cfg);

// The lines that the report puts under the table for `cfg`: the file-wide
// settings in effect ("settings: ...", none when no setting changes
// anything), then keyWarnings.
std::vector<std::string> linesUnderTable(const config& cfg);

// The table of `rows` with note lines under a row where there is more to
// say (the host's near names, a failure's text, the machine's own settings),
// then the lines of `below` (each ending in a line break), then the line
// on the ping permission (`permission` is the error of opening an ICMP
// datagram socket, or none).
std::string checkReport(const std::vector<checkRow>& rows, const base::Status& permission,
                        const std::vector<std::string>& below = {});

// kCheckPassed when there are rows, every one is on the host and answers,
// and there are no `warnings`; else kCheckFailed.
int checkStatus(const std::vector<checkRow>& rows, size_t warnings = 0);

// What the check runs on: the clock of every deadline, the echo prober and
// the output.
struct checkEdges {
  base::Clock& clock;
  Prober& prober;
  base::Output& out;
};

// The check of `cfg` over `transport` to its host: the log-in and the listing
// within kCheckHostLimit, a Logout within kCheckLogoutLimit whenever the
// Login succeeded (its failure is one line on standard error and changes
// nothing else), then the machines' rows (checkMachines) and the report on
// standard output, with `permission` as in checkReport. A failed log-in or
// listing writes "panic: " and its text to standard error, without the
// daemon's trace, and gives kCheckBroken. Returns the exit status.
int checkHost(const config& cfg, std::unique_ptr<soap::Caller> transport, checkEdges edges,
              const base::Status& permission);

struct systemEdges;

// The program vmkeeper-check on `edges`: reads "config.yaml" (failing as
// checkHost does), makes the transport to its host and runs checkHost, all
// within kCheckRunLimit. Returns the exit status.
int runCheck(systemEdges& edges);

}  // namespace app
