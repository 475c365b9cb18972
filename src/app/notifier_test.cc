#include "app/notifier.h"

#include <gtest/gtest.h>

#include "app/watch.h"
#include "app/watch_test_fakes.h"

namespace app {
namespace {

using std::chrono::seconds;
using base::fake::FakeClock;
using fake::FakeProber;
using fake::MachineList;
using fake::ProbeScript;
using fake::RecordingNotifier;
using fake::RecordingOutput;
using vmomi::fake::Response;

// The host's replies to a reset whose task ends in success; the reset's
// start takes `takes`.
std::vector<vmomi::fake::Reply> ResetSucceeds(base::Duration takes = {}) {
  return {Response("ResetVM_Task.xml", takes), Response("CreatePropertyCollector.xml"),
          Response("CreateFilter.xml"), Response("WaitForUpdatesEx-success.xml"),
          Response("DestroyPropertyCollector.xml")};
}

TEST(NotifierTexts, ReadyAndCycleStatusLines) {
  EXPECT_EQ(readyState(3), "READY=1\nSTATUS=watching 3 machines, first cycle in 60 s");
  EXPECT_EQ(readyState(1), "READY=1\nSTATUS=watching 1 machine, first cycle in 60 s");
  EXPECT_EQ(readyState(0), "READY=1\nSTATUS=watching 0 machines, first cycle in 60 s");
  struct Case {
    loopStatus status;
    const char* state;
  } cases[] = {
      {{3, 1, 3, {}, 0, false}, "WATCHDOG=1\nSTATUS=cycle 1: 3 of 3 machines answered, no reset yet"},
      {{1, 15, 0, "db", 12, false}, "WATCHDOG=1\nSTATUS=cycle 15: 0 of 1 machine answered, last reset: db in cycle 12"},
      {{2, 4, 1, "web", 4, true},
       "WATCHDOG=1\nSTATUS=cycle 4: 1 of 2 machines answered, last reset: web in cycle 4 (failed)"},
  };
  for (const Case& c : cases) EXPECT_EQ(cycleState(c.status), c.state);
}

// Every step that may block is followed by a keep-alive, and each cycle ends
// with its status line; the status keeps the last reset until a newer one.
TEST(WatchLoopNotifications, KeepAliveAfterEveryStepAndStatusAfterEveryCycle) {
  vmomi::fake::LoggedInClient api;
  FakeClock& clock = api.host.clock;
  RecordingOutput out;
  RecordingNotifier notify(out);
  FakeProber prober(&clock);
  prober.scripts["10.0.0.1"] = ProbeScript{.replies = 4, .runTime = seconds(3)};
  prober.scripts["10.0.0.2"] = ProbeScript{.runTime = seconds(15)};
  prober.scripts["nohost"] = ProbeScript{.createError = "lookup nohost: no such host"};
  MachineList host({"web", "db", "gone"}, api.client.get());
  std::vector<watchdog> watches{{"10.0.0.1", &host.vms[0]}, {"10.0.0.2", &host.vms[1]},
                                {"nohost", &host.vms[2]}};
  // Each reset takes 20 s; the first succeeds, the second fails.
  for (auto& r : ResetSucceeds(seconds(20))) api.host.script.push_back(r);
  vmomi::fake::Reply refused = vmomi::fake::Failure("Powered off");
  refused.takes = seconds(20);
  api.host.script.push_back(refused);
  watchEnv env{out, clock, prober, false, notify};
  WatchLoop loop(watches, env);
  for (int cycle = 0; cycle < 2; ++cycle) loop.Step();
  EXPECT_EQ(notify.states.back(), "WATCHDOG=1\nSTATUS=cycle 2: 1 of 3 machines answered, no reset yet");

  out.messages.clear();
  loop.Step();
  EXPECT_EQ(out.messages, (std::vector<std::string>{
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
                              "notify:WATCHDOG=1",  // its reset
                              "notify:WATCHDOG=1",  // gone's failed resolution
                              "err:ping to target failed: lookup nohost: no such host\n",
                              "notify:WATCHDOG=1\nSTATUS=cycle 3: 1 of 3 machines answered, last reset: db in cycle 3",
                          }));
  loop.Step();
  EXPECT_EQ(notify.states.back(),
            "WATCHDOG=1\nSTATUS=cycle 4: 1 of 3 machines answered, last reset: db in cycle 4 (failed)");
  // A cycle that answers all and resets nothing keeps the last reset.
  prober.scripts["10.0.0.2"] = ProbeScript{.replies = 1};
  prober.scripts["nohost"] = ProbeScript{.replies = 1};
  loop.Step();
  EXPECT_EQ(notify.states.back(),
            "WATCHDOG=1\nSTATUS=cycle 5: 3 of 3 machines answered, last reset: db in cycle 4 (failed)");
}

// Probing all machines at the same time: a keep-alive after each creation,
// after the joint run and after each reset, and the same status line.
TEST(WatchLoopNotifications, TogetherKeepAliveAfterEachCreationTheRunAndEachReset) {
  vmomi::fake::LoggedInClient api;
  FakeClock& clock = api.host.clock;
  RecordingOutput out;
  RecordingNotifier notify(out);
  FakeProber prober(&clock);
  prober.scripts["10.0.0.1"] = ProbeScript{.replies = 4, .runTime = seconds(3)};
  prober.scripts["nohost"] = ProbeScript{.createError = "lookup nohost: no such host"};
  MachineList host({"web", "db", "gone"}, api.client.get());
  std::vector<watchdog> watches{{"10.0.0.1", &host.vms[0]}, {"10.0.0.2", &host.vms[1], 1},
                                {"nohost", &host.vms[2]}};
  for (auto& r : ResetSucceeds()) api.host.script.push_back(r);
  watchEnv env{out, clock, prober, true, notify};
  WatchLoop loop(watches, env);
  loop.Step();
  EXPECT_EQ(out.messages, (std::vector<std::string>{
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
                              "notify:WATCHDOG=1",  // db's reset
                              "notify:WATCHDOG=1\nSTATUS=cycle 1: 1 of 3 machines answered, last reset: db in cycle 1",
                          }));
}

}  // namespace
}  // namespace app
