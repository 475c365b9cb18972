#include "app/notifier.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/watch.h"
#include "app/testing/watch_fakes.h"

namespace app {
namespace {

using std::chrono::seconds;
using fake::MachineList;
using fake::ProbeScript;
using fake::RecordingNotifier;

// The loop's faked edges with a notifier that records among the output, and
// three machines.
struct Rig : fake::LoopRig {
  RecordingNotifier notify{out};
  MachineList host = Machines({"web", "db", "gone"});

  watchEnv Env(bool parallel) { return watchEnv{out, clock, prober, parallel, notify}; }
};

// Every step that may block is followed by a keep-alive, and each cycle ends
// with its status line; the status keeps the last reset until a newer one.
TEST(WatchLoopNotifications, KeepAliveAfterEveryStepAndStatusAfterEveryCycle) {
  Rig rig;
  rig.prober.scripts["10.0.0.1"] = ProbeScript{.replies = 4, .runTime = seconds(3)};
  rig.prober.scripts["10.0.0.2"] = ProbeScript{.runTime = seconds(15)};
  rig.prober.scripts["nohost"] = ProbeScript{.createError = "lookup nohost: no such host"};
  std::vector<watchdog> watches{{"10.0.0.1", &rig.host.vms[0]}, {"10.0.0.2", &rig.host.vms[1]},
                                {"nohost", &rig.host.vms[2]}};
  // Each reset takes 20 s; the first succeeds, the second fails.
  rig.ResetsSucceed(1, seconds(20));
  vmomi::fake::Reply refused = vmomi::fake::Failure("Powered off");
  refused.takes = seconds(20);
  rig.api.host.script.push_back(refused);
  WatchLoop loop(watches, rig.Env(false));
  for (int cycle = 0; cycle < 2; ++cycle) loop.Step();
  EXPECT_EQ(rig.notify.states.back(), "WATCHDOG=1\nSTATUS=cycle 2: 1 of 3 machines answered, no reset yet");

  rig.out.messages.clear();
  loop.Step();
  EXPECT_EQ(rig.out.messages, (std::vector<std::string>{
                              "out:in ping tick\n",
                              "notify:WATCHDOG=1",  // the tick
                              "notify:WATCHDOG=1",  // web's probe made
                              "out:start ping to 10.0.0.1\n",
                              "notify:WATCHDOG=1",  // its run
                              "out:finished ping to 10.0.0.1\n",
                              "notify:WATCHDOG=1",  // db's probe made
                              "out:start ping to 10.0.0.2\n",
                              "notify:WATCHDOG=1",  // its run
                              "out:finished ping to 10.0.0.2\n",
                              "out:ping vm 10.0.0.2(db) failed, left 0 life",
                              "out:restarting vm 10.0.0.2(db)",
                              // The status line is true while the reset runs, and after it.
                              "notify:WATCHDOG=1\nSTATUS=cycle 3: resetting db",
                              "notify:WATCHDOG=1\nSTATUS=cycle 3: reset db",  // its reset
                              "notify:WATCHDOG=1",  // gone's failed resolution
                              "err:ping to target failed: lookup nohost: no such host\n",
                              "notify:WATCHDOG=1\nSTATUS=cycle 3: 1 of 3 machines answered, last reset: db in cycle 3",
                          }));
  rig.notify.states.clear();
  loop.Step();
  EXPECT_EQ(rig.notify.states.back(),
            "WATCHDOG=1\nSTATUS=cycle 4: 1 of 3 machines answered, last reset: db in cycle 4 (failed)");
  EXPECT_NE(std::find(rig.notify.states.begin(), rig.notify.states.end(),
                      "WATCHDOG=1\nSTATUS=cycle 4: reset db (failed)"),
            rig.notify.states.end());
  // A cycle that answers all and resets nothing keeps the last reset.
  rig.prober.scripts["10.0.0.2"] = ProbeScript{.replies = 1};
  rig.prober.scripts["nohost"] = ProbeScript{.replies = 1};
  loop.Step();
  EXPECT_EQ(rig.notify.states.back(),
            "WATCHDOG=1\nSTATUS=cycle 5: 3 of 3 machines answered, last reset: db in cycle 4 (failed)");
  EXPECT_EQ(rig.Resets(), (std::vector<std::string>{"vm-2", "vm-2"}));
  EXPECT_TRUE(rig.api.host.script.empty());
}

// Probing all machines at the same time: a keep-alive after each creation,
// after the joint run and after each reset, and the same status line.
TEST(WatchLoopNotifications, ParallelKeepAliveAfterEachCreationTheRunAndEachReset) {
  Rig rig;
  rig.prober.scripts["10.0.0.1"] = ProbeScript{.replies = 4, .runTime = seconds(3)};
  rig.prober.scripts["nohost"] = ProbeScript{.createError = "lookup nohost: no such host"};
  std::vector<watchdog> watches{{"10.0.0.1", &rig.host.vms[0]}, {"10.0.0.2", &rig.host.vms[1], 1},
                                {"nohost", &rig.host.vms[2]}};
  rig.ResetsSucceed(1);
  WatchLoop loop(watches, rig.Env(true));
  loop.Step();
  EXPECT_EQ(rig.out.messages, (std::vector<std::string>{
                              "out:in ping tick\n",
                              "notify:WATCHDOG=1",  // the tick
                              "notify:WATCHDOG=1",  // web's probe made
                              "out:start ping to 10.0.0.1\n",
                              "notify:WATCHDOG=1",  // db's probe made
                              "out:start ping to 10.0.0.2\n",
                              "notify:WATCHDOG=1",  // gone's failed resolution
                              "err:ping to target failed: lookup nohost: no such host\n",
                              "notify:WATCHDOG=1",  // the joint run
                              "out:finished ping to 10.0.0.1\n",
                              "out:finished ping to 10.0.0.2\n",
                              "out:ping vm 10.0.0.2(db) failed, left 0 life",
                              "out:restarting vm 10.0.0.2(db)",
                              "notify:WATCHDOG=1\nSTATUS=cycle 1: resetting db",
                              "notify:WATCHDOG=1\nSTATUS=cycle 1: reset db",  // db's reset
                              "notify:WATCHDOG=1\nSTATUS=cycle 1: 1 of 3 machines answered, last reset: db in cycle 1",
                          }));
}

}  // namespace
}  // namespace app
