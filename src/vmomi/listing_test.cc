/*
 * Runs ListVms and KeepOnly against a scripted host and checks the requests sent, the records
 * behind the returned handles, and the error text. A test puts replies into host.script in the
 * order the client will ask for them, makes the call, then reads host.sent or Operations(). Login
 * is over before the script starts, so the first request recorded is the listing's own. Handles
 * point into records kept by the client, so the client must outlive them.
 */
#include "vmomi/listing.h"

#include <gtest/gtest.h>

#include "vmomi/testing/client_records.h"
#include "vmomi/testing/logged_in_client.h"

namespace vmomi {
namespace {

using fake::Request;
using fake::Response;
using Ops = std::vector<std::string>;
using Ref = ManagedObjectReference;

// Answers the view request from a fixture, so a test supplies just the RetrieveProperties reply it
// is about. It can be called again on the same client for a further listing.
struct Logged : fake::LoggedInClient {
  base::Result<std::vector<VirtualMachine>> List(const std::string& reply) {
    host.script = {Response("CreateContainerView.xml"), fake::Answer(reply)};
    return ListVms(*client);
  }
};

std::vector<std::string> Names(const std::vector<VirtualMachine>& vms) {
  std::vector<std::string> names;
  for (const auto& vm : vms) names.emplace_back(vm.Name());
  return names;
}

TEST(ListVms, SendsTheReferenceRequestsAndKeepsTheHostsOrder) {
  Logged h;
  auto vms = h.List(fake::ReadFixture("responses/RetrieveProperties.xml"));
  ASSERT_TRUE(vms) << vms.error().text;
  ASSERT_EQ(h.host.sent.size(), 2u);
  EXPECT_EQ(h.host.sent[0].request, Request("CreateContainerView.xml"));
  EXPECT_EQ(h.host.sent[1].request, Request("RetrieveProperties.xml"));
  // Without a deadline argument neither request carries one.
  EXPECT_FALSE(h.host.sent[0].deadline);
  EXPECT_FALSE(h.host.sent[1].deadline);
  EXPECT_EQ(Names(*vms), (std::vector<std::string>{"db", "web"}));
  for (size_t i = 0; i < vms->size(); ++i) {
    const VirtualMachine& vm = (*vms)[i];
    Ref ref{"VirtualMachine", i == 0 ? "1" : "2"};
    EXPECT_EQ(vm.c, h.client.get());
    EXPECT_EQ(vm.mvm->self, ref);
    EXPECT_EQ(vm.ovm.inventoryPath, "");
    EXPECT_EQ(vm.ovm.client, h.client.get());
    EXPECT_EQ(vm.ovm.reference, ref);
  }
}

// The deadline is one point in time shared by both requests, not a span for each. In "listing
// held" the view's reply takes 3 of the 10 seconds and the listing still ends at second 10, not
// 13.
TEST(ListVms, BoundedListingCarriesItsDeadlineAndEndsOnAHeldReply) {
  struct Case {
    const char* name;
    std::vector<fake::Reply> script;
    size_t sent;
  } cases[] = {
      {"answered", {Response("CreateContainerView.xml"), Response("RetrieveProperties.xml")}, 2},
      {"view held", {fake::Silence()}, 1},
      {"listing held", {Response("CreateContainerView.xml", std::chrono::seconds(3)), fake::Silence()}, 2},
  };
  for (Case& c : cases) {
    Logged h;
    h.host.script.assign(c.script.begin(), c.script.end());
    base::Deadline deadline = h.host.clock.Now() + std::chrono::seconds(10);
    auto vms = ListVms(*h.client, deadline);
    ASSERT_EQ(h.host.sent.size(), c.sent) << c.name;
    for (const auto& sent : h.host.sent) EXPECT_EQ(sent.deadline, deadline) << c.name;
    // True for "answered" alone. Testing `sent` first matters: "view held" has a script of one
    // reply, so script[1] would be past its end.
    if (c.sent == 2 && !c.script[1].silent) {
      ASSERT_TRUE(vms) << c.name;
      EXPECT_EQ(Names(*vms), (std::vector<std::string>{"db", "web"}));
    } else {
      ASSERT_FALSE(vms) << c.name;
      EXPECT_EQ(vms.error().text, fake::kDeadlineText) << c.name;
      // The fake clock stands exactly at the deadline, so the call neither gave up early nor
      // waited on.
      EXPECT_EQ(h.host.clock.Now(), deadline) << c.name;
    }
  }
}

TEST(ListVms, DecodesTheCheapPropertiesAndSkipsTheRest) {
  Logged h;
  auto vms = h.List(fake::ReadFixture("responses/RetrieveProperties.xml"));
  ASSERT_TRUE(vms) << vms.error().text;
  // Compared as a whole record: fields not set here must still have their defaults, so a property
  // that is skipped or not sent may leave no trace.
  MoVirtualMachine want;
  want.self = {"VirtualMachine", "1"};
  want.name = "db";
  want.summaryConfigName = "db";
  want.overallStatus = "green";
  want.guestHeartbeatStatus = "green";
  want.powerState = "poweredOn";  // summary.runtime: this reply sends no runtime
  want.alarmActionsEnabled = false;
  want.effectiveRole = {-1};
  want.disabledMethod = {"MakePrimaryVM_Task", "TerminateFaultTolerantVM_Task"};
  want.datastore = {Ref{"Datastore", "datastore-1"}};
  want.network = {Ref{"Network", "HaNetwork-VM Network"}};
  EXPECT_EQ(*(*vms)[0].mvm, want);
}

TEST(ListVms, RealisticListing) {
  Logged h;
  auto vms = h.List(fake::ReadFixture("responses/RetrieveProperties-realistic.xml"));
  ASSERT_TRUE(vms) << vms.error().text;
  EXPECT_EQ(Names(*vms), (std::vector<std::string>{"vm-1", "vm-2"}));
  const MoVirtualMachine& m = *(*vms)[1].mvm;
  EXPECT_EQ(m.self, (Ref{"VirtualMachine", "vm-2"}));
  EXPECT_EQ(m.parent, (Ref{"Folder", "ha-folder-vm"}));
  EXPECT_EQ(m.resourcePool, (Ref{"ResourcePool", "ha-root-pool"}));
  EXPECT_EQ(m.parentVApp, std::nullopt);
  EXPECT_EQ(m.environmentBrowser, (Ref{"EnvironmentBrowser", "ha-env-browser-2"}));
  EXPECT_EQ(m.network, (std::vector<Ref>{{"Network", "HaNetwork-VM Network"}, {"Network", "HaNetwork-Backend"}}));
  EXPECT_EQ(m.disabledMethod.size(), 14u);
  EXPECT_EQ(m.configStatus, "green");
}

TEST(ListVms, NameIsSummaryConfigName) {
  Logged h;
  std::string reply = fake::ReadFixture("responses/RetrieveProperties.xml");
  // Changes the name inside summary.config and leaves the separate `name` property at "db", so the
  // two sources can be told apart.
  reply = fake::ReplaceFirst(reply, "<config><name>db</name>", "<config><name>Data base (prod)</name>");
  auto vms = h.List(reply);
  ASSERT_TRUE(vms) << vms.error().text;
  EXPECT_EQ((*vms)[0].Name(), "Data base (prod)");
  EXPECT_EQ((*vms)[0].mvm->name, "db");
}

// No machines is a success with an empty vector, not an error, and it still takes both exchanges.
TEST(ListVms, HostWithoutMachinesGivesAnEmptyList) {
  Logged h;
  auto vms = h.List(fake::ReadFixture("responses/RetrieveProperties-empty.xml"));
  ASSERT_TRUE(vms) << vms.error().text;
  EXPECT_TRUE(vms->empty());
  EXPECT_EQ(h.host.Operations(), (Ops{"CreateContainerView", "RetrieveProperties"}));
}

TEST(ListVms, FatalMissingPropertyFailsWithTheBareFaultType) {
  Logged h;
  auto vms = h.List(fake::ReadFixture("responses/RetrieveProperties-missing.xml"));
  ASSERT_FALSE(vms);
  EXPECT_EQ(vms.error().text, "NoPermission");
}

TEST(ListVms, MissingPropertyRule) {
  std::string missing = fake::ReadFixture("responses/RetrieveProperties-missing.xml");
  // The fatal entry as the fixture spells it, so that a case can cut it out or put others in its
  // place. The fixture's environmentBrowser entry stays in either way.
  const std::string fatal =
      "<missingSet><path>layoutEx</path><fault><fault xsi:type=\"NoPermission\"><object type=\"VirtualMachine\">3"
      "</object><privilegeId>System.Read</privilegeId></fault></fault></missingSet>";
  auto entry = [](const std::string& path, const std::string& type) {
    return "<missingSet><path>" + path + "</path><fault><fault xsi:type=\"" + type +
           "\"><privilegeId>System.Read</privilegeId></fault><localizedMessage>denied</localizedMessage>"
           "</fault></missingSet>";
  };
  // The cases fix the rule from both sides. The two ignorable paths pass on a VirtualMachine, but
  // the same environmentBrowser entry is fatal once its object is a Folder. With two fatal entries
  // the first one, NotSupported, is reported; the prefix in "vim25:SystemError" is dropped; a
  // fault with no xsi:type becomes MethodFault.
  struct Case {
    const char* name;
    std::string reply;
    std::string error;  // empty: both machines listed
  } cases[] = {
      {"environmentBrowser only", fake::ReplaceFirst(missing, fatal, ""), ""},
      {"alarmActionsEnabled passed over too",
       fake::ReplaceFirst(missing, fatal, entry("alarmActionsEnabled", "NoPermission")), ""},
      {"another property", fake::ReplaceFirst(missing, fatal, entry("guest", "vim25:SystemError")), "SystemError"},
      {"first fatal entry decides",
       fake::ReplaceFirst(missing, fatal, entry("storage", "NotSupported") + entry("guest", "SystemError")),
       "NotSupported"},
      {"on another type the path is not passed over",
       fake::ReplaceFirst(fake::ReplaceFirst(missing, fatal, ""), "<obj type=\"VirtualMachine\">3</obj>",
                          "<obj type=\"Folder\">3</obj>"),
       "NoPermission"},
      {"a fault without type", fake::ReplaceFirst(missing, fatal,
                                                  "<missingSet><path>guest</path><fault><fault>"
                                                  "</fault></fault></missingSet>"),
       "MethodFault"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.reply.empty()) << c.name;
    Logged h;
    auto vms = h.List(c.reply);
    if (c.error.empty()) {
      ASSERT_TRUE(vms) << c.name << ": " << vms.error().text;
      EXPECT_EQ(Names(*vms), (std::vector<std::string>{"db", "locked"})) << c.name;
      // A property passed over leaves its field as an empty reference; the machine is listed all
      // the same.
      EXPECT_EQ((*vms)[1].mvm->environmentBrowser, Ref{}) << c.name;
    } else {
      ASSERT_FALSE(vms) << c.name;
      EXPECT_EQ(vms.error().text, c.error) << c.name;
    }
  }
}

TEST(ListVms, FailedExchangeIsReturnedUnchanged) {
  // Both blocks use the same fault and expect the same text, so it does not depend on which
  // exchange failed.
  const std::string fault = fake::FaultBody("NoPermission", "Permission to perform this operation was denied.");
  const std::string text = "ServerFaultCode: Permission to perform this operation was denied.";
  {
    // The view fails, so there is nothing to list and RetrieveProperties is not sent.
    Logged h;
    h.host.script = {fake::Answer(fault)};
    auto vms = ListVms(*h.client);
    ASSERT_FALSE(vms);
    EXPECT_EQ(vms.error().text, text);
    EXPECT_EQ(h.host.Operations(), (Ops{"CreateContainerView"}));
  }
  {
    Logged h;
    auto vms = h.List(fault);
    ASSERT_FALSE(vms);
    EXPECT_EQ(vms.error().text, text);
    EXPECT_EQ(h.host.Operations(), (Ops{"CreateContainerView", "RetrieveProperties"}));
  }
}

TEST(ListVms, HandlesOfEveryListingStayValid) {
  Logged h;
  auto first = h.List(fake::ReadFixture("responses/RetrieveProperties.xml"));
  auto second = h.List(fake::ReadFixture("responses/RetrieveProperties-realistic.xml"));
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  // Read after the second listing: keeping its records must not move or free those of the first.
  EXPECT_EQ(Names(*first), (std::vector<std::string>{"db", "web"}));
  EXPECT_EQ(Names(*second), (std::vector<std::string>{"vm-1", "vm-2"}));
  EXPECT_EQ(h.host.Operations(),
            (Ops{"CreateContainerView", "RetrieveProperties", "CreateContainerView", "RetrieveProperties"}));
}

TEST(KeepOnly, KeepsTheChosenMachinesWholeAndReleasesTheListing) {
  Logged h;
  auto vms = h.List(fake::ReadFixture("responses/RetrieveProperties.xml"));
  ASSERT_TRUE(vms) << vms.error().text;
  // A copy, because KeepOnly releases the record it is taken from.
  const MoVirtualMachine web = *(*vms)[1].mvm;
  const VirtualMachine* keep[] = {&(*vms)[1]};
  std::vector<VirtualMachine> kept = KeepOnly(*h.client, keep);
  vms->clear();  // the old handles are invalid now
  ASSERT_EQ(kept.size(), 1u);
  // One record is left of the two listed; "db" is gone from the client.
  EXPECT_EQ(fake::ClientRecords::Kept(*h.client), 1u);
  EXPECT_EQ(kept[0].Name(), "web");
  EXPECT_EQ(*kept[0].mvm, web);
  EXPECT_EQ(kept[0].c, h.client.get());
  EXPECT_EQ(kept[0].ovm.client, h.client.get());
  EXPECT_EQ(kept[0].ovm.reference, (Ref{"VirtualMachine", "2"}));
  EXPECT_EQ(kept[0].ovm.inventoryPath, "");
  // The kept handle still resets its machine through the client.
  h.host.script = {Response("ResetVM_Task.xml")};
  auto task = kept[0].Reset();
  ASSERT_TRUE(task) << task.error().text;
  // Two requests of the listing plus the reset; KeepOnly itself sends none.
  ASSERT_EQ(h.host.sent.size(), 3u);
  EXPECT_NE(h.host.sent[2].request.find("<_this type=\"VirtualMachine\">2</_this>"), std::string::npos);

  // An empty selection is allowed and simply releases everything, the record kept just above
  // included.
  EXPECT_TRUE(KeepOnly(*h.client, {}).empty());
  EXPECT_EQ(fake::ClientRecords::Kept(*h.client), 0u);
}

}  // namespace
}  // namespace vmomi
