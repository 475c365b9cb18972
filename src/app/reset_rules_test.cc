// The boot grace, the reset limit and the network guard, through the watch
// loop's steps and cycles on a fake clock.
#include "app/reset_rules.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/watch.h"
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
  bool limitWritten = false;
  std::optional<base::Duration> ownGrace{};
  std::optional<std::string> resetError{};
  // Afterwards:
  int64_t lifeAfter = 0;
  std::string out{}, err{};
  bool reset = false;
  std::optional<base::Duration> graceAfter{};  // boot grace left after the step
  size_t countedAfter = 0;
};

// Names the case in the test list.
void PrintTo(const JudgeCase& c, std::ostream* os) { *os << c.what; }

const std::string kFailed = "ping vm 10.0.0.5(db) failed, ";

const JudgeCase kJudgeCases[] = {
    {"silence in the grace costs nothing and says so", kAllRules, pingOutcome::kSilent, 0, seconds(45), {seconds(60)},
     false, {}, {}, 0, kFailed + "in boot grace for 45s more, left 0 life\n", "", false, seconds(45), 1},
    {"the grace left is rounded up", kAllRules, pingOutcome::kSilent, -2, milliseconds(64200), {}, false, {}, {}, -2,
     kFailed + "in boot grace for 1m5s more, left -2 life\n", "", false, milliseconds(64200), 0},
    {"silence past the grace resets again", kAllRules, pingOutcome::kSilent, 0, seconds(0), {seconds(135)}, false, {},
     {}, -1, kFailed + "left -1 liferestarting vm 10.0.0.5(db)", "", true, seconds(120), 2},
    {"a reply ends the grace and the count", kAllRules, pingOutcome::kAnswered, -4, seconds(30),
     {minutes(9), minutes(5), minutes(1)}, true, {}, {}, 3, "", "", false, {}, 0},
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
     "reset limit reached for vm 10.0.0.5(db): 3 resets within 1h, left alone until it answers\n", false, {}, 3},
    {"the limit's line is not repeated", kAllRules, pingOutcome::kSilent, -1, {},
     {minutes(51), minutes(31), minutes(11)}, true, {}, {}, -2, kFailed + "left -2 life", "", false, {}, 3},
    {"a reset that leaves the window lets the next through", kAllRules, pingOutcome::kSilent, -5, {},
     {minutes(60), minutes(30), minutes(10)}, true, {}, {}, -6, kFailed + "left -6 liferestarting vm 10.0.0.5(db)", "",
     true, seconds(120), 3},
    {"a limit of 0 never resets", resetRules{.ResetLimit = 0}, pingOutcome::kSilent, 1, {}, {}, false, {}, {}, 0,
     kFailed + "left 0 life", "reset limit reached for vm 10.0.0.5(db): 0 resets within 1h, left alone until it answers\n",
     false, {}, 0},
    {"without the rules a reset starts no grace and counts nothing", resetRules{}, pingOutcome::kSilent, 0, {}, {},
     false, {}, {}, -1, kFailed + "left -1 liferestarting vm 10.0.0.5(db)", "", true, {}, 0},
};

class JudgeTest : public ::testing::TestWithParam<JudgeCase> {};

TEST_P(JudgeTest, LifeLinesAndRuleState) {
  const JudgeCase& c = GetParam();
  SCOPED_TRACE(c.what);
  Rig rig;
  if (c.resetError) rig.ResetsFail(1, *c.resetError);
  else if (c.reset) rig.ResetsSucceed(1);
  MachineList host = rig.Machines({"db"});
  base::TimePoint now = rig.clock.Now();
  watchdog w{.addr = "10.0.0.5", .vm = &host.vms[0], .life = c.life, .settings = {.BootGrace = c.ownGrace}};
  if (c.graceLeft) w.ruleState.graceEnd = now + *c.graceLeft;
  for (auto ago : c.resetsAgo) w.ruleState.resets.push_back(now - ago);
  w.ruleState.limitWritten = c.limitWritten;

  judgeOne(w, c.outcome, rig.Env(c.rules));

  EXPECT_EQ(w.life, c.lifeAfter);
  EXPECT_EQ(rig.out.out, c.out);
  EXPECT_EQ(rig.out.err, c.err);
  EXPECT_EQ(rig.Resets().size(), c.reset ? 1u : 0u);
  EXPECT_TRUE(rig.api.host.script.empty());
  std::optional<base::Duration> graceAfter;
  if (w.ruleState.graceEnd) graceAfter = *w.ruleState.graceEnd - now;
  EXPECT_EQ(graceAfter, c.graceAfter);
  EXPECT_EQ(w.ruleState.resets.size(), c.countedAfter);
}

INSTANTIATE_TEST_SUITE_P(Cases, JudgeTest, ::testing::ValuesIn(kJudgeCases));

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
  rig.ResetsSucceed(4);
  MachineList host = rig.Machines({"db"});
  // Every run takes 15 s, so each judgement falls 15 s after its tick.
  rig.prober.scripts["10.0.0.5"] = ProbeScript{.runTime = seconds(15)};
  std::vector<watchdog> watches{{"10.0.0.5", &host.vms[0], 3}};
  resetRules rules{.BootGrace = seconds(120), .ResetLimit = 2, .ResetWindow = hours(1)};
  WatchLoop loop(watches, rig.Env(rules));
  for (int i = 0; i < 63; ++i) loop.Step();
  std::vector<double> resetAt = rig.ResetTimes();
  // The third silent cycle resets; the next one is in the grace, the one
  // after resets again; then the limit holds until the first reset is an
  // hour old.
  EXPECT_EQ(resetAt, (std::vector<double>{195, 315, 3795}));
  const std::string limit =
      "reset limit reached for vm 10.0.0.5(db): 2 resets within 1h, left alone until it answers\n";
  EXPECT_EQ(rig.out.err, limit);
  const std::string ping = "in ping tick\nstart ping to 10.0.0.5\nfinished ping to 10.0.0.5\n";
  EXPECT_TRUE(rig.out.out.starts_with(
      ping + "ping vm 10.0.0.5(db) failed, left 2 life" + ping + "ping vm 10.0.0.5(db) failed, left 1 life" + ping +
      "ping vm 10.0.0.5(db) failed, left 0 liferestarting vm 10.0.0.5(db)" + ping +
      "ping vm 10.0.0.5(db) failed, in boot grace for 1m more, left 0 life\n" + ping +
      "ping vm 10.0.0.5(db) failed, left -1 liferestarting vm 10.0.0.5(db)" + ping +
      "ping vm 10.0.0.5(db) failed, in boot grace for 1m more, left -1 life\n" + ping +
      "ping vm 10.0.0.5(db) failed, left -2 life" + ping + "ping vm 10.0.0.5(db) failed, left -3 life"))
      << rig.out.out.substr(0, 1200);
  EXPECT_TRUE(rig.out.out.ends_with(ping + "ping vm 10.0.0.5(db) failed, left -58 liferestarting vm 10.0.0.5(db)"));

  // An answer lifts the limit at once: the next spell of silence resets
  // again at its third cycle.
  rig.prober.scripts["10.0.0.5"].replies = 1;
  loop.Step();
  rig.prober.scripts["10.0.0.5"].replies = 0;
  for (int i = 0; i < 3; ++i) loop.Step();
  ASSERT_EQ(rig.Resets().size(), 4u);
  EXPECT_EQ(rig.ResetTimes()[3], 4035);
  EXPECT_TRUE(rig.api.host.script.empty());
}

}  // namespace
}  // namespace app
