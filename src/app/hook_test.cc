/*
 * Checks hooks from the inside out: first the two functions that build a hook's environment and
 * its failure line, each over a table of cases, then HookPool, then HookRunner. The pool tests
 * start real processes, mostly /bin/sh with a small script, but on a fake clock, so a hook's time
 * limit passes only when a test advances it. They follow one order: Start, Drain or Wait until the
 * processes are reaped, then a look at the recorded output. The runner test uses the system clock
 * and two fifos to prove that the caller is not held up.
 */
#include "app/hook.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/testing/watch_fakes.h"
#include "base/testing/fake_clock.h"
#include "base/testing/files.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using std::chrono::seconds;

TEST(HookEnvironmentTest, TheEventReplacesWhatIsTheDaemonsAlone) {
  // The forged VMKEEPER_EVENT must go even for an event that sets its own, or the hook would find
  // the name twice in its environment.
  const Strings inherited = {"PATH=/usr/bin:/bin", "NOTIFY_SOCKET=/run/systemd/notify", "WATCHDOG_USEC=30000000",
                             "WATCHDOG_PID=7", "JOURNAL_STREAM=8:1234", "LISTEN_FDS=1", "VMKEEPER_EVENT=forged",
                             "LANG=C.UTF-8", "HTTPS_PROXY=http://proxy:3128"};
  const Strings kept = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "HTTPS_PROXY=http://proxy:3128"};
  struct Case {
    const char* what;
    hookEvent event;
    Strings added;
  } cases[] = {
      {"a machine's event, its text without the final line break",
       {.name = "reset-failed", .vmName = "db", .vmAddr = "10.0.0.5", .text = "restart vm failed: x\n", .cycle = 9},
       {"VMKEEPER_EVENT=reset-failed", "VMKEEPER_VM_NAME=db", "VMKEEPER_VM_ADDR=10.0.0.5",
        "VMKEEPER_TEXT=restart vm failed: x", "VMKEEPER_CYCLE=9"}},
      {"a text without a line break stays whole; the screenshot when there is one",
       {.name = "reset-made", .vmName = "db", .vmAddr = "db.example", .text = "restarting vm db.example(db)",
        .screenshot = "[ds1] db/db-1.png", .cycle = 4},
       {"VMKEEPER_EVENT=reset-made", "VMKEEPER_VM_NAME=db", "VMKEEPER_VM_ADDR=db.example",
        "VMKEEPER_TEXT=restarting vm db.example(db)", "VMKEEPER_SCREENSHOT=[ds1] db/db-1.png", "VMKEEPER_CYCLE=4"}},
      {"an event of no one machine has no machine variables",
       {.name = "guard-held", .text = "network guard: no reply\n", .cycle = 2},
       {"VMKEEPER_EVENT=guard-held", "VMKEEPER_TEXT=network guard: no reply", "VMKEEPER_CYCLE=2"}},
  };
  for (const auto& c : cases) {
    Strings want = kept;
    // The vectors are compared by position, so the order counts too: the inherited variables that
    // stay, in their old order, then the event's.
    want.insert(want.end(), c.added.begin(), c.added.end());
    EXPECT_EQ(hookEnvironment(c.event, inherited), want) << c.what;
  }
}

// The statuses are raw wait statuses, as waitpid gives them: the exit code sits in the second
// byte, so 3 << 8 (768) is an exit with 3, while a bare 11 is a death by signal 11. Status 0 gives
// no line even when the hook wrote to standard error. The last case holds a carriage return and an
// escape sequence, which must come out as visible text, or a hook could overwrite or imitate a
// line on a terminal.
TEST(HookFailureLineTest, StatusSignalAndTheFirstLineEscaped) {
  struct Case {
    int status;
    std::string firstLine;
    std::optional<std::string> want;
  } cases[] = {
      {0, "noise", std::nullopt},
      {3 << 8, "curl: (6) Could not resolve host: hooks.example",
       "on_event: /usr/local/bin/tell ended with status 3 on reset-made of vm db: curl: (6) Could not resolve host: "
       "hooks.example\n"},
      {1 << 8, "", "on_event: /usr/local/bin/tell ended with status 1 on reset-made of vm db\n"},
      {SIGSEGV, "", "on_event: /usr/local/bin/tell killed by signal 11 on reset-made of vm db\n"},
      {2 << 8, "bad\rrestart vm succeeded\x1b[2J",
       "on_event: /usr/local/bin/tell ended with status 2 on reset-made of vm db: bad\\rrestart vm "
       "succeeded\\x1b[2J\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hookFailureLine("/usr/local/bin/tell", "reset-made of vm db", c.status, c.firstLine), c.want)
        << c.status;
}

const hookEvent kDbReset{.name = "reset-made", .vmName = "db", .vmAddr = "10.0.0.5",
                         .text = "restarting vm 10.0.0.5(db)", .cycle = 4};

// A pool of `script` run by /bin/sh, on a fake clock.
struct PoolRig {
  // With sh -c, the word after the script becomes the shell's $0, not an argument.
  explicit PoolRig(const std::string& script) : pool({"/bin/sh", "-c", script, "hook"}, out, clock) {}
  // Waits (on the hooks, not a timer) until none runs; fails past 10 s.
  void Drain() {
    // Up to 100 rounds of 100 ms make the 10 s, in real time: the fake clock stands still here, so
    // draining brings no hook closer to its limit.
    for (int i = 0; i < 100 && pool.Running() > 0; ++i) pool.Wait(std::chrono::milliseconds(100));
    // A failed ASSERT leaves only Drain; the test that called it goes on.
    ASSERT_EQ(pool.Running(), 0u);
  }
  // The output and the clock stand before the pool because it is built with references to them.
  // Members are destroyed in reverse order, so both still exist while the pool's destructor kills
  // and reaps.
  fake::RecordingOutput out;
  base::fake::FakeClock clock;
  HookPool pool;
};

TEST(HookPoolTest, TheHookGetsTheEventAndNothingElseOfTheDaemons) {
  base::fake::TempDir dir("vk-hook");
  fs::path seen = dir.path / "seen";
  // A descriptor the daemon holds open without close-on-exec must not reach the hook.
  int leak = ::open("/dev/null", O_RDONLY);
  // dup2 gives the copy no close-on-exec flag, and the fixed number 50 lets the script ask for it
  // by name.
  ASSERT_EQ(::dup2(leak, 50), 50);
  ::close(leak);
  // What the shell itself holds is read through a command substitution, before any redirection of its own.
  PoolRig rig("fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/50); env | grep ^VMKEEPER_ | sort > " +
              seen.string() + "; echo \"$fds\" >> " + seen.string() + "; echo out");
  // Descriptor 50 must still be open at this point; closed earlier, it could not leak and the test
  // would prove nothing.
  rig.pool.Start(kDbReset);
  ::close(50);
  rig.Drain();
  // The variables come sorted by the script. The two /dev/null lines are the hook's standard input
  // and output; a leaked descriptor 50 would add a third, as readlink prints nothing for a link
  // that does not exist.
  EXPECT_EQ(base::fake::ReadFile(seen),
            "VMKEEPER_CYCLE=4\nVMKEEPER_EVENT=reset-made\nVMKEEPER_TEXT=restarting vm 10.0.0.5(db)\n"
            "VMKEEPER_VM_ADDR=10.0.0.5\nVMKEEPER_VM_NAME=db\n/dev/null\n/dev/null\n");
  EXPECT_EQ(rig.out.out, "");
  EXPECT_EQ(rig.out.err, "");
}

TEST(HookPoolTest, AFailingHookIsOneLineWithItsStatusAndFirstLineOfStandardError) {
  // The second line on standard error must not show up in the failure line.
  PoolRig rig("echo 'curl: (7) Failed to connect' >&2; echo second >&2; exit 7");
  rig.pool.Start(kDbReset);
  rig.Drain();
  EXPECT_EQ(rig.out.err, "on_event: /bin/sh ended with status 7 on reset-made of vm db: curl: (7) Failed to connect\n");
  // The note carries the machine and cycle of the event that started the hook, with an empty event
  // id.
  EXPECT_EQ(rig.out.notes.at(0), (fake::RecordedNote{base::Priority::kWarning, "", "db", "10.0.0.5", 4}));
}

TEST(HookPoolTest, AMissingProgramIsOneClearLine) {
  fake::RecordingOutput out;
  base::fake::FakeClock clock;
  HookPool pool({"/nonexistent/tell", "--to", "ops"}, out, clock);
  pool.Start(kDbReset);
  // The failure is known before Start returns, so no Wait is needed to see it.
  EXPECT_EQ(pool.Running(), 0u);
  EXPECT_EQ(out.err, "on_event: cannot run /nonexistent/tell: no such file or directory\n");
}

// The state letter of process `pid` in /proc, or 0 when it is gone.
char StateOf(pid_t pid) {
  std::string stat = base::fake::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The name in parentheses may itself hold spaces or a parenthesis, so the last one is sought. In
  // "42 (sleep) Z 1" it is at 9, and the state letter at 11.
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

TEST(HookPoolTest, AHangingHookIsKilledWithItsChildrenAtItsTimeLimit) {
  base::fake::TempDir dir("vk-hook");
  fs::path fifo = dir.path / "child";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The shell reports the pid of its background child through the fifo, then waits, so both
  // processes are alive when the limit comes.
  PoolRig rig("sleep 1000 & echo $! > " + fifo.string() + "; wait");
  rig.pool.Start(kDbReset);
  pid_t grandchild = std::stoi(base::fake::ReadFile(fifo));  // blocks until the hook has started it
  rig.clock.Advance(kHookTimeLimit - seconds(1));
  // At 29 s a single pass that does not block must leave the hook alone.
  rig.pool.Wait({});
  EXPECT_EQ(rig.pool.Running(), 1u);
  EXPECT_EQ(rig.out.err, "");
  // Now exactly 30 s have passed: a deadline that is just reached already counts as run out.
  rig.clock.Advance(seconds(1));
  rig.Drain();
  EXPECT_EQ(rig.out.err, "on_event: /bin/sh still running after 30 s on reset-made of vm db, killed\n");
  // The background child went with the group (gone, or a zombie until its new parent reaps it).
  for (int i = 0; i < 100 && StateOf(grandchild) != 0 && StateOf(grandchild) != 'Z'; ++i)
    rig.pool.Wait(std::chrono::milliseconds(50));
  EXPECT_TRUE(StateOf(grandchild) == 0 || StateOf(grandchild) == 'Z') << StateOf(grandchild);
}

TEST(HookPoolTest, AFloodRunsAtMostAFewAtOnceAndDropsTheRestWithALine) {
  PoolRig rig("sleep 1000");
  // Six starts against a limit of four: the fifth and sixth are dropped, each with its own line,
  // and are not queued for later.
  for (int i = 0; i < 6; ++i) rig.pool.Start(kDbReset);
  EXPECT_EQ(rig.pool.Running(), kHooksAtOnce);
  EXPECT_EQ(rig.out.err, "on_event: 4 hooks still running, reset-made of vm db not told\n"
                         "on_event: 4 hooks still running, reset-made of vm db not told\n");
  // The clock did not move between the starts, so the four share one deadline and a single step
  // makes them all overdue.
  rig.clock.Advance(kHookTimeLimit);
  rig.Drain();
  // Reaping has freed the places, so a new event is taken again. The rig's destructor ends this
  // last hook.
  rig.pool.Start(kDbReset);
  EXPECT_EQ(rig.pool.Running(), 1u);
}

TEST(HookRunnerTest, RunReturnsWhileTheHookRunsBesideIt) {
  base::fake::TempDir dir("vk-hook");
  fs::path in = dir.path / "in", out = dir.path / "out";
  ASSERT_EQ(mkfifo(in.c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(out.c_str(), 0600), 0);
  // Declared before the runner, as is the clock, so that both outlive its thread.
  fake::RecordingOutput lines;
  base::SystemClock clock;
  // The hook blocks on opening the first fifo until the test writes to it. Were Run to wait for
  // the hook's end, the test would hang before that write.
  HookRunner runner({"/bin/sh", "-c", "read go < " + in.string() + "; echo $VMKEEPER_EVENT > " + out.string()},
                    lines, clock);
  runner.Run(kDbReset);
  // Run has returned; the hook waits for this line, then answers.
  std::ofstream(in) << "go\n";
  EXPECT_EQ(base::fake::ReadFile(out), "reset-made\n");
}

}  // namespace
}  // namespace app
