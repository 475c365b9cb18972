// The boot grace, the reset limit and the network guard, through the watch
// loop's steps and cycles on a fake clock.
#include "app/reset_rules.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/watch.h"
#include "vmomi/testing/fake_caller.h"
#include "vmomi/testing/task_host.h"
#include "app/testing/watch_fakes.h"

namespace app {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using fake::MachineList;
using fake::ProbeScript;
using Rig = fake::LoopRig;

const resetRules kAllRules{.BootGrace = seconds(120), .ResetLimit = 3, .ResetWindow = hours(1),
                           .NetworkGuard = true};

TEST(FormatDurationTest, WritesTheUnitsOfTheConfiguration) {
  struct {
    base::Duration d;
    const char* text;
  } cases[] = {
      {seconds(0), "0s"},       {seconds(45), "45s"},     {seconds(120), "2m"},
      {hours(1), "1h"},         {minutes(90), "1h30m"},   {seconds(3725), "1h2m5s"},
      {milliseconds(90250), "1m30s250ms"}, {hours(49), "49h"}, {milliseconds(-5), "0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.text);
}

// One machine's judgement of a silent or answering cycle, from a given state.
struct JudgeCase {
  const char* what;
  resetRules rules;
  pingOutcome outcome;
  int64_t life;
  std::optional<base::Duration> graceLeft;  // boot grace left before the step
  std::vector<base::Duration> resetsAgo;    // resets counted by the limit, oldest first
  bool holdTold = false;
  std::optional<base::Duration> ownGrace{};
  std::optional<std::string> resetError{};
  // Afterwards:
  int64_t lifeAfter = 0;
  std::string out{}, err{};
  bool reset = false;
  std::optional<base::Duration> graceAfter{};  // boot grace left after the step
  size_t countedAfter = 0;
  std::optional<bool> holdToldAfter{};  // whether a hold is told for this spell
};

// The way the resets go: one at a time, or together after every machine of a
// parallel cycle is judged; the rules must come out the same.
const char* ModeName(bool parallel) { return parallel ? ", resets together" : ", resets in turn"; }

// Judges `w` as a cycle of `env` would: in turn, or with its reset put off
// to the cycle's resets together.
void JudgeAndReset(watchdog& w, pingOutcome outcome, const watchEnv& env, bool together) {
  if (!together) {
    judgeOne(w, outcome, env);
    return;
  }
  std::vector<watchdog*> due;
  watchEnv deferring = env;
  deferring.resetsDue = &due;
  judgeOne(w, outcome, deferring);
  if (!due.empty()) resetParallel(due, env);
}

const std::string kFailed = "ping vm 10.0.0.5(db) failed, ";

const JudgeCase kJudgeCases[] = {
    {"silence in the grace costs nothing and says so", kAllRules, pingOutcome::kSilent, 0, seconds(45), {seconds(60)},
     false, {}, {}, 0, kFailed + "in boot grace for 45s more, left 0 life\n", "", false, seconds(45), 1},
    {"the grace left is rounded up", kAllRules, pingOutcome::kSilent, -2, milliseconds(64200), {}, false, {}, {}, -2,
     kFailed + "in boot grace for 1m5s more, left -2 life\n", "", false, milliseconds(64200), 0},
    {"silence past the grace starts again from full life", kAllRules, pingOutcome::kSilent, 0, seconds(0),
     {seconds(135)}, false, {}, {}, 2, kFailed + "left 2 life", "", false, {}, 1},
    {"a negative life after the grace is full again too", kAllRules, pingOutcome::kSilent, -7, -seconds(1), {},
     false, {}, {}, 2, kFailed + "left 2 life", "", false, {}, 0},
    {"a reply ends the grace and the spell, not the count", kAllRules, pingOutcome::kAnswered, -4, seconds(30),
     {minutes(9), minutes(5), minutes(1)}, true, {}, {}, 3, "", "", false, {}, 3, false},
    {"a failed ping is neither", kAllRules, pingOutcome::kFailed, 0, seconds(30), {seconds(90)}, false, {}, {}, 0, "",
     "", false, seconds(30), 1},
    {"a reset that succeeds starts the grace", kAllRules, pingOutcome::kSilent, 1, {}, {}, false, {}, {}, 0,
     kFailed + "left 0 liferestarting vm 10.0.0.5(db)", "", true, seconds(120), 1},
    {"the machine's own grace wins", kAllRules, pingOutcome::kSilent, 1, {}, {}, false, minutes(10), {}, 0,
     kFailed + "left 0 liferestarting vm 10.0.0.5(db)", "", true, minutes(10), 1},
    {"a failed reset starts no grace but counts", kAllRules, pingOutcome::kSilent, 1, {}, {}, false, {},
     "context deadline exceeded", 0, kFailed + "left 0 liferestarting vm 10.0.0.5(db)",
     "restart vm failed: context deadline exceeded\n", true, {}, 1},
    {"the limit holds back a reset once, with one line", kAllRules, pingOutcome::kSilent, 0, {},
     {minutes(50), minutes(30), minutes(10)}, false, {}, {}, -1, kFailed + "left -1 life",
     "reset limit reached for vm 10.0.0.5(db): 3 resets within 1h, next reset allowed in 10m\n", false, {}, 3},
    {"the next reset's time is rounded up to the second", kAllRules, pingOutcome::kSilent, 1, {},
     {milliseconds(3'540'500), minutes(30), minutes(10)}, false, {}, {}, 0, kFailed + "left 0 life",
     "reset limit reached for vm 10.0.0.5(db): 3 resets within 1h, next reset allowed in 1m\n", false, {}, 3},
    {"the limit's line is not repeated", kAllRules, pingOutcome::kSilent, -1, {},
     {minutes(51), minutes(31), minutes(11)}, true, {}, {}, -2, kFailed + "left -2 life", "", false, {}, 3},
    {"a reset that leaves the window lets the next through", kAllRules, pingOutcome::kSilent, -5, {},
     {minutes(60), minutes(30), minutes(10)}, true, {}, {}, -6, kFailed + "left -6 liferestarting vm 10.0.0.5(db)", "",
     true, seconds(120), 3},
    {"a limit of 0 never resets", resetRules{.ResetLimit = 0}, pingOutcome::kSilent, 1, {}, {}, false, {}, {}, 0,
     kFailed + "left 0 life", "reset limit reached for vm 10.0.0.5(db): reset_limit is 0, so it is never reset\n",
     false, {}, 0},
    {"a limit of 0 says so once a spell", resetRules{.ResetLimit = 0}, pingOutcome::kSilent, -3, {}, {}, true, {}, {},
     -4, kFailed + "left -4 life", "", false, {}, 0},
    {"the largest grace works as written", resetRules{.BootGrace = base::Duration::max()}, pingOutcome::kSilent, 1,
     {}, {}, false, {}, {}, 0, kFailed + "left 0 liferestarting vm 10.0.0.5(db)", "", true, base::Duration::max(),
     0},
    {"the largest window holds the limit", resetRules{.ResetLimit = 1, .ResetWindow = base::Duration::max()},
     pingOutcome::kSilent, 0, {}, {hours(1000)}, false, {}, {}, -1, kFailed + "left -1 life",
     "reset limit reached for vm 10.0.0.5(db): 1 resets within 2562047h47m16s854ms, next reset allowed in "
     "2561047h47m17s\n",
     false, {}, 1},
    {"without the rules a reset starts no grace and counts nothing", resetRules{}, pingOutcome::kSilent, 0, {}, {},
     false, {}, {}, -1, kFailed + "left -1 liferestarting vm 10.0.0.5(db)", "", true, {}, 0},
};

void PrintTo(const std::tuple<JudgeCase, bool>& p, std::ostream* os) {
  *os << std::get<0>(p).what << ModeName(std::get<1>(p));
}

class JudgeTest : public ::testing::TestWithParam<std::tuple<JudgeCase, bool>> {};

TEST_P(JudgeTest, LifeLinesAndRuleState) {
  const auto& [c, together] = GetParam();
  SCOPED_TRACE(c.what);
  Rig rig;
  // The host's side of the reset: scripted for the wait on one task, or a
  // host that runs tasks for the resets together.
  std::optional<vmomi::fake::TaskHost> tasks;
  if (c.resetError) {
    rig.ResetsFail(1, *c.resetError);
  } else if (c.reset && !together) {
    rig.ResetsSucceed(1);
  } else if (c.reset) {
    tasks.emplace(rig.api.host);
  }
  MachineList host = rig.Machines({"db"});
  base::TimePoint now = rig.clock.Now();
  watchdog w{.addr = "10.0.0.5", .vm = &host.vms[0], .life = c.life, .settings = {.BootGrace = c.ownGrace}};
  if (c.graceLeft) w.ruleState.graceEnd = now + *c.graceLeft;
  for (auto ago : c.resetsAgo) w.ruleState.resets.push_back(now - ago);
  w.ruleState.holdTold = c.holdTold;

  JudgeAndReset(w, c.outcome, rig.Env(c.rules), together);

  EXPECT_EQ(w.life, c.lifeAfter);
  EXPECT_EQ(rig.out.out, c.out);
  EXPECT_EQ(rig.out.err, c.err);
  EXPECT_EQ(rig.Resets().size(), c.reset ? 1u : 0u);
  EXPECT_TRUE(rig.api.host.script.empty());
  std::optional<base::Duration> graceAfter;
  if (w.ruleState.graceEnd) {
    graceAfter = *w.ruleState.graceEnd - now;
    // A grace that wrapped around would look long but lie in the past.
    EXPECT_GT(*w.ruleState.graceEnd, now);
  }
  // A grace that does not fit the clock lasts to its end.
  if (w.ruleState.graceEnd == base::TimePoint::max()) graceAfter = base::Duration::max();
  EXPECT_EQ(graceAfter, c.graceAfter);
  EXPECT_EQ(w.ruleState.resets.size(), c.countedAfter);
  if (c.holdToldAfter) {
    EXPECT_EQ(w.ruleState.holdTold, *c.holdToldAfter);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, JudgeTest, ::testing::Combine(::testing::ValuesIn(kJudgeCases), ::testing::Bool()));

// A cycle over three machines under the network guard, pinged in turn or
// all in parallel.
struct GuardCase {
  const char* what;
  bool guard;
  std::vector<ProbeScript> probes;  // for 10.0.0.1, 10.0.0.2, ...
  std::vector<int64_t> livesAfter;  // from 3 each
  std::string judged, err;          // standard output without the ping lines
};

ProbeScript Silent() { return ProbeScript{}; }
ProbeScript Answers() { return ProbeScript{.replies = 1}; }
ProbeScript Unresolved() { return ProbeScript{.createError = "lookup x: no such host"}; }

const GuardCase kGuardCases[] = {
    {"all silent: one line, no life lost", true, {Silent(), Silent(), Silent()}, {3, 3, 3}, "in ping tick\n",
     "network guard: no reply from any of the 3 machines pinged, no life lost and no reset\n"},
    {"a machine that cannot be pinged counts neither way", true, {Silent(), Silent(), Unresolved()}, {3, 3, 3},
     "in ping tick\n",
     "ping to target failed: lookup x: no such host\n"
     "network guard: no reply from any of the 2 machines pinged, no life lost and no reset\n"},
    {"one answer: the silent are judged", true, {Silent(), Answers(), Silent()}, {2, 3, 2},
     "in ping tick\nping vm 10.0.0.1(m1) failed, left 2 lifeping vm 10.0.0.3(m3) failed, left 2 life", ""},
    {"one machine silent alone is judged", true, {Silent(), Unresolved(), Unresolved()}, {2, 3, 3},
     "in ping tick\nping vm 10.0.0.1(m1) failed, left 2 life",
     "ping to target failed: lookup x: no such host\nping to target failed: lookup x: no such host\n"},
    {"without the guard, all silent lose a life each", false, {Silent(), Silent(), Silent()}, {2, 2, 2},
     "in ping tick\nping vm 10.0.0.1(m1) failed, left 2 lifeping vm 10.0.0.2(m2) failed, left 2 life"
     "ping vm 10.0.0.3(m3) failed, left 2 life",
     ""},
};

// Names the case in the test list, with the way the cycle pings.
void PrintTo(const std::tuple<GuardCase, bool>& p, std::ostream* os) {
  *os << std::get<0>(p).what << (std::get<1>(p) ? ", all at once" : ", in turn");
}

class GuardTest : public ::testing::TestWithParam<std::tuple<GuardCase, bool>> {};

TEST_P(GuardTest, CycleLinesAndLives) {
  const auto& [c, parallel] = GetParam();
  SCOPED_TRACE(c.what);
  Rig rig;
  MachineList host = rig.Machines({"m1", "m2", "m3"});
  std::vector<watchdog> watches;
  for (size_t i = 0; i < c.probes.size(); ++i) {
    std::string addr = "10.0.0." + std::to_string(i + 1);
    rig.prober.scripts[addr] = c.probes[i];
    watches.push_back(watchdog{addr, &host.vms[i], 3});
  }
  watchEnv env = rig.Env(resetRules{.NetworkGuard = c.guard});
  env.pingParallel = parallel;
  runCycle(watches, env);
  std::vector<int64_t> lives;
  for (const auto& w : watches) lives.push_back(w.life);
  EXPECT_EQ(lives, c.livesAfter);
  EXPECT_EQ(rig.out.err, c.err);
  // Under the guard every ping line comes before the first judgement.
  std::string judged;
  bool judging = false;
  for (const auto& m : rig.out.messages) {
    bool ping = m.starts_with("out:start ping") || m.starts_with("out:finished ping");
    if (!m.starts_with("out:") || ping) {
      if (ping && c.guard) {
        EXPECT_FALSE(judging) << m;
      }
      continue;
    }
    judged += m.substr(4);
    judging = m.starts_with("out:ping vm");
  }
  EXPECT_EQ(judged, c.judged);
}

INSTANTIATE_TEST_SUITE_P(Cases, GuardTest, ::testing::Combine(::testing::ValuesIn(kGuardCases), ::testing::Bool()));

TEST(ResetRulesLoopTest, SilentMachineIsResetAfterEachGraceUpToTheLimitThenWhenTheWindowAllows) {
  Rig rig;
  rig.ResetsSucceed(3);
  MachineList host = rig.Machines({"db"});
  // Every run takes 15 s, so each judgement falls 15 s after its tick.
  rig.prober.scripts["10.0.0.5"] = ProbeScript{.runTime = seconds(15)};
  std::vector<watchdog> watches{{"10.0.0.5", &host.vms[0], 3}};
  resetRules rules{.BootGrace = seconds(120), .ResetLimit = 2, .ResetWindow = hours(1)};
  WatchLoop loop(watches, rig.Env(rules));
  for (int i = 0; i < 63; ++i) loop.Step();
  // The third silent cycle resets; the next one is in the grace, and after
  // it the machine has three cycles again; then the limit holds until the
  // first reset is an hour old.
  EXPECT_EQ(rig.ResetTimes(), (std::vector<double>{195, 435, 3795}));
  EXPECT_EQ(rig.out.err, "reset limit reached for vm 10.0.0.5(db): 2 resets within 1h, next reset allowed in 52m\n");
  const std::string ping = "in ping tick\nstart ping to 10.0.0.5\nfinished ping to 10.0.0.5\n";
  const std::string failed = ping + "ping vm 10.0.0.5(db) failed, ";
  const std::string threeCycles = failed + "left 2 life" + failed + "left 1 life" + failed +
                                  "left 0 liferestarting vm 10.0.0.5(db)" + failed +
                                  "in boot grace for 1m more, left 0 life\n";
  EXPECT_TRUE(rig.out.out.starts_with(threeCycles + threeCycles + failed + "left 2 life" + failed + "left 1 life" +
                                      failed + "left 0 life" + failed + "left -1 life"))
      << rig.out.out.substr(0, 1600);
  EXPECT_TRUE(rig.out.out.ends_with(failed + "left -52 liferestarting vm 10.0.0.5(db)"));
  EXPECT_TRUE(rig.api.host.script.empty());
}

// The roads of guests that fail the way guests fail, through the whole loop
// on the fake clock: each case gives the rules, the machines' guests, the
// host's reset tasks and the resets that reach the host.
constexpr double kNever = 1e12;

// A guest: answers until `hangsAt` (0: silent from the start); after a reset
// silent while it boots, then answering for `upFor`, then hung again.
struct Guest {
  double hangsAt = 0;
  double boots = kNever;
  double upFor = kNever;
};

// Whether the guest answers a probe at `t`, after the resets at `resets`.
bool Answers(const Guest& g, double t, const std::vector<double>& resets) {
  double last = -1;
  for (double r : resets)
    if (r <= t) last = r;
  if (last < 0) return t < g.hangsAt;
  return t >= last + g.boots && t < last + g.boots + g.upFor;
}

struct RoadCase {
  const char* what;
  resetRules rules;
  std::vector<Guest> guests;  // machines m1, m2, ... at 10.0.0.1, 10.0.0.2, ...
  int cycles;
  Rig::TaskEnds taskEnds = Rig::TaskEnds::kInSuccess;
  base::Duration taskTakes{};
  std::pair<double, double> outage{};  // every probe is silent from, until
  // Afterwards: the daemon seconds at which each machine's resets reached the host.
  std::vector<std::vector<double>> resets{};
  std::string err{};
};

void PrintTo(const std::tuple<RoadCase, bool>& p, std::ostream* os) {
  *os << std::get<0>(p).what << ModeName(std::get<1>(p));
}

std::string Times(int n, const std::string& line) {
  std::string s;
  for (int i = 0; i < n; ++i) s += line;
  return s;
}

constexpr char kTaskError[] = "The attempted operation cannot be performed in the current state (Powered off).";
const std::string kFailedAfterWait = "restart vm failed: " + std::string(vmomi::fake::kDeadlineText) + "\n";

const RoadCase kRoadCases[] = {
    // A guest that boots in 60 s, answers about one cycle and hangs again:
    // without a limit it is reset every fourth cycle for ever.
    {"crash loop without a limit", {.BootGrace = minutes(2)}, {{.boots = 60, .upFor = 60}}, 45, {}, {}, {},
     {{180, 420, 660, 900, 1140, 1380, 1620, 1860, 2100, 2340, 2580}}},
    {"crash loop with a limit: three an hour, an answer does not clear the count, the line tells when",
     {.BootGrace = minutes(2), .ResetLimit = 3, .ResetWindow = hours(1)}, {{.boots = 60, .upFor = 60}}, 80, {}, {},
     {}, {{180, 420, 660, 3780, 4020, 4260}},
     Times(2, "reset limit reached for vm 10.0.0.1(m1): 3 resets within 1h, next reset allowed in 48m\n")},
    {"a dead machine under a limit: reset whenever the window allows, each spell told once",
     {.ResetLimit = 1, .ResetWindow = hours(1)}, {{}}, 64, {}, {}, {}, {{180, 3780}},
     Times(2, "reset limit reached for vm 10.0.0.1(m1): 1 resets within 1h, next reset allowed in 59m\n")},
    // m1 is dead and past its limit; m2 hangs at 300 s. The dead machine does
    // not count for the guard, so m2 is reset as if alone.
    {"a dead machine and a hung one under the guard",
     {.ResetLimit = 1, .NetworkGuard = true}, {{}, {.hangsAt = 300, .boots = 60}}, 10, {}, {}, {},
     {{180}, {420}}, "reset limit reached for vm 10.0.0.1(m1): 1 resets within 1h, next reset allowed in 59m\n"},
    // m2 and m3 answer but for an outage of five cycles from 300 s, which
    // the guard holds throughout although the dead m1 is silent too.
    {"an outage of five cycles with a dead machine present",
     {.ResetLimit = 1, .NetworkGuard = true}, {{}, {.hangsAt = kNever}, {.hangsAt = kNever}}, 12, {}, {},
     {300, 600}, {{180}},
     "reset limit reached for vm 10.0.0.1(m1): 1 resets within 1h, next reset allowed in 59m\n" +
         Times(5, "network guard: no reply from any of the 3 machines pinged, no life lost and no reset\n")},
    // One machine alone: the machines' guard never holds, a guard address
    // does, through an outage of five cycles.
    {"one machine through an outage, without a guard address", {.NetworkGuard = true},
     {{.hangsAt = kNever, .boots = 0}}, 12,
     {}, {}, {300, 600}, {{420, 480, 540}}},
    {"one machine through an outage, with a guard address", {.NetworkGuardAddresses = {"192.0.2.1"}},
     {{.hangsAt = kNever, .boots = 0}}, 12, {}, {}, {300, 600}, {},
     Times(5, "network guard: no reply from any guard address (192.0.2.1), no life lost and no reset\n")},
    {"a guard address that answers holds nothing back", {.NetworkGuardAddresses = {"192.0.2.1", "192.0.2.2"}},
     {{.hangsAt = 120}}, 5, {}, {}, {}, {{240, 300}}},
    // A guest that needs 3 minutes after a reset.
    {"slow boot without a grace", {}, {{.boots = 180}}, 12, {}, {}, {},
     {{180, 240, 300, 360, 420, 480, 540, 600, 660, 720}}},
    {"slow boot with a grace shorter than the boot", {.BootGrace = minutes(2)}, {{.boots = 180}}, 12, {}, {}, {},
     {{180}}},
    // The host's task outlasts the 60-s wait; the guest needs 90 s after the
    // reset's start.
    {"slow task without a grace", {}, {{.boots = 90}}, 8, Rig::TaskEnds::kAfterTheWait, {}, {},
     {{180, 240, 300, 360, 420, 480}}, Times(6, kFailedAfterWait)},
    {"slow task with a grace: the host carried the reset out", {.BootGrace = minutes(2)}, {{.boots = 90}}, 8,
     Rig::TaskEnds::kAfterTheWait, {}, {}, {{180}}, kFailedAfterWait},
    {"a task that ended in error starts no grace", {.BootGrace = minutes(2)}, {{.boots = 90}}, 5,
     Rig::TaskEnds::kInError, {}, {}, {{180, 240, 300}},
     Times(3, "restart vm failed: " + std::string(kTaskError) + "\n")},
    // A reset whose task takes 50 s: the grace counts from its end, so the
    // cycle at 300 s is still in it.
    {"the grace counts from the end of a slow reset", {.BootGrace = minutes(2)}, {{}}, 8,
     Rig::TaskEnds::kInSuccess, seconds(50), {}, {{180, 480}}},
};

class RoadTest : public ::testing::TestWithParam<std::tuple<RoadCase, bool>> {};

TEST_P(RoadTest, ResetsThatReachTheHost) {
  const auto& [c, together] = GetParam();
  SCOPED_TRACE(c.what);
  size_t expected = 0;
  for (const auto& r : c.resets) expected += r.size();
  Rig rig;
  // With the resets together, a host that runs each task as the case says
  // serves the one collector of each cycle's resets.
  std::optional<vmomi::fake::TaskHost> tasks;
  if (!together) {
    rig.ResetTasks(static_cast<int>(expected), c.taskEnds, c.taskTakes);
  } else {
    tasks.emplace(rig.api.host);
    tasks->plan = {.takes = c.taskTakes,
                   .error = c.taskEnds == Rig::TaskEnds::kInError ? std::optional<std::string>(kTaskError) : std::nullopt,
                   .never = c.taskEnds == Rig::TaskEnds::kAfterTheWait};
  }
  std::vector<std::string> names;
  for (size_t i = 0; i < c.guests.size(); ++i) names.push_back("m" + std::to_string(i + 1));
  MachineList host = rig.Machines(names);
  std::vector<watchdog> watches;
  for (size_t i = 0; i < c.guests.size(); ++i)
    watches.push_back(watchdog{.addr = "10.0.0." + std::to_string(i + 1), .vm = &host.vms[i]});
  watchEnv env = rig.Env(c.rules);
  env.pingParallel = together;
  WatchLoop loop(watches, env);
  std::vector<std::vector<double>> resets(c.guests.size());
  for (int cycle = 1; cycle <= c.cycles; ++cycle) {
    // The tick falls on the grid, or at once when the cycle before outlasted it.
    double t = std::max(60.0 * cycle, rig.clock.Elapsed(rig.clock.Now()));
    bool out = t >= c.outage.first && t < c.outage.second;
    for (const std::string& addr : c.rules.NetworkGuardAddresses) rig.prober.scripts[addr].replies = out ? 0 : 1;
    for (size_t i = 0; i < c.guests.size(); ++i)
      rig.prober.scripts[watches[i].addr].replies = !out && Answers(c.guests[i], t, resets[i]) ? 1 : 0;
    size_t before = rig.Resets().size();
    loop.Step();
    std::vector<std::string> refs = rig.Resets();
    std::vector<double> times = rig.ResetTimes();
    for (size_t k = before; k < refs.size(); ++k) resets[std::stoul(refs[k].substr(3)) - 1].push_back(times[k]);
  }
  std::vector<std::vector<double>> want = c.resets;
  want.resize(c.guests.size());
  EXPECT_EQ(resets, want);
  EXPECT_EQ(rig.out.err, c.err);
  EXPECT_TRUE(rig.api.host.script.empty());
}

INSTANTIATE_TEST_SUITE_P(Roads, RoadTest, ::testing::Combine(::testing::ValuesIn(kRoadCases), ::testing::Bool()));

// A link that comes back while a cycle pings one machine after another:
// the reachable machines silent before the first answer get a second run.
TEST(GuardTest, ALinkBackMidCycleCostsNoLifeToTheMachinesPingedBeforeIt) {
  struct {
    const char* what;
    bool parallel;
    bool m1Reachable;
    std::vector<int> m1Replies;  // m1's runs in order
    int64_t m1Life;              // afterwards
    size_t m1Runs;
  } cases[] = {
      {"answers at its second run", false, true, {0, 1}, 3, 2},
      {"still silent at its second run", false, true, {0, 0}, 2, 2},
      {"a machine that was silent before gets no second run", false, false, {0, 1}, 2, 1},
      {"pinged all at once: one run", true, true, {0, 1}, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    MachineList host = rig.Machines({"m1", "m2", "m3"});
    rig.prober.scripts["10.0.0.1"] = ProbeScript{.firstReplies = c.m1Replies};
    rig.prober.scripts["10.0.0.2"] = Answers();
    rig.prober.scripts["10.0.0.3"] = Answers();
    std::vector<watchdog> watches;
    for (size_t i = 0; i < 3; ++i)
      watches.push_back(watchdog{.addr = "10.0.0." + std::to_string(i + 1), .vm = &host.vms[i]});
    watches[0].ruleState.reachable = c.m1Reachable;
    watchEnv env = rig.Env(resetRules{.NetworkGuard = true});
    env.pingParallel = c.parallel;
    runCycle(watches, env);
    EXPECT_EQ(watches[0].life, c.m1Life);
    size_t runs = 0;
    for (const auto& p : rig.prober.probes) runs += p->addr == "10.0.0.1";
    EXPECT_EQ(runs, c.m1Runs);
    EXPECT_EQ(rig.out.err, "");
  }
}

// The guard addresses' lines, in turn and all at once, and the cycle they hold.
TEST(GuardTest, GuardAddressLinesAreNotAMachinesAndNoneAnsweringHoldsTheCycle) {
  struct {
    const char* what;
    bool parallel;
    std::vector<ProbeScript> guards;  // 192.0.2.1, 192.0.2.2
    std::string out, err;
    int64_t lifeAfter;
  } cases[] = {
      {"the first answers: the second is not pinged", false, {Answers(), Answers()},
       "in ping tick\nstart guard ping to 192.0.2.1\nfinished guard ping to 192.0.2.1\n"
       "start ping to 10.0.0.5\nfinished ping to 10.0.0.5\nping vm 10.0.0.5(db) failed, left 2 life",
       "", 2},
      {"the second answers", false, {Unresolved(), Answers()},
       "in ping tick\nstart guard ping to 192.0.2.2\nfinished guard ping to 192.0.2.2\n"
       "start ping to 10.0.0.5\nfinished ping to 10.0.0.5\nping vm 10.0.0.5(db) failed, left 2 life",
       "guard ping to 192.0.2.1 failed: lookup x: no such host\n", 2},
      {"none answers: the machine is pinged, not judged", false, {Silent(), Silent()},
       "in ping tick\nstart guard ping to 192.0.2.1\nfinished guard ping to 192.0.2.1\n"
       "start guard ping to 192.0.2.2\nfinished guard ping to 192.0.2.2\n"
       "start ping to 10.0.0.5\nfinished ping to 10.0.0.5\n",
       "network guard: no reply from any guard address (192.0.2.1, 192.0.2.2), no life lost and no reset\n", 3},
      {"all at once, the first answering", true, {Answers(), Silent()},
       "in ping tick\nstart guard ping to 192.0.2.1\nstart guard ping to 192.0.2.2\n"
       "finished guard ping to 192.0.2.1\nfinished guard ping to 192.0.2.2\n"
       "start ping to 10.0.0.5\nfinished ping to 10.0.0.5\nping vm 10.0.0.5(db) failed, left 2 life",
       "", 2},
      {"all at once", true, {Silent(), Answers()},
       "in ping tick\nstart guard ping to 192.0.2.1\nstart guard ping to 192.0.2.2\n"
       "finished guard ping to 192.0.2.1\nfinished guard ping to 192.0.2.2\n"
       "start ping to 10.0.0.5\nfinished ping to 10.0.0.5\nping vm 10.0.0.5(db) failed, left 2 life",
       "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    MachineList host = rig.Machines({"db"});
    rig.prober.scripts["192.0.2.1"] = c.guards[0];
    rig.prober.scripts["192.0.2.2"] = c.guards[1];
    std::vector<watchdog> watches{{.addr = "10.0.0.5", .vm = &host.vms[0]}};
    watchEnv env = rig.Env(resetRules{.NetworkGuardAddresses = {"192.0.2.1", "192.0.2.2"}});
    env.pingParallel = c.parallel;
    runCycle(watches, env);
    EXPECT_EQ(rig.out.out, c.out);
    EXPECT_EQ(rig.out.err, c.err);
    EXPECT_EQ(watches[0].life, c.lifeAfter);
  }
}

}  // namespace
}  // namespace app
