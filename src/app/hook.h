// The setting on_event: a program run beside the watch loop on each event, to
// tell someone what the daemon did. It never blocks the loop: at most
// kHooksAtOnce run at the same time, each is killed after kHookTimeLimit, and
// its output never mixes into the daemon's lines.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/output.h"

namespace app {

// Hooks that may run at the same time; an event past them is dropped with a
// line. Events come one a machine and cycle at most; four cover a cycle with
// a few resets while a slow receiver times out, and bound what a flood costs.
inline constexpr size_t kHooksAtOnce = 4;
// A hook still running this long after its start is killed, with its group.
inline constexpr std::chrono::seconds kHookTimeLimit{30};
// Bytes of a hook's standard error kept for its failure line (its first line).
inline constexpr size_t kHookErrorBytes = 512;

// What a hook is told, in its environment.
struct hookEvent {
  std::string name{};      // VMKEEPER_EVENT: reset-made, reset-failed, reset-held, answered-again, guard-held
  std::string vmName{};    // VMKEEPER_VM_NAME; empty for an event of no one machine
  std::string vmAddr{};    // VMKEEPER_VM_ADDR
  std::string text{};      // VMKEEPER_TEXT: the message as written, without its final line break
  std::string screenshot{};  // VMKEEPER_SCREENSHOT: the console screenshot before the reset; empty for none
  uint64_t cycle = 0;      // VMKEEPER_CYCLE; 0 for none
};

// The environment of a hook: `inherited` ("NAME=value" each) without the
// service manager's variables meant for the daemon alone (NOTIFY_SOCKET,
// WATCHDOG_*, LISTEN_*, JOURNAL_STREAM) and without any VMKEEPER_*, then the
// event's variables.
std::vector<std::string> hookEnvironment(const hookEvent& e, const std::vector<std::string>& inherited);

// How a hook's run is told when it failed: "on_event: PROGRAM ended with
// status N on EVENT: FIRST LINE" (or "killed by signal N"); none when it
// ended with status 0.
std::optional<std::string> hookFailureLine(std::string_view program, std::string_view event, int waitStatus,
                                           std::string_view firstLine);

// The running hooks of one program. Not thread-safe: HookRunner drives it
// from a thread of its own, tests from theirs.
class HookPool {
 public:
  // `argv` is the program (an absolute path) and its arguments; the kill
  // deadlines are measured on `clock`; the lines go to `out`'s Err.
  HookPool(std::vector<std::string> argv, base::Output& out, base::Clock& clock);
  ~HookPool();  // kills and reaps what still runs
  HookPool(const HookPool&) = delete;
  HookPool& operator=(const HookPool&) = delete;

  // Starts the program on `e`, or writes why not (too many running, the
  // program cannot be run). Returns at once.
  void Start(const hookEvent& e);
  // Waits up to `most` (less when a hook's time runs out first, none when
  // one has run out) for hooks to end or write, or for `wakeFd` (-1 for none)
  // to become readable; reaps the ended, writes their failure lines, kills
  // the overdue.
  void Wait(base::Duration most, int wakeFd = -1);
  size_t Running() const { return running_.size(); }

 private:
  struct child {
    pid_t pid = -1;
    int pidfd = -1;
    int errFd = -1;  // read end of its standard error
    std::string event;
    hookEvent about;  // for the note of its lines: the machine and the cycle
    std::string firstLine;
    bool lineDone = false;
    base::TimePoint deadline;
    bool killed = false;
  };
  void ReadError(child& c);
  void Reap(child& c);

  std::vector<std::string> argv_;
  base::Output& out_;
  base::Clock& clock_;
  std::list<child> running_;
};

// A HookPool served by a thread of its own, which starts the hooks, and
// handles their ends and deadlines while the watch loop blocks in a probe or
// a reset.
class HookRunner {
 public:
  HookRunner(std::vector<std::string> argv, base::Output& out, base::Clock& clock);
  ~HookRunner();  // ends the thread; what still runs is killed
  // Hands `e` to the thread, which starts the hook; never waits for it.
  void Run(hookEvent e);

 private:
  void Serve();
  HookPool pool_;  // the thread's alone
  int wakeFd_ = -1;
  std::mutex mu_;  // guards the two below
  std::deque<hookEvent> queue_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace app
