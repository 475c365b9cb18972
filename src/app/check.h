// vmkeeper-check: does a configuration work? For each configured machine,
// whether the host has it, its power state, and whether its address resolves
// and answers one echo request; and whether this process may ping at all.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/config.h"
#include "app/prober.h"
#include "base/error.h"
#include "base/output.h"
#include "vmomi/vm.h"

namespace app {

// How long the check waits for the answer to its one echo request.
inline constexpr std::chrono::seconds kCheckPingTimeout{3};
// Exit status when every configured machine is on the host and answers.
inline constexpr int kCheckPassed = 0;
// Exit status when a machine is missing or does not answer, or none is configured.
inline constexpr int kCheckFailed = 1;

// One configured machine as the check found it.
struct checkRow {
  std::string name;
  std::string addr;
  // The power state of each host machine of this name, in listing order;
  // empty when the host has none.
  std::vector<std::string> power;
  // Host names that differ from `name` only in case or by one character.
  std::vector<std::string> near;
  std::optional<std::string> resolveError;  // the probe could not be made
  std::optional<std::string> runError;      // the run failed (socket, first request, read)
  bool answers = false;
};

// Whether `a` and `b` differ, but only in ASCII case or by one inserted,
// removed or replaced character (UTF-8 code points; a byte that is not valid
// UTF-8 counts as one character).
bool IsNearName(std::string_view a, std::string_view b);

// The configured machines that take effect, in file order: absent elements
// and entries followed by a later one of the same name are left out (the
// daemon takes the last). Each is looked up in `vms` and pinged once through
// `prober`. Cannot fail.
std::vector<checkRow> checkMachines(const config& cfg, const std::vector<vmomi::VirtualMachine>& vms,
                                    Prober& prober);

// The table of `rows` with a note line under a row where there is more to
// say, then the line on the ping permission (`permission` is the error of
// opening an ICMP datagram socket, or none).
std::string checkReport(const std::vector<checkRow>& rows, const base::Status& permission);

// kCheckPassed when there are rows and every one is on the host and answers,
// else kCheckFailed.
int checkStatus(const std::vector<checkRow>& rows);

struct systemEdges;

// The program vmkeeper-check on `edges`: start-up as the daemon does it (the
// same panic texts and status 2 on failure), then the check on the echo
// prober, its report on standard output. Returns the exit status.
int runCheck(systemEdges& edges);

}  // namespace app
