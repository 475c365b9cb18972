// The resets of a cycle: started together and awaited together with
// parallel_ping, one after another without; each machine keeps its own
// lines, failure text, deadline and rules in both modes.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "app/testing/watch_fakes.h"
#include "app/watch.h"
#include "vmomi/testing/task_host.h"

namespace app {
namespace {

using std::chrono::seconds;
using vmomi::fake::TaskPlan;

constexpr char kDeadline[] = "Post \"https://esxi.localdomain/sdk\": context deadline exceeded";

// A loop rig whose host runs each reset's task by a plan; every machine is
// silent, its probe taking the full 15 s.
struct Rig : fake::LoopRig {
  vmomi::fake::TaskHost tasks{api.host};
  fake::MachineList host;
  std::vector<watchdog> watches;

  explicit Rig(const std::vector<std::string>& names, int64_t life = 1) : host(Machines(names)) {
    for (size_t i = 0; i < names.size(); ++i) {
      std::string addr = "10.0.0." + std::to_string(i + 1);
      prober.scripts[addr] = fake::ProbeScript{.runTime = seconds(15)};
      watches.push_back({addr, &host.vms[i], life});
    }
  }
  watchEnv Env(bool parallel, const resetRules& rules = {}, size_t inFlight = kDefaultParallelResets) {
    watchEnv env = LoopRig::Env(rules);
    env.pingParallel = parallel;
    env.resetsInFlight = inFlight;
    return env;
  }
  // The texts written about each machine, in order, by its name; the time
  // left of a boot grace, which depends on how long the cycles took, as "D".
  std::map<std::string, std::vector<std::string>> Lines() const {
    std::map<std::string, std::vector<std::string>> by;
    for (size_t i = 0; i < out.notes.size(); ++i) {
      if (out.notes[i].vmName.empty()) continue;
      std::string m = out.messages[i];
      constexpr std::string_view kGrace = "in boot grace for ";
      if (size_t a = m.find(kGrace); a != std::string::npos) {
        a += kGrace.size();
        m.replace(a, m.find(" more", a) - a, "D");
      }
      by[out.notes[i].vmName].push_back(m);
    }
    return by;
  }
};

// One road of several cycles, in both modes: what each machine is told and
// what reaches the host are the same; only the time differs.
TEST(ResetsOfACycle, EachMachineKeepsItsOwnOutcomeInBothModes) {
  struct Case {
    const char* name;
    std::map<std::string, TaskPlan> plans;  // by machine reference
    resetRules rules;
    int cycles;
    std::map<std::string, std::vector<std::string>> lines;  // of the last cycle, by machine
    std::vector<size_t> resets;                             // that reached the host, by machine
  } cases[] = {
      {"outcomes",
       {{"vm-1", {.takes = seconds(2)}},
        {"vm-2", {.takes = seconds(3), .error = "A general system error occurred."}},
        {"vm-3", {.refused = "The attempted operation cannot be performed in the current state (Powered off)."}},
        {"vm-4", {.never = true}},
        {"vm-5", {.takes = seconds(5)}}},
       {},
       1,
       {{"a", {"out:start ping to 10.0.0.1\n", "out:finished ping to 10.0.0.1\n",
               "out:ping vm 10.0.0.1(a) failed, left 0 life", "out:restarting vm 10.0.0.1(a)"}},
        {"b", {"out:start ping to 10.0.0.2\n", "out:finished ping to 10.0.0.2\n",
               "out:ping vm 10.0.0.2(b) failed, left 0 life", "out:restarting vm 10.0.0.2(b)",
               "err:restart vm failed: A general system error occurred.\n"}},
        {"c", {"out:start ping to 10.0.0.3\n", "out:finished ping to 10.0.0.3\n",
               "out:ping vm 10.0.0.3(c) failed, left 0 life", "out:restarting vm 10.0.0.3(c)",
               "err:restart vm failed: ServerFaultCode: The attempted operation cannot be performed in the current "
               "state (Powered off).\n"}},
        {"d", {"out:start ping to 10.0.0.4\n", "out:finished ping to 10.0.0.4\n",
               "out:ping vm 10.0.0.4(d) failed, left 0 life", "out:restarting vm 10.0.0.4(d)",
               std::string("err:restart vm failed: ") + kDeadline + "\n"}},
        {"e", {"out:start ping to 10.0.0.5\n", "out:finished ping to 10.0.0.5\n",
               "out:ping vm 10.0.0.5(e) failed, left 0 life", "out:restarting vm 10.0.0.5(e)"}}},
       {1, 1, 1, 1, 1}},
      // Tasks that end at once, so that both modes start the graces alike.
      {"boot grace after the resets that succeeded",
       {{"vm-2", {.error = "failed"}}},
       {.BootGrace = std::chrono::minutes(3)},
       2,
       {{"a", {"out:start ping to 10.0.0.1\n", "out:finished ping to 10.0.0.1\n",
               "out:ping vm 10.0.0.1(a) failed, in boot grace for D more, left 0 life\n"}},
        {"b", {"out:start ping to 10.0.0.2\n", "out:finished ping to 10.0.0.2\n",
               "out:ping vm 10.0.0.2(b) failed, left -1 life", "out:restarting vm 10.0.0.2(b)",
               "err:restart vm failed: failed\n"}},
        {"c", {"out:start ping to 10.0.0.3\n", "out:finished ping to 10.0.0.3\n",
               "out:ping vm 10.0.0.3(c) failed, in boot grace for D more, left 0 life\n"}},
        {"d", {"out:start ping to 10.0.0.4\n", "out:finished ping to 10.0.0.4\n",
               "out:ping vm 10.0.0.4(d) failed, in boot grace for D more, left 0 life\n"}},
        {"e", {"out:start ping to 10.0.0.5\n", "out:finished ping to 10.0.0.5\n",
               "out:ping vm 10.0.0.5(e) failed, in boot grace for D more, left 0 life\n"}}},
       {1, 2, 1, 1, 1}},
      {"reset limit per machine",
       {},
       {.ResetLimit = 2, .ResetWindow = std::chrono::hours(1)},
       4,
       {{"a", {"out:start ping to 10.0.0.1\n", "out:finished ping to 10.0.0.1\n",
               "out:ping vm 10.0.0.1(a) failed, left -3 life"}},
        {"b", {"out:start ping to 10.0.0.2\n", "out:finished ping to 10.0.0.2\n",
               "out:ping vm 10.0.0.2(b) failed, left -3 life"}},
        {"c", {"out:start ping to 10.0.0.3\n", "out:finished ping to 10.0.0.3\n",
               "out:ping vm 10.0.0.3(c) failed, left -3 life"}},
        {"d", {"out:start ping to 10.0.0.4\n", "out:finished ping to 10.0.0.4\n",
               "out:ping vm 10.0.0.4(d) failed, left -3 life"}},
        {"e", {"out:start ping to 10.0.0.5\n", "out:finished ping to 10.0.0.5\n",
               "out:ping vm 10.0.0.5(e) failed, left -3 life"}}},
       {2, 2, 2, 2, 2}},
  };
  for (const Case& c : cases) {
    for (bool parallel : {false, true}) {
      std::string label = std::string(c.name) + (parallel ? ", parallel" : ", serial");
      Rig rig({"a", "b", "c", "d", "e"});
      rig.tasks.plans = c.plans;
      WatchLoop loop(rig.watches, rig.Env(parallel, c.rules));
      for (int i = 0; i < c.cycles; ++i) {
        if (i + 1 == c.cycles) rig.out = {};
        loop.Step();
      }
      EXPECT_EQ(rig.Lines(), c.lines) << label;
      std::map<std::string, size_t> count;
      for (const auto& vm : rig.tasks.Machines()) ++count[vm];
      std::vector<size_t> resets;
      for (int i = 1; i <= 5; ++i) resets.push_back(count["vm-" + std::to_string(i)]);
      EXPECT_EQ(resets, c.resets) << label;
    }
  }
}

std::vector<double> StartTimes(const Rig& rig) {
  std::vector<double> at;
  for (const auto& s : rig.tasks.started) at.push_back(rig.clock.Elapsed(s.at));
  return at;
}

// In a parallel cycle every machine is judged first, each reset announced on
// its machine's line; then the resets start together, and each failure line
// comes when that machine's reset ends. The cycle takes its probe and its
// longest reset, and each boot grace starts at its own machine's end.
TEST(ResetsOfAParallelCycle, StartTogetherAndEndEachInItsOwnTime) {
  Rig rig({"a", "b", "c", "d"});
  rig.tasks.plans = {{"vm-1", {.takes = seconds(3)}},
                     {"vm-2", {.takes = seconds(2), .error = "x"}},
                     {"vm-3", {.refused = "off"}},
                     {"vm-4", {.takes = seconds(5), .error = "y"}}};
  rig.clock.Advance(seconds(60));
  base::TimePoint start = rig.clock.Now();
  loopStatus cycle = runCycle(rig.watches, rig.Env(true, {.BootGrace = std::chrono::minutes(2)}));
  EXPECT_EQ(rig.out.messages, (std::vector<std::string>{
                                  "out:in ping tick\n",
                                  "out:start ping to 10.0.0.1\n",
                                  "out:start ping to 10.0.0.2\n",
                                  "out:start ping to 10.0.0.3\n",
                                  "out:start ping to 10.0.0.4\n",
                                  "out:finished ping to 10.0.0.1\n",
                                  "out:ping vm 10.0.0.1(a) failed, left 0 life",
                                  "out:restarting vm 10.0.0.1(a)",
                                  "out:finished ping to 10.0.0.2\n",
                                  "out:ping vm 10.0.0.2(b) failed, left 0 life",
                                  "out:restarting vm 10.0.0.2(b)",
                                  "out:finished ping to 10.0.0.3\n",
                                  "out:ping vm 10.0.0.3(c) failed, left 0 life",
                                  "out:restarting vm 10.0.0.3(c)",
                                  "out:finished ping to 10.0.0.4\n",
                                  "out:ping vm 10.0.0.4(d) failed, left 0 life",
                                  "out:restarting vm 10.0.0.4(d)",
                                  "err:restart vm failed: ServerFaultCode: off\n",
                                  "err:restart vm failed: x\n",
                                  "err:restart vm failed: y\n",
                              }));
  EXPECT_EQ(StartTimes(rig), (std::vector<double>{75, 75, 75, 75}));
  // One collector for the three tasks, destroyed once they have all ended.
  std::vector<std::string> ops = rig.api.host.Operations();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "CreatePropertyCollector"), 1);
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "CreateFilter"), 3);
  EXPECT_EQ(ops.back(), "DestroyPropertyCollector");
  EXPECT_EQ(rig.clock.Elapsed(rig.clock.Now()), 80);
  ASSERT_TRUE(rig.watches[0].ruleState.graceEnd.has_value());
  EXPECT_EQ(*rig.watches[0].ruleState.graceEnd, start + seconds(18) + std::chrono::minutes(2));
  EXPECT_FALSE(rig.watches[1].ruleState.graceEnd.has_value());
  // The status line names the last machine of the list reset, and its outcome.
  EXPECT_EQ(cycle.lastReset, "d");
  EXPECT_TRUE(cycle.lastResetFailed);
}

// The status line says which machines are being reset while they are, and
// each one's end as it comes.
TEST(ResetsOfAParallelCycle, TheStatusLineNamesTheResetsInFlight) {
  Rig rig({"a", "b", "c"});
  rig.tasks.plans = {{"vm-1", {.takes = seconds(3)}},
                     {"vm-2", {.takes = seconds(2), .error = "x"}},
                     {"vm-3", {.takes = seconds(5)}}};
  fake::RecordingNotifier notifier(rig.out);
  watchEnv env{.out = rig.out, .clock = rig.clock, .prober = rig.prober, .pingParallel = true, .notify = notifier};
  env.resetsInFlight = kDefaultParallelResets;
  env.cycle = 7;
  runCycle(rig.watches, env);
  std::vector<std::string> status;
  for (const auto& s : notifier.states)
    if (s.find("STATUS=") != std::string::npos) status.push_back(s.substr(s.find("STATUS=") + 7));
  EXPECT_EQ(status, (std::vector<std::string>{
                        "cycle 7: resetting a", "cycle 7: resetting b", "cycle 7: resetting c",
                        "cycle 7: resetting 2 machines: a, b", "cycle 7: resetting 3 machines: a, b, c",
                        "cycle 7: reset b (failed)", "cycle 7: resetting 2 machines: a, c",
                        "cycle 7: reset a", "cycle 7: resetting c", "cycle 7: reset c"}));
}

TEST(ResetsOfAParallelCycle, AtMostSoManyInFlightTheNextAsOneEnds) {
  std::vector<std::string> names;
  for (int i = 0; i < 10; ++i) names.push_back("m" + std::to_string(i));
  Rig rig(names);
  rig.tasks.plan = {.takes = seconds(2)};
  runCycle(rig.watches, rig.Env(true, {}, 3));
  EXPECT_EQ(rig.tasks.mostAtOnce, 3u);
  EXPECT_EQ(StartTimes(rig), (std::vector<double>{15, 15, 15, 17, 17, 17, 19, 19, 19, 21}));
  EXPECT_EQ(rig.clock.Elapsed(rig.clock.Now()), 23);
  EXPECT_EQ(rig.out.err, "");
}

TEST(ResetsOfAParallelCycle, EachTaskHasItsOwnDeadline) {
  Rig rig({"a", "b", "c"});
  rig.tasks.plans = {{"vm-1", {.never = true}}, {"vm-2", {.takes = seconds(2)}}, {"vm-3", {.never = true}}};
  runCycle(rig.watches, rig.Env(true, {}, 2));
  // c starts when b's task ends, 2 s after a's: its deadline is 2 s later too.
  EXPECT_EQ(StartTimes(rig), (std::vector<double>{15, 15, 17}));
  std::vector<double> waits;
  for (const auto& sent : rig.api.host.sent)
    if (vmomi::fake::OperationOf(sent.request) == "WaitForUpdatesEx") waits.push_back(rig.clock.Elapsed(*sent.deadline));
  EXPECT_EQ(waits, (std::vector<double>{75, 75, 77}));
  EXPECT_EQ(rig.out.err, std::string("restart vm failed: ") + kDeadline + "\n" + "restart vm failed: " + kDeadline + "\n");
  EXPECT_EQ(rig.Lines()["a"].back(), std::string("err:restart vm failed: ") + kDeadline + "\n");
  EXPECT_EQ(rig.Lines()["c"].back(), std::string("err:restart vm failed: ") + kDeadline + "\n");
  EXPECT_EQ(rig.clock.Elapsed(rig.api.host.sent.back().at), 77);
}

// With screenshot_before_reset the screenshots go together too, and each
// machine's reset starts as soon as its own screenshot has ended; one that
// cannot be taken holds up nothing.
TEST(ResetsOfAParallelCycle, ScreenshotsGoTogetherAndEachResetFollowsItsOwn) {
  Rig rig({"a", "b", "c"});
  rig.tasks.plans = {{"vm-1", {.takes = seconds(2), .screenshotTakes = seconds(4)}},
                     {"vm-2", {.takes = seconds(2), .screenshotTakes = seconds(1)}},
                     {"vm-3", {.takes = seconds(2), .screenshotRefused = true}}};
  watchEnv env = rig.Env(true);
  env.look.ScreenshotBeforeReset = true;
  runCycle(rig.watches, env);
  std::vector<double> shots;
  for (const auto& s : rig.tasks.screenshots) shots.push_back(rig.clock.Elapsed(s.at));
  EXPECT_EQ(shots, (std::vector<double>{15, 15, 15}));
  // c's reset at once, b's after its 1-s screenshot, a's after its 4 s.
  EXPECT_EQ(rig.tasks.Machines(), (std::vector<std::string>{"vm-3", "vm-2", "vm-1"}));
  EXPECT_EQ(StartTimes(rig), (std::vector<double>{15, 16, 19}));
  EXPECT_EQ(rig.clock.Elapsed(rig.clock.Now()), 21);
  auto lines = rig.Lines();
  ASSERT_EQ(lines["a"].size(), 5u);
  EXPECT_TRUE(lines["a"][4].starts_with("out:screenshot of vm 10.0.0.1(a): [datastore1] vm-1/vm-1-")) << lines["a"][4];
  EXPECT_TRUE(lines["b"][4].starts_with("out:screenshot of vm 10.0.0.2(b): [datastore1] vm-2/vm-2-")) << lines["b"][4];
  EXPECT_EQ(lines["c"].back(), "err:screenshot of vm 10.0.0.3(c) failed: ServerFaultCode: Permission to perform this "
                               "operation was denied.\n");
  EXPECT_EQ(rig.out.err, "screenshot of vm 10.0.0.3(c) failed: ServerFaultCode: Permission to perform this operation "
                         "was denied.\n");
}

}  // namespace
}  // namespace app
