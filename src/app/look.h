// The look at a machine before its reset (power state, VMware Tools
// heartbeat) and the evidence a reset leaves on the host (a console
// screenshot, a user event on the machine), each under its own setting
// (lookSettings). With none of them on, nothing here sends a request or
// writes a line.
#pragma once

#include <string>
#include <string_view>

#include "app/machine_state.h"
#include "app/watch.h"
#include "base/error.h"

namespace app {

// Whether the look before a reset holds the reset of `w` back. With
// power_check or heartbeat_check, asks the host for the machine's power
// state and heartbeat (one RetrieveProperties within vmomi::kResetTimeLimit):
// a machine that is not poweredOn (power_check), or whose heartbeat is green
// (heartbeat_check), is held; the line that says so goes to standard error
// once per spell (w.lookHeldWritten), with its host event. A question that
// fails holds nothing: its one line goes to standard error and the reset goes
// on. Without either setting: false, and nothing is asked.
bool lookHolds(watchdog& w, const watchEnv& env);

// With screenshot_before_reset, a console screenshot of the machine
// (CreateScreenshot_Task and the wait for its task, within
// kScreenshotTimeLimit): its line on standard output names the file as the
// host gave it; a failure is one line on standard error. Gives the file's
// path, empty without one. Without the setting: empty, and nothing is sent.
std::string screenshotBeforeReset(watchdog& w, const watchEnv& env);

// The end of a screenshot of `w` whose task gave `path` (or its error): a
// keep-alive, and its line, as screenshotBeforeReset writes it. Gives the
// path, empty after a failure.
std::string screenshotTaken(watchdog& w, const watchEnv& env, base::Result<std::string> path);

// With host_events, LogUserEvent of `sentence` on the machine, within
// vmomi::kResetTimeLimit; a failure is one line on standard error and changes
// nothing else. Without the setting nothing is sent.
void tellHost(watchdog& w, const watchEnv& env, const std::string& sentence);

// The host event's sentence after a reset of `w` that ended with `done`,
// naming the screenshot's path when there is one:
// "vmkeeper reset this machine: no echo reply from 192.0.2.10 in 3 cycles".
std::string resetSentence(const watchdog& w, const base::Status& done, std::string_view screenshot);

// The host event's sentence of a reset of `w` held back because of `why`
// ("it is poweredOff").
std::string heldSentence(const watchdog& w, std::string_view why);

}  // namespace app
