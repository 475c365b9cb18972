// The teller along the road of a machine: the counts and figures of the
// metrics file, and the hook's events, as the watch loop meets them.
#include "app/tell.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/testing/watch_fakes.h"
#include "app/watch.h"

namespace app {
namespace {

using std::chrono::seconds;

// What a figure row shows, for comparisons in one line.
std::string Row(const machineFigures& m) {
  std::string s = m.name + " " + m.addr + " up=" + (m.up ? "1" : "0") + " lives=" + std::to_string(m.lives) +
                  " made=" + std::to_string(m.resetsMade) + " failed=" + std::to_string(m.resetsFailed) +
                  " held=" + std::to_string(m.resetsHeld);
  if (m.lastReset) s += " last=" + std::to_string(static_cast<int64_t>(*m.lastReset * 1000));
  return s;
}

struct TellRig : fake::LoopRig {
  std::vector<hookEvent> hooked;
  Teller teller{{}, out, clock, [this](hookEvent e) { hooked.push_back(std::move(e)); }};
  watchEnv TellingEnv(const resetRules& rules = {}) {
    watchEnv env = Env(rules);
    env.events = &teller;
    return env;
  }
  // The clock's wall time in milliseconds since the epoch.
  int64_t WallMs() { return clock.WallNs() / 1000000; }
};

TEST(TellerTest, FiguresFollowAMachineThatHangsIsResetAndAnswers) {
  TellRig rig;
  rig.ResetsSucceed(1, seconds(5));
  auto host = rig.Machines({"db"});
  std::vector<watchdog> watches{{"10.0.0.5", &host.vms[0]}};
  double started = rig.clock.WallNs() / 1e9;
  EXPECT_EQ(Row(rig.teller.Figures(watches).machines.at(0)), "db 10.0.0.5 up=0 lives=3 made=0 failed=0 held=0");
  WatchLoop loop(watches, rig.TellingEnv());
  auto cycle = [&](int replies, base::Duration runs = {}) {
    rig.prober.scripts["10.0.0.5"] = {.replies = replies, .runTime = runs};
    loop.Step();
    return Row(rig.teller.Figures(watches).machines.at(0));
  };
  EXPECT_EQ(cycle(4, seconds(3)), "db 10.0.0.5 up=1 lives=3 made=0 failed=0 held=0");
  daemonFigures f = rig.teller.Figures(watches);
  EXPECT_EQ(f.cycles, 1u);
  EXPECT_EQ(f.started, started);
  EXPECT_EQ(f.lastCycle, rig.clock.WallNs() / 1e9);
  EXPECT_EQ(f.cycleDuration, 3.0);
  EXPECT_EQ(cycle(0, seconds(15)), "db 10.0.0.5 up=0 lives=2 made=0 failed=0 held=0");
  EXPECT_EQ(cycle(0, seconds(15)), "db 10.0.0.5 up=0 lives=1 made=0 failed=0 held=0");
  // The third silent cycle resets; the reset's start takes 5 s of the cycle.
  std::string reset = cycle(0, seconds(15));
  int64_t resetAt = rig.WallMs();
  EXPECT_EQ(reset, "db 10.0.0.5 up=0 lives=0 made=1 failed=0 held=0 last=" + std::to_string(resetAt));
  EXPECT_EQ(rig.teller.Figures(watches).cycleDuration, 20.0);
  EXPECT_EQ(cycle(2), "db 10.0.0.5 up=1 lives=3 made=1 failed=0 held=0 last=" + std::to_string(resetAt));
  EXPECT_EQ(rig.teller.Figures(watches).cycles, 5u);
  // A ping that fails is no answer: not up, its lives unchanged.
  rig.prober.scripts["10.0.0.5"] = {.createError = "lookup db: no such host"};
  loop.Step();
  EXPECT_EQ(Row(rig.teller.Figures(watches).machines.at(0)),
            "db 10.0.0.5 up=0 lives=3 made=1 failed=0 held=0 last=" + std::to_string(resetAt));

  ASSERT_EQ(rig.hooked.size(), 2u);
  EXPECT_EQ(rig.hooked[0].name, "reset-made");
  EXPECT_EQ(rig.hooked[0].vmName, "db");
  EXPECT_EQ(rig.hooked[0].vmAddr, "10.0.0.5");
  EXPECT_EQ(rig.hooked[0].text, "restarting vm 10.0.0.5(db)");
  EXPECT_EQ(rig.hooked[0].cycle, 4u);
  EXPECT_EQ(rig.hooked[1].name, "answered-again");
  EXPECT_EQ(rig.hooked[1].text, "finished ping to 10.0.0.5\n");
  EXPECT_EQ(rig.hooked[1].cycle, 5u);
}

TEST(TellerTest, FailedAndHeldResetsAndTheGuardAreToldOnceEach) {
  TellRig rig;
  rig.ResetsFail(1, "connection refused");
  auto host = rig.Machines({"db", "web"});
  std::vector<watchdog> watches{{"10.0.0.5", &host.vms[0], 1}, {"10.0.0.6", &host.vms[1]}};
  WatchLoop loop(watches, rig.TellingEnv({.ResetLimit = 1, .NetworkGuard = true}));
  loop.Step();  // both silent: the guard holds
  rig.prober.scripts["10.0.0.6"].replies = 1;
  loop.Step();  // db's reset fails
  loop.Step();  // db's next reset is past the limit: held
  loop.Step();  // still held: no second event
  std::vector<std::string> events;
  for (const auto& e : rig.hooked) events.push_back(e.name + " " + e.vmName + " " + e.text);
  EXPECT_EQ(events, (std::vector<std::string>{
                        "guard-held  network guard: no reply from any of the 2 machines pinged, no life lost and no "
                        "reset\n",
                        "reset-failed db restart vm failed: connection refused\n",
                        "reset-held db reset limit reached for vm 10.0.0.5(db): 1 resets within 1h, next reset "
                        "allowed in 59m\n",
                    }));
  auto f = rig.teller.Figures(watches);
  EXPECT_EQ(Row(f.machines[0]).substr(0, 50), "db 10.0.0.5 up=0 lives=-2 made=0 failed=1 held=1 l");
  EXPECT_EQ(Row(f.machines[1]), "web 10.0.0.6 up=1 lives=3 made=0 failed=0 held=0");
}

}  // namespace
}  // namespace app
