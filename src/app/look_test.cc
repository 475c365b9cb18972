/*
 * Runs watch cycles against a scripted host and checks what the look, the screenshot and the host
 * events add to a reset. A test queues the host's replies in the order the requests should come,
 * calls runCycle with the settings under test, then compares the requests, the output and the
 * event sentences. OneMachine ties the rig, the machine list and the watchdog together; its life,
 * spell marks and queued replies carry over from cycle to cycle. Request lists such as kReset and
 * reply lists such as ResetSucceeds must keep the same order. The last test calls the sentence
 * functions directly, without a cycle.
 */
#include "app/look.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "app/testing/watch_fakes.h"

namespace app {
namespace {

using fake::MachineList;
using vmomi::fake::Answer;
using vmomi::fake::Reply;
using vmomi::fake::Response;
using Ops = std::vector<std::string>;

// The error text expected for a NoPermission fault. The screenshot and event lines add the lacking
// privilege after it; the power check's line does not.
constexpr char kDenied[] = "ServerFaultCode: Permission to perform this operation was denied.";
// Has no line break at its end, so whatever a case expects next follows on the same line. It says
// 0 life because OneMachine starts with 1 and the silent cycle takes it.
const std::string kSilent = "start ping to 10.0.0.5\nfinished ping to 10.0.0.5\nping vm 10.0.0.5(db) failed, left 0 life";
// A reset is its task request plus four requests that wait for the task. kShot differs in its
// first request alone, so the two waits look alike in a list of operations.
const Ops kReset = {"ResetVM_Task", "CreatePropertyCollector", "CreateFilter", "WaitForUpdatesEx",
                    "DestroyPropertyCollector"};
const Ops kShot = {"CreateScreenshot_Task", "CreatePropertyCollector", "CreateFilter", "WaitForUpdatesEx",
                   "DestroyPropertyCollector"};

// The host's answer to the look at vm-1.
Reply State(const std::string& power, const std::string& heartbeat) {
  // Both properties are in the reply whichever check is on, so a case can give the unchecked one a
  // value that would hold the reset and show that it is ignored.
  return Answer(vmomi::fake::ReplyBody(
      "RetrieveProperties",
      "<returnval><obj type=\"VirtualMachine\">vm-1</obj><propSet><name>guestHeartbeatStatus</name><val "
      "xsi:type=\"ManagedEntityStatus\">" + heartbeat + "</val></propSet><propSet><name>runtime.powerState</name>"
      "<val xsi:type=\"VirtualMachinePowerState\">" + power + "</val></propSet></returnval>"));
}
// NoPermission for `privilege`.
Reply Denied(const std::string& privilege) {
  // The fixture names the screenshot privilege; swapping that text makes the same fault serve for
  // the question and the event too.
  return Answer(vmomi::fake::ReplaceFirst(vmomi::fake::ReadFixture("responses/Fault-NoPermission.xml"),
                                          "VirtualMachine.Interact.CreateScreenshot", privilege));
}
// One reply for each request in kReset, in that order. Only the fourth, the wait's reply, decides
// how the task ended.
std::vector<Reply> ResetSucceeds() {
  std::vector<Reply> r;
  for (const char* f : {"ResetVM_Task.xml", "CreatePropertyCollector.xml", "CreateFilter.xml",
                        "WaitForUpdatesEx-success.xml", "DestroyPropertyCollector.xml"})
    r.push_back(Response(f));
  return r;
}
// The replies to kShot. The wait's reply is a fixture of its own, since a finished screenshot must
// also give the file's path.
std::vector<Reply> ShotSucceeds() {
  std::vector<Reply> r;
  for (const char* f : {"CreateScreenshot_Task.xml", "CreatePropertyCollector.xml", "CreateFilter.xml",
                        "WaitForUpdatesEx-screenshot-success.xml", "DestroyPropertyCollector.xml"})
    r.push_back(Response(f));
  return r;
}
// Puts the parts end to end in the order given, which is the order the host will be asked in. It
// serves both reply scripts and lists of expected operations.
template <typename T>
std::vector<T> Join(std::initializer_list<std::vector<T>> parts) {
  std::vector<T> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// One machine db (vm-1) at 10.0.0.5, silent, through the rig's scripted host.
struct OneMachine {
  // The order of these three members matters: host is made from rig, and the watchdog takes the
  // address of a machine in host. Members are initialized in the order they are declared.
  fake::LoopRig rig;
  MachineList host = rig.Machines({"db"});
  // With 1 life left, a single silent cycle brings the machine to 0 and makes its reset due, so
  // one runCycle is enough for a case.
  std::vector<watchdog> watches{{.addr = "10.0.0.5", .vm = &host.vms[0], .life = 1}};

  // The look settings go on top of the environment the rig makes from the reset rules; by default
  // the rules are left at their defaults.
  watchEnv Env(lookSettings look, resetRules rules = {}) {
    watchEnv env = rig.Env(rules);
    env.look = look;
    return env;
  }
  // Appends to what is still queued, so a test can script its cycles in stages.
  void Script(const std::vector<Reply>& replies) {
    for (const auto& r : replies) rig.api.host.script.push_back(r);
  }
  // The msg of each LogUserEvent that reached the host, in order.
  std::vector<std::string> Events() const {
    std::vector<std::string> msgs;
    for (const auto& s : rig.api.host.sent) {
      // The look's question and the requests of screenshots and resets are passed over; only
      // events carry a sentence to compare.
      if (vmomi::fake::OperationOf(s.request) != "LogUserEvent") continue;
      // The 5 is the length of "<msg>". For "<msg>abc</msg>" a is 5 and the end tag is at 8, so 3
      // characters are taken. The text stays as it was sent, with no XML decoding.
      size_t a = s.request.find("<msg>") + 5;
      msgs.push_back(s.request.substr(a, s.request.find("</msg>") - a));
    }
    return msgs;
  }
};

// One setting at a time, so that a case also shows that the other three stay silent when they are
// off.
constexpr lookSettings kPower{.PowerCheck = true};
constexpr lookSettings kHeartbeat{.HeartbeatCheck = true};
constexpr lookSettings kBothChecks{.PowerCheck = true, .HeartbeatCheck = true};
constexpr lookSettings kShotOn{.ScreenshotBeforeReset = true};
constexpr lookSettings kEvents{.HostEvents = true};
constexpr lookSettings kAll{.PowerCheck = true, .HeartbeatCheck = true, .ScreenshotBeforeReset = true, .HostEvents = true};

// One row of the table: the settings, the host's replies, and what a single cycle must send and
// write. The expected out leaves off the tick line, which the loop adds. A row without events
// claims that no LogUserEvent was sent.
struct RoadCase {
  const char* what;
  lookSettings look;
  std::vector<Reply> script;
  Ops ops;
  std::string out, err;
  std::vector<std::string> events = {};
};

TEST(LookRoad, TheRequestsAndLinesOfOneResetDueUnderEachSetting) {
  // Ends without a line break too, so in the rows with a screenshot the screenshot's line
  // continues it directly.
  const std::string restarting = kSilent + "restarting vm 10.0.0.5(db)";
  const std::string shotLine = "screenshot of vm 10.0.0.5(db): [datastore1] db/db-1.png\n";
  const std::string made = "vmkeeper reset this machine: no echo reply from 10.0.0.5 in 3 cycles";
  // The text that the error fixture's task ends with; it shows up both on standard error and in
  // the event's sentence.
  const std::string taskError = "The attempted operation cannot be performed in the current state (Powered off).";
  // The same five requests as a reset that succeeds, with only the wait's reply changed. The
  // expected operations are therefore still kReset.
  std::vector<Reply> resetFails = {Response("ResetVM_Task.xml"), Response("CreatePropertyCollector.xml"),
                                   Response("CreateFilter.xml"), Response("WaitForUpdatesEx-error.xml"),
                                   Response("DestroyPropertyCollector.xml")};
  // Rows where the reset is held script nothing beyond the question and, with events on, the
  // event. Rows where the question or the screenshot fails go on with the full reset, since a
  // failure there must not stop it.
  RoadCase cases[] = {
      {"all off: the reset alone", {}, ResetSucceeds(), kReset, restarting, ""},
      {"powered on: asked, then reset", kBothChecks, Join<Reply>({{State("poweredOn", "red")}, ResetSucceeds()}),
       Join<std::string>({{"RetrieveProperties"}, kReset}), restarting, ""},
      {"powered off: held", kPower, {State("poweredOff", "gray")}, {"RetrieveProperties"}, kSilent,
       "power check: vm 10.0.0.5(db) is poweredOff, not reset while it is not powered on\n"},
      {"suspended: held", kBothChecks, {State("suspended", "gray")}, {"RetrieveProperties"}, kSilent,
       "power check: vm 10.0.0.5(db) is suspended, not reset while it is not powered on\n"},
      {"heartbeat green: held", kHeartbeat, {State("poweredOn", "green")}, {"RetrieveProperties"}, kSilent,
       "heartbeat check: vm 10.0.0.5(db) has a green VMware Tools heartbeat, not reset while it stays green\n"},
      {"heartbeat green, only the power check: reset", kPower,
       Join<Reply>({{State("poweredOn", "green")}, ResetSucceeds()}), Join<std::string>({{"RetrieveProperties"}, kReset}),
       restarting, ""},
      {"heartbeat yellow: reset", kHeartbeat, Join<Reply>({{State("poweredOn", "yellow")}, ResetSucceeds()}),
       Join<std::string>({{"RetrieveProperties"}, kReset}), restarting, ""},
      // gray: no Tools running; powered off is not the heartbeat check's to hold.
      {"heartbeat gray, only the heartbeat check: reset", kHeartbeat,
       Join<Reply>({{State("poweredOff", "gray")}, ResetSucceeds()}),
       Join<std::string>({{"RetrieveProperties"}, kReset}), restarting, ""},
      {"the question fails: reset anyway", kBothChecks, Join<Reply>({{Denied("System.Read")}, ResetSucceeds()}),
       Join<std::string>({{"RetrieveProperties"}, kReset}), restarting,
       "power check of vm 10.0.0.5(db) failed, resetting anyway: " + std::string(kDenied) + "\n"},
      {"the heartbeat question fails: reset anyway", kHeartbeat,
       Join<Reply>({{vmomi::fake::Failure("Post \"https://esxi.localdomain/sdk\": EOF")}, ResetSucceeds()}),
       Join<std::string>({{"RetrieveProperties"}, kReset}), restarting,
       "heartbeat check of vm 10.0.0.5(db) failed, resetting anyway: Post \"https://esxi.localdomain/sdk\": EOF\n"},
      {"screenshot, then the reset", kShotOn, Join<Reply>({ShotSucceeds(), ResetSucceeds()}),
       Join<std::string>({kShot, kReset}), restarting + shotLine, ""},
      {"screenshot refused: reset at once", kShotOn,
       Join<Reply>({{Denied("VirtualMachine.Interact.CreateScreenshot")}, ResetSucceeds()}),
       Join<std::string>({{"CreateScreenshot_Task"}, kReset}), restarting,
       "screenshot of vm 10.0.0.5(db) failed: " + std::string(kDenied) +
           " (the account lacks the privilege VirtualMachine.Interact.CreateScreenshot)\n"},
      {"event after the reset", kEvents, Join<Reply>({ResetSucceeds(), {Response("LogUserEvent.xml")}}),
       Join<std::string>({kReset, {"LogUserEvent"}}), restarting, "", {made}},
      {"event after a failed reset names the screenshot", {.ScreenshotBeforeReset = true, .HostEvents = true},
       Join<Reply>({ShotSucceeds(), resetFails, {Response("LogUserEvent.xml")}}),
       Join<std::string>({kShot, kReset, {"LogUserEvent"}}), restarting + shotLine, "restart vm failed: " + taskError + "\n",
       {"vmkeeper tried to reset this machine: no echo reply from 10.0.0.5 in 3 cycles; the reset failed: " +
        taskError + "; console screenshot before the reset: [datastore1] db/db-1.png"}},
      {"event refused: one line, nothing else", kEvents, Join<Reply>({ResetSucceeds(), {Denied("Global.LogEvent")}}),
       Join<std::string>({kReset, {"LogUserEvent"}}), restarting,
       "host event for vm 10.0.0.5(db) failed: " + std::string(kDenied) +
           " (the account lacks the privilege Global.LogEvent)\n",
       {made}},
      {"event of a reset held back", {.PowerCheck = true, .HostEvents = true},
       {State("poweredOff", "gray"), Response("LogUserEvent.xml")}, {"RetrieveProperties", "LogUserEvent"}, kSilent,
       "power check: vm 10.0.0.5(db) is poweredOff, not reset while it is not powered on\n",
       {"vmkeeper did not reset this machine: no echo reply from 10.0.0.5 in 3 cycles, but it is poweredOff"}},
      {"all four on", kAll,
       Join<Reply>({{State("poweredOn", "red")}, ShotSucceeds(), ResetSucceeds(), {Response("LogUserEvent.xml")}}),
       Join<std::string>({{"RetrieveProperties"}, kShot, kReset, {"LogUserEvent"}}), restarting + shotLine, "",
       {made + "; console screenshot before the reset: [datastore1] db/db-1.png"}},
  };
  for (const RoadCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A new machine for each row: a used one would bring its lower life and its spell marks along
    // and change what the next row sees.
    OneMachine m;
    m.Script(c.script);
    runCycle(m.watches, m.Env(c.look));
    EXPECT_EQ(m.rig.api.host.Operations(), c.ops);
    EXPECT_EQ(m.rig.out.out, "in ping tick\n" + c.out);
    EXPECT_EQ(m.rig.out.err, c.err);
    EXPECT_EQ(m.Events(), c.events);
    // A reply left over means that a request the row counts on was not sent.
    EXPECT_TRUE(m.rig.api.host.script.empty());
  }
}

// Follows one machine through several spells, to show what starts a new one: a reset that was
// made, or an answer to ping.
TEST(LookRoad, APoweredOffMachineIsAskedEachSilentCycleAndResetOnceOnAndStillSilent) {
  OneMachine m;
  // The limit lets two resets through: three held cycles must not use it up.
  watchEnv env = m.Env({.PowerCheck = true, .HostEvents = true}, {.ResetLimit = 2});
  const std::string held = "power check: vm 10.0.0.5(db) is poweredOff, not reset while it is not powered on\n";
  // Four replies for three cycles: the first asks and sends the event, the other two only ask,
  // because the hold has already been told in this spell.
  m.Script({State("poweredOff", "gray"), Response("LogUserEvent.xml"), State("poweredOff", "gray"),
            State("poweredOff", "gray")});
  for (int i = 0; i < 3; ++i) runCycle(m.watches, env);
  EXPECT_EQ(m.rig.out.err, held) << "once per spell";
  EXPECT_EQ(m.Events().size(), 1u) << "the event goes with the line";
  EXPECT_EQ(m.rig.Resets(), Ops{});
  // Powered on and still silent: reset at the first silent cycle.
  m.Script(Join<Reply>({{State("poweredOn", "gray")}, ResetSucceeds(), {Response("LogUserEvent.xml")}}));
  runCycle(m.watches, env);
  EXPECT_EQ(m.rig.Resets(), Ops{"vm-1"});
  // The reset ended the spell: off again, the line comes again.
  m.Script({State("poweredOff", "gray"), Response("LogUserEvent.xml")});
  // Emptied so that the comparison below sees only what the new spell writes, not the line of the
  // first one.
  m.rig.out.err.clear();
  runCycle(m.watches, env);
  EXPECT_EQ(m.rig.out.err, held);
  // So does an answer.
  m.rig.prober.scripts["10.0.0.5"] = {.replies = 1};
  runCycle(m.watches, env);
  // Silent again after the one cycle with a reply.
  m.rig.prober.scripts["10.0.0.5"] = {};
  // The answer restored the life to 3, so the next reset would be due only after three silent
  // cycles. Setting it to 1 makes it due in the next one.
  m.watches[0].life = 1;
  m.Script({State("poweredOff", "gray"), Response("LogUserEvent.xml")});
  m.rig.out.err.clear();
  runCycle(m.watches, env);
  EXPECT_EQ(m.rig.out.err, held);
  EXPECT_TRUE(m.rig.api.host.script.empty());
}

// The same spell rule for the heartbeat check: two green cycles give one line, and red lets the
// reset through.
TEST(LookRoad, AGreenHeartbeatHoldsOncePerSpellUntilItTurnsRed) {
  OneMachine m;
  watchEnv env = m.Env(kHeartbeat);
  m.Script({State("poweredOn", "green"), State("poweredOn", "green")});
  runCycle(m.watches, env);
  runCycle(m.watches, env);
  EXPECT_EQ(m.rig.out.err,
            "heartbeat check: vm 10.0.0.5(db) has a green VMware Tools heartbeat, not reset while it stays green\n");
  // No new answer from ping is needed; the host is asked again in the third cycle and the changed
  // heartbeat alone decides.
  m.Script(Join<Reply>({{State("poweredOn", "red")}, ResetSucceeds()}));
  runCycle(m.watches, env);
  EXPECT_EQ(m.rig.Resets(), Ops{"vm-1"});
}

// The limit covers the screenshot as a whole, not each of its requests.
TEST(LookRoad, TheScreenshotNeverDelaysTheResetByMoreThanItsLimit) {
  struct Case {
    const char* what;
    // The second case gives the task request 10 seconds, then leaves the wait unanswered. A limit
    // that began anew at the wait would let the reset out after 40 seconds; one shared limit
    // leaves the wait 20.
    std::vector<Reply> shot;
  } cases[] = {
      {"the request is never answered", {vmomi::fake::Silence()}},
      {"its task never ends",
       {Response("CreateScreenshot_Task.xml", std::chrono::seconds(10)), Response("CreatePropertyCollector.xml"),
        Response("CreateFilter.xml"), vmomi::fake::Silence(), Response("DestroyPropertyCollector.xml")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OneMachine m;
    m.Script(Join<Reply>({c.shot, ResetSucceeds()}));
    runCycle(m.watches, m.Env(kShotOn));
    // An ASSERT, because the first reset time is read below and must exist.
    ASSERT_EQ(m.rig.Resets(), Ops{"vm-1"});
    // Only the screenshot setting is on, so the first request sent is CreateScreenshot_Task. Its
    // time is where the limit starts to count.
    double asked = m.rig.clock.Elapsed(m.rig.api.host.sent[0].at);
    // 30.0 is kScreenshotTimeLimit in seconds, measured on the rig's clock.
    EXPECT_LE(m.rig.ResetTimes()[0] - asked, 30.0);
    EXPECT_EQ(m.rig.out.err, "screenshot of vm 10.0.0.5(db) failed: " + std::string(vmomi::fake::kDeadlineText) + "\n");
  }
}

// An unanswered question counts as a failed one: it holds nothing, and the reset follows after its
// line.
TEST(LookRoad, TheQuestionIsBoundedAndItsDeadlineLetsTheResetGoOn) {
  OneMachine m;
  m.Script(Join<Reply>({{vmomi::fake::Silence()}, ResetSucceeds()}));
  runCycle(m.watches, m.Env(kPower));
  EXPECT_EQ(m.rig.Resets(), Ops{"vm-1"});
  // Checks the deadline the request carried, so the bound is exact and not just seen from the time
  // that passed.
  EXPECT_EQ(m.rig.api.host.sent[0].deadline, m.rig.api.host.sent[0].at + vmomi::kResetTimeLimit);
  EXPECT_EQ(m.rig.out.err,
            "power check of vm 10.0.0.5(db) failed, resetting anyway: " + std::string(vmomi::fake::kDeadlineText) + "\n");
}

// The reset limit is judged before the look, so a reset it holds costs no question and no
// screenshot even with every setting on.
TEST(LookRoad, AResetHeldByTheLimitIsToldToTheHostOncePerSpellAndNotAsked) {
  OneMachine m;
  // A limit of 0 lets no reset through, so the first one due is already held.
  watchEnv env = m.Env(kAll, {.ResetLimit = 0});
  // One reply for two cycles: the second stays in the same spell and sends nothing.
  m.Script({Response("LogUserEvent.xml")});
  runCycle(m.watches, env);
  runCycle(m.watches, env);
  EXPECT_EQ(m.rig.api.host.Operations(), Ops{"LogUserEvent"});
  EXPECT_EQ(m.Events(), (std::vector<std::string>{
                            "vmkeeper did not reset this machine: no echo reply from 10.0.0.5 in 3 cycles, but its "
                            "reset limit is reached"}));
}

// The count in the sentences is the full life of 3 minus the life left: 3 - 0 = 3 and 3 - (-1) =
// 4.
TEST(LookSentences, CountTheSilentCyclesWhateverTheLife) {
  MachineList host({"db"});
  struct Case {
    // The lowest int64_t gives 3 + 9223372036854775808 = 9223372036854775811, which is more than
    // an int64_t holds. The subtraction must not be done in that type, and the expected count is
    // kept as text.
    int64_t life;
    const char* cycles;
  } cases[] = {{0, "3"}, {-1, "4"}, {std::numeric_limits<int64_t>::min(), "9223372036854775811"}};
  for (const Case& c : cases) {
    watchdog w{.addr = "10.0.0.5", .vm = &host.vms[0], .life = c.life};
    // An empty status is a success and an empty path means no screenshot, so the sentence ends
    // after the cycles.
    EXPECT_EQ(resetSentence(w, {}, ""),
              std::string("vmkeeper reset this machine: no echo reply from 10.0.0.5 in ") + c.cycles + " cycles");
    EXPECT_EQ(heldSentence(w, "it is poweredOff"),
              std::string("vmkeeper did not reset this machine: no echo reply from 10.0.0.5 in ") + c.cycles +
                  " cycles, but it is poweredOff");
  }
}

}  // namespace
}  // namespace app
