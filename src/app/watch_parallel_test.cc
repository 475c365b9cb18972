// The cycle that probes all machines at the same time.
#include <gtest/gtest.h>

#include "app/watch.h"
#include "app/testing/watch_fakes.h"
#include "vmomi/testing/task_host.h"

namespace app {
namespace {

using std::chrono::seconds;
using fake::MachineList;
using fake::ProbeScript;

// The edges of the loop, faked, with the cycle probing all machines at once.
struct Rig : fake::LoopRig {
  watchEnv Env() {
    watchEnv env = LoopRig::Env();
    env.pingParallel = true;
    return env;
  }
};

TEST(WatchParallelTest, StartLinesFirstThenEachMachineInListOrderThenTheResets) {
  Rig rig;
  rig.ResetsFail(1, "context deadline exceeded");
  MachineList host = rig.Machines({"a", "b", "c", "d", "e"});
  // The group's run takes 15 s: the only time that passes in the cycle.
  rig.prober.scripts["10.0.0.1"] = ProbeScript{.runTime = seconds(15)};
  rig.prober.scripts["nohost"] = ProbeScript{.createError = "lookup nohost: no such host"};
  rig.prober.scripts["10.0.0.3"] = ProbeScript{.replies = 4};
  rig.prober.scripts["10.0.0.4"] = ProbeScript{.runError = "socket: too many open files"};
  std::vector<watchdog> watches{{"10.0.0.1", &host.vms[0], 1},
                                {"nohost", &host.vms[1], 3},
                                {"10.0.0.3", &host.vms[2], 2},
                                {"10.0.0.4", &host.vms[3], 1},
                                {"10.0.0.5", &host.vms[4], 3}};
  runCycle(watches, rig.Env());

  EXPECT_EQ(rig.out.messages, (std::vector<std::string>{
                                  "out:in ping tick\n",
                                  "out:start ping to 10.0.0.1\n",
                                  "err:ping to target failed: lookup nohost: no such host\n",
                                  "out:start ping to 10.0.0.3\n",
                                  "out:start ping to 10.0.0.4\n",
                                  "out:start ping to 10.0.0.5\n",
                                  "out:finished ping to 10.0.0.1\n",
                                  "out:ping vm 10.0.0.1(a) failed, left 0 life",
                                  "out:restarting vm 10.0.0.1(a)",
                                  "out:finished ping to 10.0.0.3\n",
                                  "err:ping to target failed: socket: too many open files\n",
                                  "out:finished ping to 10.0.0.5\n",
                                  "out:ping vm 10.0.0.5(e) failed, left 2 life",
                                  // The resets start once every machine is judged.
                                  "err:restart vm failed: context deadline exceeded\n",
                              }));
  EXPECT_EQ((std::vector<int64_t>{watches[0].life, watches[1].life, watches[2].life, watches[3].life,
                                  watches[4].life}),
            (std::vector<int64_t>{0, 3, 3, 1, 2}));
  // One group of the four probes made; the reset after it had run.
  EXPECT_EQ(rig.prober.groups, std::vector<size_t>{4});
  EXPECT_EQ(rig.Resets(), std::vector<std::string>{"vm-1"});
  EXPECT_EQ(rig.ResetTimes(), std::vector<double>{15});
  for (const auto& p : rig.prober.probes) {
    EXPECT_EQ(p->count, 4);
    EXPECT_EQ(p->timeout, std::chrono::milliseconds(15000));
    EXPECT_EQ(p->runs, 1);
  }
}

TEST(WatchParallelTest, ACycleTakesItsLongestRunWhateverTheNumberOfMachines) {
  Rig rig;
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) names.push_back("vm" + std::to_string(i));
  MachineList host = rig.Machines(names);
  vmomi::fake::TaskHost tasks(rig.api.host);  // the ten silent ones' resets, at the third cycle
  std::vector<watchdog> watches;
  for (int i = 0; i < 300; ++i) {
    std::string addr = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    bool silent = i % 30 == 0;
    rig.prober.scripts[addr] = ProbeScript{.replies = silent ? 0 : 4, .runTime = seconds(silent ? 15 : 3)};
    watches.push_back({addr, &host.vms[static_cast<size_t>(i)], 3});
  }
  WatchLoop loop(watches, rig.Env());
  std::vector<double> ticks;
  for (int i = 0; i < 3; ++i) ticks.push_back(rig.clock.Elapsed(loop.Step()));
  // Each cycle ends 15 s after its tick, so no tick is dropped.
  EXPECT_EQ(ticks, (std::vector<double>{60, 120, 180}));
  EXPECT_EQ(rig.clock.Elapsed(rig.clock.Now()), 195);
  EXPECT_EQ(rig.prober.groups, (std::vector<size_t>{300, 300, 300}));
  EXPECT_EQ(watches[0].life, 0);
  EXPECT_EQ(watches[1].life, 3);
  EXPECT_EQ(rig.Resets().size(), 10u);  // the ten silent ones at the third cycle
  EXPECT_TRUE(rig.api.host.script.empty());
}

// Names are looked up while the literals' probes run; whatever order the
// lookups end in, the start lines keep the list's order, a name that does not
// resolve gets its failure line in its place, and nothing more.
TEST(WatchParallelTest, NamesLookedUpTogetherKeepTheLinesInListOrder) {
  Rig rig;
  MachineList host = rig.Machines({"a", "b", "c", "d", "e"});
  rig.prober.scripts["slow.example"] = ProbeScript{.replies = 4, .runTime = seconds(3), .lookupTime = seconds(9)};
  rig.prober.scripts["gone.example"] =
      ProbeScript{.lookupError = "lookup gone.example: temporary failure in name resolution", .lookupTime = seconds(10)};
  rig.prober.scripts["fast.example"] = ProbeScript{.runTime = seconds(15), .lookupTime = seconds(1)};
  rig.prober.scripts["10.0.0.5"] = ProbeScript{.replies = 4, .runTime = seconds(3)};
  std::vector<watchdog> watches{{"slow.example", &host.vms[0], 3},
                                {"10.0.0.2", &host.vms[1], 3},
                                {"gone.example", &host.vms[2], 3},
                                {"fast.example", &host.vms[3], 3},
                                {"10.0.0.5", &host.vms[4], 3}};
  runCycle(watches, rig.Env());
  EXPECT_EQ(rig.out.messages, (std::vector<std::string>{
                                  "out:in ping tick\n",
                                  "out:start ping to slow.example\n",
                                  "out:start ping to 10.0.0.2\n",
                                  "err:ping to target failed: lookup gone.example: temporary failure in name resolution\n",
                                  "out:start ping to fast.example\n",
                                  "out:start ping to 10.0.0.5\n",
                                  "out:finished ping to slow.example\n",
                                  "out:finished ping to 10.0.0.2\n",
                                  "out:ping vm 10.0.0.2(b) failed, left 2 life",
                                  "out:finished ping to fast.example\n",
                                  "out:ping vm fast.example(d) failed, left 2 life",
                                  "out:finished ping to 10.0.0.5\n",
                              }));
  // One group of all five; the name that did not resolve loses no life.
  EXPECT_EQ(rig.prober.groups, std::vector<size_t>{5});
  EXPECT_EQ(watches[2].life, 3);
}

}  // namespace
}  // namespace app
