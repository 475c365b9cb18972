/*
 * Checks the watch loop and the machine reset against a scripted prober, a scripted host and a
 * clock that jumps instead of waiting. The step cases pass one watchdog through a single runCycle;
 * the loop tests call WatchLoop::Step repeatedly on the same list, so that life, output and time
 * carry over from cycle to cycle; the reset tests call reset directly and look at the requests it
 * sent. Replies of the host are queued before the code under test runs. A watchdog points into the
 * vms of its machine list, so that list has to outlive the watches.
 */
#include "app/watch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "app/testing/watch_fakes.h"
#include "vmomi/testing/logged_in_client.h"

namespace app {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using fake::MachineList;
using fake::ProbeScript;
using vmomi::fake::Response;
using Ops = std::vector<std::string>;

using Rig = fake::LoopRig;

// With n at 0 the run still succeeds but hears nothing, which is what costs a life; an error from
// the prober is a different outcome.
ProbeScript Replies(int n) { return ProbeScript{.replies = n}; }
// Create fails before a probe is recorded, so neither a start line nor an entry in `probes` is
// expected.
ProbeScript CreateFails(std::string text) { return ProbeScript{.createError = std::move(text)}; }
// The probe exists and its start line is out by the time Run fails, so only the finished line is
// missing.
ProbeScript RunFails(std::string text) { return ProbeScript{.runError = std::move(text)}; }

// One watchdog taken through one cycle: its life and the scripted probe before, its life, the
// output and the reset after.
struct StepCase {
  const char* what;
  int64_t life;
  ProbeScript probe;
  // An empty string is still a failure, one without a message; only an unset value lets the reset
  // succeed.
  std::optional<std::string> resetError;  // for the reset, if one runs
  int64_t lifeAfter;
  // `out` leaves off the tick line, which the test puts in front itself.
  std::string out, err;
  bool reset;
};

// Names the case in the test list.
void PrintTo(const StepCase& c, std::ostream* os) { *os << c.what; }

// The step case starts from kMin + 1, the lowest life that can still lose one without signed
// overflow.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
// Both lines appear for a run that ended without error, whether or not a reply came.
const std::string kPinged = "start ping to 10.0.0.5\nfinished ping to 10.0.0.5\n";

// A silent cycle takes one life first and then resets if the result is 0 or less: from 1 it goes
// to 0 and resets, from 2 to 1 and does not. The life text has no line break, hence
// "liferestarting" in the expected output. Probe errors leave life alone even at 1 or -3, where
// silence would have caused a reset.
const StepCase kStepCases[] = {
    {"all replies restore full life", 3, Replies(4), {}, 3, kPinged, "", false},
    {"one reply is enough", 1, Replies(1), {}, 3, kPinged, "", false},
    {"a reply after resets restores life", -5, Replies(2), {}, 3, kPinged, "", false},
    {"silence costs one life", 3, Replies(0), {}, 2,
     kPinged + "ping vm 10.0.0.5(db) failed, left 2 life", "", false},
    {"silence at 2", 2, Replies(0), {}, 1, kPinged + "ping vm 10.0.0.5(db) failed, left 1 life", "", false},
    {"silence reaching 0 resets", 1, Replies(0), {}, 0,
     kPinged + "ping vm 10.0.0.5(db) failed, left 0 liferestarting vm 10.0.0.5(db)", "", true},
    {"silence below 0 resets again", 0, Replies(0), {}, -1,
     kPinged + "ping vm 10.0.0.5(db) failed, left -1 liferestarting vm 10.0.0.5(db)", "", true},
    {"life has no lower bound", kMin + 1, Replies(0), {}, kMin,
     kPinged + "ping vm 10.0.0.5(db) failed, left -9223372036854775808 liferestarting vm 10.0.0.5(db)", "",
     true},
    {"a failed reset leaves life as it is", 1, Replies(0),
     "The operation is not allowed in the current state.", 0,
     kPinged + "ping vm 10.0.0.5(db) failed, left 0 liferestarting vm 10.0.0.5(db)",
     "restart vm failed: The operation is not allowed in the current state.\n", true},
    {"a reset failing with an empty message", 1, Replies(0), "", 0,
     kPinged + "ping vm 10.0.0.5(db) failed, left 0 liferestarting vm 10.0.0.5(db)",
     "restart vm failed: \n", true},
    {"a resolution failure writes only its line", 1, CreateFails("lookup nohost: no such host"), {}, 1, "",
     "ping to target failed: lookup nohost: no such host\n", false},
    {"an empty address", 2, CreateFails("addr cannot be empty"), {}, 2, "",
     "ping to target failed: addr cannot be empty\n", false},
    {"a refused socket after the start line", 1, RunFails("socket: permission denied"), {}, 1,
     "start ping to 10.0.0.5\n", "ping to target failed: socket: permission denied\n", false},
    {"a failed run never counts as silence", -3, RunFails("sendto: network is unreachable"), {}, -3,
     "start ping to 10.0.0.5\n", "ping to target failed: sendto: network is unreachable\n", false},
};

class StepTest : public ::testing::TestWithParam<StepCase> {};

// Calls runCycle directly, so no tick is waited for and the clock plays no part in the
// expectations.
TEST_P(StepTest, LifeAndLines) {
  const StepCase& c = GetParam();
  SCOPED_TRACE(c.what);
  Rig rig;
  // The outcome of the reset has to be queued before the cycle. Cases that expect none queue
  // nothing.
  if (c.resetError) rig.ResetsFail(1, *c.resetError);
  else if (c.reset) rig.ResetsSucceed(1);
  // The key must equal the watchdog's addr, since an address without a script gets a silent run.
  rig.prober.scripts["10.0.0.5"] = c.probe;
  MachineList host = rig.Machines({"db"});
  std::vector<watchdog> watches{{.addr = "10.0.0.5", .vm = &host.vms[0], .life = c.life}};
  runCycle(watches, rig.Env());
  EXPECT_EQ(watches[0].life, c.lifeAfter);
  EXPECT_EQ(rig.out.out, "in ping tick\n" + c.out);
  EXPECT_EQ(rig.out.err, c.err);
  // Resets are listed by the machine's reference, "vm-1", not by its name "db".
  EXPECT_EQ(rig.Resets(), c.reset ? std::vector<std::string>{"vm-1"} : std::vector<std::string>{});
  // Replies left over would mean that an expected reset stopped short or never ran.
  EXPECT_TRUE(rig.api.host.script.empty());
  // Every probe is set to 4 requests within 15 s before it runs, and runs once.
  for (const auto& p : rig.prober.probes) {
    EXPECT_EQ(p->addr, "10.0.0.5");
    EXPECT_EQ(p->count, 4);
    EXPECT_EQ(p->timeout, milliseconds(15000));
    EXPECT_EQ(p->runs, 1);
  }
  // A failed Create leaves no record, which also means the loop above checks nothing in those
  // cases.
  EXPECT_EQ(rig.prober.probes.size(), c.probe.createError ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, StepTest, ::testing::ValuesIn(kStepCases));

// Step returns the tick it served, and with nothing to ping the clock stands at that same tick
// afterwards.
TEST(WatchLoopTest, EmptyListWritesOnlyTheTickLineEverySixtySeconds) {
  Rig rig;
  std::vector<watchdog> watches;
  WatchLoop loop(watches, rig.Env());
  std::vector<double> ticks;
  for (int i = 0; i < 4; ++i) ticks.push_back(rig.clock.Elapsed(loop.Step()));
  EXPECT_EQ(ticks, (std::vector<double>{60, 120, 180, 240}));
  EXPECT_EQ(rig.clock.Elapsed(rig.clock.Now()), 240);
  EXPECT_EQ(rig.out.messages, std::vector<std::string>(4, "out:in ping tick\n"));
  EXPECT_EQ(rig.out.err, "");
}

// A transport that only notes, among the loop's output, when its idle
// connections were to be closed.
class IdleCloseRecorder final : public soap::Caller {
 public:
  explicit IdleCloseRecorder(Rig& rig) : rig_(rig) {}
  // The test that uses this transport has no machines, so a request would be a mistake; it gets an
  // error rather than a made-up reply.
  base::Status Call(std::string_view, soap::ReplyHandler&, std::optional<base::Deadline>) override {
    return base::Fail("no request expected");
  }
  // Writes into the same message list as the recorded output, so that the order of closing and
  // tick line can be compared.
  void CloseIdleConnections() override {
    rig_.out.messages.push_back("close idle at " + std::to_string(rig_.clock.Elapsed(rig_.clock.Now())));
  }

 private:
  Rig& rig_;
};

TEST(WatchLoopTest, IdleConnectionsAreClosedAtEachTickBeforeTheCycle) {
  Rig rig;
  IdleCloseRecorder transport(rig);
  watchEnv env = rig.Env();
  env.transport = &transport;
  std::vector<watchdog> watches;
  WatchLoop loop(watches, env);
  loop.Step();
  loop.Step();
  EXPECT_EQ(rig.out.messages, (std::vector<std::string>{"close idle at 60.000000", "out:in ping tick\n",
                                                         "close idle at 120.000000", "out:in ping tick\n"}));
}

// Life runs 3, 2, 1, 0, -1, -2 over five silent cycles, and the last three of them end at 0 or
// below, so each makes a reset. One reply then brings life straight back to 3, and the next
// silence costs one life again without a reset.
TEST(WatchLoopTest, HungMachineIsResetFromItsThirdSilentCycleUntilItAnswers) {
  Rig rig;
  rig.ResetsSucceed(3);
  MachineList host = rig.Machines({"db"});
  std::vector<watchdog> watches{{"10.0.0.5", &host.vms[0], 3}};
  WatchLoop loop(watches, rig.Env());
  std::vector<int64_t> lives;
  std::vector<size_t> resetsSoFar;
  for (int i = 0; i < 5; ++i) {
    loop.Step();
    lives.push_back(watches[0].life);
    resetsSoFar.push_back(rig.Resets().size());
  }
  // The prober looks the script up at each Create, so a change between two steps takes effect in
  // the next cycle.
  rig.prober.scripts["10.0.0.5"] = Replies(1);
  loop.Step();
  lives.push_back(watches[0].life);
  rig.prober.scripts["10.0.0.5"] = Replies(0);
  loop.Step();
  lives.push_back(watches[0].life);

  EXPECT_EQ(lives, (std::vector<int64_t>{2, 1, 0, -1, -2, 3, 2}));
  EXPECT_EQ(resetsSoFar, (std::vector<size_t>{0, 0, 1, 2, 3}));
  EXPECT_EQ(rig.Resets(), (std::vector<std::string>{"vm-1", "vm-1", "vm-1"}));
  EXPECT_TRUE(rig.api.host.script.empty());
  const std::string ping = "in ping tick\nstart ping to 10.0.0.5\nfinished ping to 10.0.0.5\n";
  EXPECT_EQ(rig.out.out, ping + "ping vm 10.0.0.5(db) failed, left 2 life" +
                             ping + "ping vm 10.0.0.5(db) failed, left 1 life" +
                             ping + "ping vm 10.0.0.5(db) failed, left 0 liferestarting vm 10.0.0.5(db)" +
                             ping + "ping vm 10.0.0.5(db) failed, left -1 liferestarting vm 10.0.0.5(db)" +
                             ping + "ping vm 10.0.0.5(db) failed, left -2 liferestarting vm 10.0.0.5(db)" +
                             ping +  // the answer: back to 3, nothing more
                             ping + "ping vm 10.0.0.5(db) failed, left 2 life");
  EXPECT_EQ(rig.out.err, "");
  EXPECT_EQ(rig.prober.probes.size(), 7u);  // a new probe every cycle
}

TEST(WatchLoopTest, TextsWithoutLineBreakAreContinuedByTheNextWrite) {
  Rig rig;
  // Machine a starts at life 1 and reaches 0 and -1 in the two cycles, which makes two resets; b
  // answers and c only falls to 1.
  rig.ResetsFail(2, "context deadline exceeded");
  MachineList host = rig.Machines({"a", "b", "c"});
  rig.prober.scripts["10.0.0.2"] = Replies(3);
  std::vector<watchdog> watches{
      {"10.0.0.1", &host.vms[0], 1}, {"10.0.0.2", &host.vms[1], 3}, {"10.0.0.3", &host.vms[2], 3}};
  WatchLoop loop(watches, rig.Env());
  loop.Step();
  loop.Step();
  EXPECT_EQ(rig.out.out,
            "in ping tick\n"
            "start ping to 10.0.0.1\nfinished ping to 10.0.0.1\n"
            "ping vm 10.0.0.1(a) failed, left 0 liferestarting vm 10.0.0.1(a)start ping to 10.0.0.2\n"
            "finished ping to 10.0.0.2\n"
            "start ping to 10.0.0.3\nfinished ping to 10.0.0.3\n"
            "ping vm 10.0.0.3(c) failed, left 2 lifein ping tick\n"
            "start ping to 10.0.0.1\nfinished ping to 10.0.0.1\n"
            "ping vm 10.0.0.1(a) failed, left -1 liferestarting vm 10.0.0.1(a)start ping to 10.0.0.2\n"
            "finished ping to 10.0.0.2\n"
            "start ping to 10.0.0.3\nfinished ping to 10.0.0.3\n"
            "ping vm 10.0.0.3(c) failed, left 1 life");
  EXPECT_EQ(rig.out.err,
            "restart vm failed: context deadline exceeded\n"
            "restart vm failed: context deadline exceeded\n");
  // Each message is one write; the failure line comes between the unterminated
  // text and the line that continues it.
  const std::vector<std::string> first(rig.out.messages.begin(), rig.out.messages.begin() + 11);
  // Comparing single messages shows the place of the error line, which the separate `out` and
  // `err` texts cannot.
  EXPECT_EQ(first, (std::vector<std::string>{
                       "out:in ping tick\n",
                       "out:start ping to 10.0.0.1\n",
                       "out:finished ping to 10.0.0.1\n",
                       "out:ping vm 10.0.0.1(a) failed, left 0 life",
                       "out:restarting vm 10.0.0.1(a)",
                       "err:restart vm failed: context deadline exceeded\n",
                       "out:start ping to 10.0.0.2\n",
                       "out:finished ping to 10.0.0.2\n",
                       "out:start ping to 10.0.0.3\n",
                       "out:finished ping to 10.0.0.3\n",
                       "out:ping vm 10.0.0.3(c) failed, left 2 life",
                   }));
  // Eleven messages in each of the two cycles.
  EXPECT_EQ(rig.out.messages.size(), 22u);
}

TEST(WatchLoopTest, FailuresRepeatEveryCycleAndNeverChangeLifeOrReset) {
  Rig rig;
  MachineList host = rig.Machines({"gone", "noping"});
  rig.prober.scripts["nohost.invalid"] = CreateFails("lookup nohost.invalid: no such host");
  rig.prober.scripts["10.0.0.9"] = RunFails("socket: permission denied");
  // The second machine has one life left, so a single error counted as silence would already reset
  // it.
  std::vector<watchdog> watches{{"nohost.invalid", &host.vms[0], 3}, {"10.0.0.9", &host.vms[1], 1}};
  WatchLoop loop(watches, rig.Env());
  for (int i = 0; i < 4; ++i) loop.Step();
  EXPECT_EQ(watches[0].life, 3);
  EXPECT_EQ(watches[1].life, 1);
  // Nothing at all was sent to the host, not merely no reset.
  EXPECT_TRUE(rig.api.host.sent.empty());
  std::string out, err;
  for (int i = 0; i < 4; ++i) {
    // The unresolved host adds nothing to standard output, so each cycle has only the other
    // machine's start line.
    out += "in ping tick\nstart ping to 10.0.0.9\n";
    err += "ping to target failed: lookup nohost.invalid: no such host\n"
           "ping to target failed: socket: permission denied\n";
  }
  EXPECT_EQ(rig.out.out, out);
  EXPECT_EQ(rig.out.err, err);
}

// The tick due at 120 falls inside the first cycle, which runs from 60 to 130. It is kept and
// served at 130, yet Step still returns 120. The next tick is then 180, on the 60-second grid, and
// not 190, which counting from the late start would give.
TEST(WatchLoopTest, CycleFromSixtyToOneThirtyIsFollowedAtOnceThenOnTheGrid) {
  Rig rig;
  MachineList host = rig.Machines({"a", "b"});
  // The first cycle's first run takes 70 s.
  rig.prober.scripts["10.0.0.1"] = ProbeScript{.replies = 1, .runTime = seconds(70)};
  rig.prober.scripts["10.0.0.2"] = ProbeScript{.replies = 1, .runTime = seconds(0)};
  std::vector<watchdog> watches{{"10.0.0.1", &host.vms[0], 3}, {"10.0.0.2", &host.vms[1], 3}};
  WatchLoop loop(watches, rig.Env());
  std::vector<double> ticks;
  auto step = [&] { ticks.push_back(rig.clock.Elapsed(loop.Step())); };
  step();  // 60 to 130
  rig.prober.scripts["10.0.0.1"].runTime = seconds(3);
  step();  // starts at once at 130, on the held 120-s tick
  step();  // 180
  EXPECT_EQ(ticks, (std::vector<double>{60, 120, 180}));
  // The loop slept only before the first and the third cycle; the second ran
  // from 130 to 133.
  ASSERT_EQ(rig.clock.sleeps.size(), 2u);
  EXPECT_EQ(rig.clock.Elapsed(rig.clock.sleeps[0]), 60);
  EXPECT_EQ(rig.clock.Elapsed(rig.clock.sleeps[1]), 180);
  // The third cycle starts at 180 and its runs take 3 s and 0 s, one after the other.
  EXPECT_EQ(rig.clock.Elapsed(rig.clock.Now()), 183);
}

// The reply to ResetVM_Task takes 7 s and the wait of 60 s counts from its arrival, so the
// deadline is 67 and not 60.
TEST(ResetTest, WaitsForTheTaskUntilSixtySecondsAfterResetReturned) {
  Rig rig;
  MachineList host = rig.Machines({"db"});
  rig.api.host.script = {Response("ResetVM_Task.xml", seconds(7)), Response("CreatePropertyCollector.xml"),
                         Response("CreateFilter.xml"), Response("WaitForUpdatesEx-success.xml"),
                         Response("DestroyPropertyCollector.xml")};
  EXPECT_TRUE(reset(host.vms[0], rig.clock).has_value());
  const auto& sent = rig.api.host.sent;
  ASSERT_EQ(rig.api.host.Operations(), (Ops{"ResetVM_Task", "CreatePropertyCollector", "CreateFilter",
                                            "WaitForUpdatesEx", "DestroyPropertyCollector"}));
  EXPECT_EQ(rig.Resets(), (std::vector<std::string>{"vm-1"}));
  // Covers the three requests between the reset and the final DestroyPropertyCollector, whose own
  // deadline is not checked here.
  for (size_t i = 1; i < 4; ++i) {
    ASSERT_TRUE(sent[i].deadline) << i;
    EXPECT_EQ(rig.clock.Elapsed(*sent[i].deadline), 67) << i;
  }
}

// A reset that must fail: the host's replies in order, the exact error text, and the operations
// expected to be sent.
struct ResetFailure {
  const char* what;
  std::vector<vmomi::fake::Reply> replies;
  std::string text;
  Ops ops;
};

// Names the case in the test list.
void PrintTo(const ResetFailure& c, std::ostream* os) { *os << c.what; }

class ResetFailureTest : public ::testing::TestWithParam<ResetFailure> {};

// The operations are compared too, so a wait after a failed start or a skipped cleanup would show.
TEST_P(ResetFailureTest, ReturnsTheErrorUnchanged) {
  const ResetFailure& c = GetParam();
  SCOPED_TRACE(c.what);
  Rig rig;
  MachineList host = rig.Machines({"db"});
  rig.api.host.script.assign(c.replies.begin(), c.replies.end());
  auto status = reset(host.vms[0], rig.clock);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().text, c.text);
  EXPECT_EQ(rig.api.host.Operations(), c.ops);
}

// DestroyPropertyCollector belongs to the list even when the task fails or the wait runs out: the
// collector is removed on those paths as well.
const Ops kWholeReset = {"ResetVM_Task", "CreatePropertyCollector", "CreateFilter", "WaitForUpdatesEx",
                         "DestroyPropertyCollector"};
// Has to stay above kResetFailures, whose initializer reads it; constants in one source file are
// initialized in the order they are defined.
const std::string kTaskFailure = vmomi::fake::ReadFixture("responses/WaitForUpdatesEx-error.xml");

// The replies of a reset whose task was started, with `update` for WaitForUpdatesEx.
std::vector<vmomi::fake::Reply> StartedThen(vmomi::fake::Reply update) {
  // The replies stand in the order of the operations in kWholeReset.
  return {Response("ResetVM_Task.xml"), Response("CreatePropertyCollector.xml"), Response("CreateFilter.xml"),
          std::move(update), Response("DestroyPropertyCollector.xml")};
}

// The case with the empty message shows that failure is told by the status and not by its text,
// which may be empty.
const ResetFailure kResetFailures[] = {
    {"the start fails: no wait",
     {vmomi::fake::Answer(vmomi::fake::FaultBody("NoPermission", "Permission to perform this operation was denied."))},
     "ServerFaultCode: Permission to perform this operation was denied.",
     {"ResetVM_Task"}},
    {"the task fails", StartedThen(vmomi::fake::Answer(kTaskFailure)),
     "The attempted operation cannot be performed in the current state (Powered off).", kWholeReset},
    {"the task fails with an empty message",
     StartedThen(vmomi::fake::Answer(vmomi::fake::ReplaceFirst(
         kTaskFailure, "The attempted operation cannot be performed in the current state (Powered off).", ""))),
     "", kWholeReset},
    {"the deadline passes", StartedThen(vmomi::fake::Silence()), vmomi::fake::kDeadlineText, kWholeReset},
};

INSTANTIATE_TEST_SUITE_P(Cases, ResetFailureTest, ::testing::ValuesIn(kResetFailures));

}  // namespace
}  // namespace app
