#include "vmomi/vm.h"

#include <gtest/gtest.h>

#include "vmomi/connector.h"
#include "vmomi/testing/logged_in_client.h"

namespace vmomi {
namespace {

using fake::Response;
using Ops = std::vector<std::string>;

TEST(MakeVirtualMachine, RefersToTheRecordAndItsReference) {
  MoVirtualMachine mvm;
  mvm.self = {"VirtualMachine", "42"};
  mvm.name = "inventory name";
  mvm.summaryConfigName = "display name";
  base::fake::FakeClock clock;
  VimClient unused(nullptr, "", "", "", clock);
  VimClient* client = &unused;
  VirtualMachine vm = makeVirtualMachine(client, mvm);
  EXPECT_EQ(vm.c, client);
  EXPECT_EQ(vm.mvm, &mvm);
  EXPECT_EQ(vm.ovm.inventoryPath, "");
  EXPECT_EQ(vm.ovm.client, client);
  EXPECT_EQ(vm.ovm.reference, mvm.self);
  EXPECT_EQ(vm.Name(), "display name");
}

struct Machine : fake::LoggedInClient {
  MoVirtualMachine mvm;
  VirtualMachine vm;

  Machine() {
    mvm.self = {"VirtualMachine", "1"};
    vm = makeVirtualMachine(client.get(), mvm);
  }
};

TEST(Reset, SendsOneResetVmTaskAndReturnsTheTask) {
  Machine m;
  m.host.script = {Response("ResetVM_Task.xml")};
  base::TimePoint start = m.host.clock.Now();
  auto task = m.vm.Reset();
  ASSERT_TRUE(task) << task.error().text;
  EXPECT_EQ(task->client, m.client.get());
  EXPECT_EQ(task->task, (ManagedObjectReference{"Task", "haTask-1-vim.VirtualMachine.reset-123"}));
  ASSERT_EQ(m.host.sent.size(), 1u);
  EXPECT_EQ(m.host.sent[0].request, fake::Request("ResetVM_Task.xml"));
  EXPECT_EQ(m.host.sent[0].deadline, start + kResetTimeLimit);
}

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
    Machine m;
    base::TimePoint start = m.host.clock.Now();
    m.host.script = {c.reply};
    auto task = m.vm.Reset();
    ASSERT_FALSE(task) << c.name;
    EXPECT_EQ(task.error().text, c.text) << c.name;
    EXPECT_EQ(m.host.Operations(), (Ops{"ResetVM_Task"})) << c.name;
    EXPECT_LE(m.host.clock.Now(), start + kResetTimeLimit) << c.name;
  }
}

TEST(Reset, ExpiredSessionLogsInOnceAndResetsOnce) {
  Machine m;
  m.host.script = {Response("Fault-NotAuthenticated.xml"), Response("Login.xml"), Response("ResetVM_Task.xml")};
  auto task = m.vm.Reset();
  ASSERT_TRUE(task) << task.error().text;
  EXPECT_EQ(m.host.Operations(), (Ops{"ResetVM_Task", "Login", "ResetVM_Task"}));
  EXPECT_EQ(m.host.sent[2].request, fake::Request("ResetVM_Task.xml"));
  // The whole exchange, new Login included, is bounded by the reset's limit.
  EXPECT_EQ(m.host.sent[1].deadline, m.host.sent[0].deadline);
  EXPECT_EQ(m.host.sent[2].deadline, m.host.sent[0].deadline);
}

}  // namespace
}  // namespace vmomi
