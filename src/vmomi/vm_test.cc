/*
 * Checks a machine handle's requests against a scripted host: a test queues replies in
 * `host.script`, calls a method, then reads the request texts and deadlines back from `host.sent`.
 * Time comes from the host's fake clock, so deadlines can be compared exactly. The Machine fixture
 * brings a client that is already logged in, so `sent` starts with the tested call's own request.
 * Expected texts come from fixture files, changed in place where a case needs another id or
 * manager.
 */
#include "vmomi/vm.h"

#include <gtest/gtest.h>

#include <functional>

#include "vmomi/connector.h"
#include "vmomi/testing/logged_in_client.h"

namespace vmomi {
namespace {

using fake::Response;
using Ops = std::vector<std::string>;

TEST(MakeVirtualMachine, RefersToTheRecordAndItsReference) {
  MoVirtualMachine mvm;
  mvm.self = {"VirtualMachine", "42"};
  // The two names differ so that Name can pass only by reading summaryConfigName.
  mvm.name = "inventory name";
  mvm.summaryConfigName = "display name";
  base::fake::FakeClock clock;
  // Making a handle only stores the client's pointer and sends nothing, so a client built on
  // nullptr is enough.
  VimClient unused(nullptr, "", "", "", clock);
  VimClient* client = &unused;
  VirtualMachine vm = makeVirtualMachine(client, mvm);
  EXPECT_EQ(vm.c, client);
  // Compares addresses: the handle must refer to the caller's record, not to a copy of it.
  EXPECT_EQ(vm.mvm, &mvm);
  EXPECT_EQ(vm.ovm.inventoryPath, "");
  EXPECT_EQ(vm.ovm.client, client);
  EXPECT_EQ(vm.ovm.reference, mvm.self);
  EXPECT_EQ(vm.Name(), "display name");
}

// A logged-in client with one machine. `vm` points at `mvm` in the same object, so a Machine must
// not be copied or moved: the new object's `vm` would still refer to the old record.
struct Machine : fake::LoggedInClient {
  MoVirtualMachine mvm;
  VirtualMachine vm;

  Machine() {
    // The request fixtures are written for machine 1; another id would break the comparisons of
    // whole request texts.
    mvm.self = {"VirtualMachine", "1"};
    vm = makeVirtualMachine(client.get(), mvm);
  }
};

TEST(Reset, SendsOneResetVmTaskAndReturnsTheTask) {
  Machine m;
  m.host.script = {Response("ResetVM_Task.xml")};
  // Read before the call, because Reset counts its limit from the moment it is entered.
  base::TimePoint start = m.host.clock.Now();
  auto task = m.vm.Reset();
  ASSERT_TRUE(task) << task.error().text;
  EXPECT_EQ(task->client, m.client.get());
  EXPECT_EQ(task->task, (ManagedObjectReference{"Task", "haTask-1-vim.VirtualMachine.reset-123"}));
  ASSERT_EQ(m.host.sent.size(), 1u);
  EXPECT_EQ(m.host.sent[0].request, fake::Request("ResetVM_Task.xml"));
  EXPECT_EQ(m.host.sent[0].deadline, start + kResetTimeLimit);
}

// In both cases a single ResetVM_Task goes out: neither a fault about the machine's state nor
// silence makes the client send the reset again, which could reset the machine twice.
TEST(Reset, FailureIsReturnedUnchanged) {
  struct Case {
    const char* name;
    fake::Reply reply;
    std::string text;
  } cases[] = {
      {"fault", fake::Answer(fake::FaultBody("InvalidPowerState", "The attempted operation cannot be performed.")),
       "ServerFaultCode: The attempted operation cannot be performed."},
      {"silent host", fake::Silence(), fake::kDeadlineText},
  };
  for (const Case& c : cases) {
    // A fresh Machine for each case, so that the operations and the clock of one case do not leak
    // into the next.
    Machine m;
    base::TimePoint start = m.host.clock.Now();
    m.host.script = {c.reply};
    auto task = m.vm.Reset();
    ASSERT_FALSE(task) << c.name;
    EXPECT_EQ(task.error().text, c.text) << c.name;
    EXPECT_EQ(m.host.Operations(), (Ops{"ResetVM_Task"})) << c.name;
    // The bound is inclusive, since a silent host may use up the full 60 seconds.
    EXPECT_LE(m.host.clock.Now(), start + kResetTimeLimit) << c.name;
  }
}

TEST(Reset, ExpiredSessionLogsInOnceAndResetsOnce) {
  Machine m;
  // The replies are used in order: the fault answers the first ResetVM_Task, the second reply
  // answers the Login, and the third answers the repeated request.
  m.host.script = {Response("Fault-NotAuthenticated.xml"), Response("Login.xml"), Response("ResetVM_Task.xml")};
  auto task = m.vm.Reset();
  ASSERT_TRUE(task) << task.error().text;
  EXPECT_EQ(m.host.Operations(), (Ops{"ResetVM_Task", "Login", "ResetVM_Task"}));
  EXPECT_EQ(m.host.sent[2].request, fake::Request("ResetVM_Task.xml"));
  // The whole exchange, new Login included, is bounded by the reset's limit.
  EXPECT_EQ(m.host.sent[1].deadline, m.host.sent[0].deadline);
  EXPECT_EQ(m.host.sent[2].deadline, m.host.sent[0].deadline);
}

// A RetrieveProperties reply with one ObjectContent of machine `id` holding `content`.
std::string OneObject(const std::string& id, const std::string& content) {
  // Both strings are joined in as they stand, so `content` may hold propSet or missingSet markup,
  // and any text in it must already be escaped as XML.
  return fake::ReplyBody("RetrieveProperties",
                         "<returnval><obj type=\"VirtualMachine\">" + id + "</obj>" + content + "</returnval>");
}
std::string Prop(const std::string& name, const std::string& type, const std::string& value) {
  return "<propSet><name>" + name + "</name><val xsi:type=\"" + type + "\">" + value + "</val></propSet>";
}

// The properties must be told apart by name, as the replies give them in either order. In the case
// with controls, a line feed after poweredOn comes out as a backslash and an n, and the bytes C2
// 9B, which are U+009B in UTF-8, as a backslash and u009b. A heartbeat that was not sent is an
// empty string, not an error.
TEST(QueryState, AsksForTheTwoPropertiesOfTheOneMachineInWhateverOrderTheHostAnswers) {
  struct Case {
    const char* name;
    fake::Reply reply;
    std::string power, heartbeat;
  } cases[] = {
      {"on, heartbeat first", Response("RetrieveProperties-one-vm.xml"), "poweredOn", "red"},
      {"off", Response("RetrieveProperties-one-vm-off.xml"), "poweredOff", "gray"},
      {"power first",
       fake::Answer(OneObject("1", Prop("runtime.powerState", "VirtualMachinePowerState", "suspended") +
                                       Prop("guestHeartbeatStatus", "ManagedEntityStatus", "green"))),
       "suspended", "green"},
      // Tools never reported: no heartbeat, which holds nothing.
      {"controls escaped",
       fake::Answer(OneObject("1", Prop("runtime.powerState", "VirtualMachinePowerState", "poweredOn&#10;x") +
                                       Prop("guestHeartbeatStatus", "ManagedEntityStatus", "\xc2\x9b" "2J"))),
       "poweredOn\\nx", "\\u009b2J"},
      {"no heartbeat", fake::Answer(OneObject("1", Prop("runtime.powerState", "VirtualMachinePowerState", "poweredOn"))),
       "poweredOn", ""},
  };
  for (const Case& c : cases) {
    Machine m;
    m.host.chunk = 5;
    m.host.script = {c.reply};
    // 17 seconds differs from the reset's 60, so the check of the deadline below shows that the
    // caller's own bound reaches the request.
    base::Deadline deadline = m.host.clock.Now() + std::chrono::seconds(17);
    auto state = m.vm.QueryState(deadline);
    ASSERT_TRUE(state) << c.name << ": " << state.error().text;
    EXPECT_EQ(state->powerState, c.power) << c.name;
    EXPECT_EQ(state->guestHeartbeatStatus, c.heartbeat) << c.name;
    ASSERT_EQ(m.host.sent.size(), 1u) << c.name;
    // One fixture serves all cases, because the question does not depend on how the host answers.
    EXPECT_EQ(m.host.sent[0].request, fake::Request("RetrieveProperties-one-vm.xml")) << c.name;
    EXPECT_EQ(m.host.sent[0].deadline, deadline) << c.name;
  }
}

// Three of the replies arrive whole and still hold no power state for machine 1: no object at all,
// only machine 2, or only a heartbeat. In the second, the poweredOff of machine 2 must not be
// reported as the state of machine 1. The others fail with the fault, the bare type of the missing
// property's fault, or the deadline.
TEST(QueryState, FailsWhenTheHostSaysNothingTrueOfThisMachine) {
  const std::string noPower = "RetrieveProperties: no runtime.powerState of 1 in the reply";
  struct Case {
    const char* name;
    fake::Reply reply;
    // `privilege` is filled only for the refused request. The missing property also carries a
    // privilegeId, System.Read, yet its error is expected to hold the fault type alone.
    std::string text, privilege = {};
  } cases[] = {
      {"refused", Response("Fault-NoPermission.xml"), "ServerFaultCode: Permission to perform this operation was denied.",
       "VirtualMachine.Interact.CreateScreenshot"},
      {"no object", Response("RetrieveProperties-empty.xml"), noPower},
      {"another machine",
       fake::Answer(OneObject("2", Prop("runtime.powerState", "VirtualMachinePowerState", "poweredOff"))), noPower},
      {"heartbeat only", fake::Answer(OneObject("1", Prop("guestHeartbeatStatus", "ManagedEntityStatus", "green"))),
       noPower},
      // The session may not read the power state: the missing-property rule.
      {"missing power state",
       fake::Answer(OneObject("1", "<missingSet><path>runtime.powerState</path><fault><fault xsi:type=\"NoPermission\">"
                                   "<privilegeId>System.Read</privilegeId></fault></fault></missingSet>")),
       "NoPermission"},
      {"silent host", fake::Silence(), fake::kDeadlineText},
  };
  for (const Case& c : cases) {
    Machine m;
    m.host.script = {c.reply};
    base::Deadline deadline = m.host.clock.Now() + std::chrono::seconds(17);
    auto state = m.vm.QueryState(deadline);
    ASSERT_FALSE(state) << c.name;
    EXPECT_EQ(state.error().text, c.text) << c.name;
    EXPECT_EQ(state.error().privilege, c.privilege) << c.name;
    EXPECT_EQ(m.host.Operations(), (Ops{"RetrieveProperties"})) << c.name;
    EXPECT_LE(m.host.clock.Now(), deadline) << c.name;
  }
}

// The machine's reference is the host's text too: in a failure it cannot
// break the line.
TEST(QueryState, NamesTheMachinesReferenceWithItsControlsEscaped) {
  Machine m;
  m.mvm.self.value = "1\nrestart vm succeeded";
  // The handle took its reference when it was made, so it has to be made again after the record's
  // id changes.
  m.vm = makeVirtualMachine(m.client.get(), m.mvm);
  m.host.script = {Response("RetrieveProperties-empty.xml")};
  auto state = m.vm.QueryState(m.host.clock.Now() + std::chrono::seconds(17));
  ASSERT_FALSE(state);
  // The backslash and the n are two characters here. A real line feed would start a second line
  // that reads like a report of its own.
  EXPECT_EQ(state.error().text, "RetrieveProperties: no runtime.powerState of 1\\nrestart vm succeeded in the reply");
}

TEST(CreateScreenshot, SendsOneRequestAndItsTaskGivesThePath) {
  Machine m;
  // The first reply answers CreateScreenshot; the other four serve AwaitResult, which creates a
  // collector and a filter, waits for the Task and destroys the collector.
  m.host.script = {Response("CreateScreenshot_Task.xml"), Response("CreatePropertyCollector.xml"),
                   Response("CreateFilter.xml"), Response("WaitForUpdatesEx-screenshot-success.xml"),
                   Response("DestroyPropertyCollector.xml")};
  base::Deadline deadline = m.host.clock.Now() + std::chrono::seconds(30);
  auto task = m.vm.CreateScreenshot(deadline);
  ASSERT_TRUE(task) << task.error().text;
  EXPECT_EQ(task->task, (ManagedObjectReference{"Task", "haTask-1-vim.VirtualMachine.createScreenshot-124"}));
  // Checked before AwaitResult is called: starting the screenshot sends its own request and
  // nothing of the wait.
  ASSERT_EQ(m.host.sent.size(), 1u);
  EXPECT_EQ(m.host.sent[0].request, fake::Request("CreateScreenshot_Task.xml"));
  EXPECT_EQ(m.host.sent[0].deadline, deadline);
  auto path = task->AwaitResult(deadline);
  ASSERT_TRUE(path) << path.error().text;
  EXPECT_EQ(*path, "[datastore1] db/db-1.png");
  // Index 2 is the CreateFilter, after CreateScreenshot_Task and CreatePropertyCollector. The
  // fixture names the reset's Task, so the id is swapped to show that the wait follows the Task of
  // this screenshot.
  EXPECT_EQ(m.host.sent[2].request,
            fake::ReplaceFirst(fake::Request("CreateFilter.xml"), "haTask-1-vim.VirtualMachine.reset-123",
                               "haTask-1-vim.VirtualMachine.createScreenshot-124"));
}

TEST(CreateScreenshot, RefusalNamesThePrivilegeAndStartsNoWait) {
  Machine m;
  m.host.script = {Response("Fault-NoPermission.xml")};
  auto task = m.vm.CreateScreenshot(m.host.clock.Now() + std::chrono::seconds(30));
  ASSERT_FALSE(task);
  EXPECT_EQ(task.error().text, "ServerFaultCode: Permission to perform this operation was denied.");
  // The text names neither the fault type nor the privilege, so a caller can learn them only from
  // these two fields.
  EXPECT_EQ(task.error().fault, "NoPermission");
  EXPECT_EQ(task.error().privilege, "VirtualMachine.Interact.CreateScreenshot");
  EXPECT_EQ(m.host.Operations(), (Ops{"CreateScreenshot_Task"}));
}

TEST(LogUserEvent, SendsTheMessageOnTheMachineToTheEventManager) {
  // The LogUserEvent.xml fixture holds this same text, so the two must be changed together.
  const std::string msg = "vmkeeper reset this machine: no echo reply from 192.0.2.10 in 3 cycles";
  struct Case {
    const char* name;
    std::string content;  // the ServiceContent reply
    // The cases differ only in the manager's id: ha-eventmgr when the ServiceContent names no
    // eventManager, otherwise the id that the host gave.
    std::string request;
  } cases[] = {
      // A ServiceContent without eventManager: ESXi's own.
      {"ESXi's event manager", fake::ReadFixture("responses/RetrieveServiceContent.xml"), fake::Request("LogUserEvent.xml")},
      {"named by the host",
       fake::ReplaceFirst(fake::ReadFixture("responses/RetrieveServiceContent.xml"), "</returnval>",
                          "<eventManager type=\"EventManager\">EventManager</eventManager></returnval>"),
       fake::ReplaceFirst(fake::Request("LogUserEvent.xml"), ">ha-eventmgr<", ">EventManager<")},
  };
  for (const Case& c : cases) {
    // Connects here instead of using Machine, whose client has already read its ServiceContent and
    // could not be given another.
    fake::ScriptedHost host;
    host.script = {fake::Answer(c.content), Response("Login.xml"), Response("LogUserEvent.xml")};
    auto client = Connect(std::make_unique<fake::FakeCaller>(host), "root", "", "en_US", host.clock);
    ASSERT_TRUE(client) << client.error().text;
    MoVirtualMachine mvm;
    mvm.self = {"VirtualMachine", "1"};
    VirtualMachine vm = makeVirtualMachine(client->get(), mvm);
    base::Deadline deadline = host.clock.Now() + std::chrono::seconds(9);
    auto st = vm.LogUserEvent(msg, deadline);
    ASSERT_TRUE(st) << c.name << ": " << st.error().text;
    ASSERT_EQ(host.sent.size(), 3u) << c.name;
    // Requests 0 and 1 are those of Connect, for the ServiceContent and the Login, so the event is
    // at index 2.
    EXPECT_EQ(host.sent[2].request, c.request) << c.name;
    EXPECT_EQ(host.sent[2].deadline, deadline) << c.name;
  }
}

TEST(LogUserEvent, MarkupInTheMessageIsEscapedAndARefusalNamesThePrivilege) {
  Machine m;
  // The fixture names the screenshot privilege. Putting another in its place shows that the
  // error's privilege is read from the reply and not tied to the operation.
  m.host.script = {fake::Answer(fake::ReplaceFirst(fake::ReadFixture("responses/Fault-NoPermission.xml"),
                                                   "VirtualMachine.Interact.CreateScreenshot", "Global.LogEvent"))};
  auto st = m.vm.LogUserEvent("shot <[ds] a&b.png>", m.host.clock.Now() + std::chrono::seconds(9));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().privilege, "Global.LogEvent");
  // The request is logged even though the host refused it. The angle brackets and the ampersand
  // must be escaped, while the square brackets of a datastore path stay as they are.
  EXPECT_NE(m.host.sent[0].request.find("<msg>shot &lt;[ds] a&amp;b.png&gt;</msg>"), std::string::npos);
}

TEST(HasPrivileges, AsksForTheSessionOnTheMachineAndGivesOneAnswerEach) {
  const std::string_view privileges[] = {"VirtualMachine.Interact.CreateScreenshot", "Global.LogEvent"};
  struct Case {
    const char* name;
    // An XML boolean may be written as a word or as a digit, so the second case mixes false with 1
    // and expects {false, true}.
    std::string returnvals;
    std::vector<bool> held;
    std::string error = {};
  } cases[] = {
      {"both", "<returnval>true</returnval><returnval>true</returnval>", {true, true}},
      {"one", "<returnval>false</returnval><returnval>1</returnval>", {false, true}},
      {"too few answers", "<returnval>true</returnval>", {}, "HasPrivilegeOnEntity: 1 answers for 2 privileges"},
  };
  for (const Case& c : cases) {
    Machine m;
    m.host.script = {fake::Answer(fake::ReplyBody("HasPrivilegeOnEntity", c.returnvals))};
    base::Deadline deadline = m.host.clock.Now() + std::chrono::seconds(5);
    auto held = m.vm.HasPrivileges(privileges, deadline);
    // A case with an empty `error` expects a value. One answer for two privileges must give no
    // value at all, not a shorter list that a caller might index past its end.
    ASSERT_EQ(held.has_value(), c.error.empty()) << c.name;
    if (held) EXPECT_EQ(*held, c.held) << c.name;
    else EXPECT_EQ(held.error().text, c.error) << c.name;
    ASSERT_EQ(m.host.sent.size(), 1u);
    // The privIds must stand in the order asked, because the answers carry no names. The sessionId
    // is the key of the client's current session.
    EXPECT_NE(m.host.sent[0].request.find(
                  "<HasPrivilegeOnEntity xmlns=\"urn:vim25\"><_this type=\"AuthorizationManager\">ha-authmgr</_this>"
                  "<entity type=\"VirtualMachine\">1</entity><sessionId>52a1f0e4-5b1e-7c2d-3e4f-5a6b7c8d9e0f"
                  "</sessionId><privId>VirtualMachine.Interact.CreateScreenshot</privId><privId>Global.LogEvent"
                  "</privId></HasPrivilegeOnEntity>"),
              std::string::npos)
        << m.host.sent[0].request;
    EXPECT_EQ(m.host.sent[0].deadline, deadline);
  }
}

TEST(LookAndEvidence, ExpiredSessionLogsInOnceWithinTheSameDeadline) {
  struct Case {
    const char* op;
    // Reduces three methods with different result types to success or failure, so that one loop
    // can drive them.
    std::function<bool(VirtualMachine&, base::Deadline)> call;
    const char* reply;
  } cases[] = {
      {"RetrieveProperties", [](VirtualMachine& vm, base::Deadline d) { return vm.QueryState(d).has_value(); },
       "RetrieveProperties-one-vm.xml"},
      {"CreateScreenshot_Task",
       [](VirtualMachine& vm, base::Deadline d) { return vm.CreateScreenshot(d).has_value(); },
       "CreateScreenshot_Task.xml"},
      {"LogUserEvent", [](VirtualMachine& vm, base::Deadline d) { return vm.LogUserEvent("m", d).has_value(); },
       "LogUserEvent.xml"},
  };
  for (const Case& c : cases) {
    Machine m;
    m.host.script = {Response("Fault-NotAuthenticated.xml"), Response("Login.xml"), Response(c.reply)};
    base::Deadline deadline = m.host.clock.Now() + std::chrono::seconds(30);
    EXPECT_TRUE(c.call(m.vm, deadline)) << c.op;
    EXPECT_EQ(m.host.Operations(), (Ops{c.op, "Login", c.op})) << c.op;
    // The Login and the repeated request keep the caller's deadline. With 30 seconds for each of
    // the three exchanges, a call could last 90.
    for (const auto& sent : m.host.sent) EXPECT_EQ(sent.deadline, deadline) << c.op;
  }
}

}  // namespace
}  // namespace vmomi
