// Replies that would make the client keep without bound: each ends its
// exchange with the text of the limit passed.
#include <gtest/gtest.h>

#include "soap/reply_limits.h"
#include "vmomi/kept_limits.h"
#include "vmomi/reply_readers.h"
#include "vmomi/connector.h"
#include "vmomi/testing/logged_in_client.h"
#include "vmomi/listing.h"
#include "vmomi/vm.h"

namespace vmomi {
namespace {

using fake::Answer;
using fake::Response;

// A client already logged in to a scripted host. Both methods turn the outcome into one string,
// the error's text or a word for success, so a case compares a single value.
struct Client : fake::LoggedInClient {
  // The listing's error for a RetrieveProperties reply with `content`.
  std::string ListingError(const std::string& content) {
    host.script = {Response("CreateContainerView.xml"), Answer(fake::ReplyBody("RetrieveProperties", content))};
    auto vms = ListVms(*client);
    return vms ? "listed" : vms.error().text;
  }
  // The wait's error for the given replies to CreatePropertyCollector and WaitForUpdatesEx.
  std::string WaitError(const std::string& created, const std::string& update) {
    // Assigning drops replies that an earlier wait left unserved, as happens when
    // CreatePropertyCollector already fails; that lets one client run several waits.
    host.script = {Answer(created), Response("CreateFilter.xml"), Answer(update),
                   Response("DestroyPropertyCollector.xml")};
    TaskHandle handle{client.get(), {"Task", "haTask-1"}};
    auto st = handle.AwaitTask(host.clock.Now() + std::chrono::seconds(60));
    return st ? "ended" : st.error().text;
  }
};

// Reserves the whole size first, since callers ask for about a million pieces: 1,000,000 times the
// 8 bytes of "<a>d</a>" is 8 MB.
std::string Repeat(std::string_view piece, size_t times) {
  std::string s;
  s.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) s += piece;
  return s;
}

// One machine entry as the host would send it; `more` lands after the summary but inside the same
// returnval, so it belongs to this machine.
std::string Machine(const std::string& id, const std::string& name, const std::string& more = "") {
  return "<returnval><obj type=\"VirtualMachine\">" + id + "</obj><propSet><name>summary</name><val "
         "xsi:type=\"VirtualMachineSummary\"><config><name>" + name + "</name></config></val></propSet>" + more +
         "</returnval>";
}

TEST(ReplyLimits, ListingThatKeepsTooMuchFails) {
  // 65537 bytes, one past the limit; substr(1) below gives the 65536 that still pass.
  const std::string longText(soap::kMaxTextBytes + 1, 'n');
  // Exactly kMaxKeptEntries items. The machine that holds them counts as an entry as well, which
  // takes the reply one past the limit.
  const std::string datastores = "<propSet><name>datastore</name><val xsi:type=\"ArrayOfManagedObjectReference\">" +
                                 Repeat("<a>d</a>", kMaxKeptEntries) + "</val></propSet>";
  // An empty returnval still counts as a machine, so the first two cases can be built from 12-byte
  // elements. The nesting case opens 300 elements against a limit of 256.
  struct Case {
    const char* what;
    std::string content;
    std::string want;
  } cases[] = {
      {"machines at the limit", Repeat("<returnval/>", kMaxMachines), "listed"},
      {"one machine more", Repeat("<returnval/>", kMaxMachines + 1),
       "RetrieveProperties: reply over the limit of 10000 machines"},
      {"a name at the limit", Machine("1", longText.substr(1)), "listed"},
      {"a name one byte longer", Machine("1", longText),
       "RetrieveProperties: reply over the limit of 65536 bytes in one text"},
      {"a reference's type", "<returnval><obj type=\"" + longText + "\">1</obj></returnval>",
       "RetrieveProperties: reply over the limit of 65536 bytes in one text"},
      {"a list that never ends", Machine("1", "db", datastores),
       "RetrieveProperties: reply over the limit of 1000000 kept entries"},
      {"nesting", Machine("1", "db", Repeat("<x>", 300) + Repeat("</x>", 300)),
       "RetrieveProperties: reply over the limit of 256 nested elements"},
  };
  for (const Case& c : cases) {
    Client h;
    EXPECT_EQ(h.ListingError(c.content), c.want) << c.what;
  }
}

// One client goes through four failing waits in a row and then a good one, which shows that a
// passed limit ends its own exchange and is not carried into the next.
TEST(ReplyLimits, TaskWaitThatKeepsTooMuchFails) {
  const std::string longText(soap::kMaxTextBytes + 1, '7');
  const std::string collector = fake::ReplyBody("CreatePropertyCollector", "<returnval type=\"PropertyCollector\">" +
                                                                             longText + "</returnval>");
  const std::string created = fake::ReadFixture("responses/CreatePropertyCollector.xml");
  const std::string version = fake::ReplyBody("WaitForUpdatesEx", "<returnval><version>" + longText + "</version></returnval>");
  const std::string filters = fake::ReplyBody("WaitForUpdatesEx", "<returnval><version>1</version>" +
                                              Repeat("<filterSet/>", kMaxKeptEntries + 1) + "</returnval>");
  const std::string fault = "<?xml version=\"1.0\"?>\n<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/"
                            "soap/envelope/\"><soapenv:Body><soapenv:Fault><faultcode>ServerFaultCode</faultcode>"
                            "<faultstring>" + longText + "</faultstring></soapenv:Fault></soapenv:Body></soapenv:Envelope>";
  Client h;
  // The wait stops at the first exchange here, so `version` is never read.
  EXPECT_EQ(h.WaitError(collector, version), "CreatePropertyCollector: reply over the limit of 65536 bytes in one text");
  EXPECT_EQ(h.WaitError(created, version), "WaitForUpdatesEx: reply over the limit of 65536 bytes in one text");
  EXPECT_EQ(h.WaitError(created, filters), "WaitForUpdatesEx: reply over the limit of 1000000 kept entries");
  // The text limit applies inside a fault too: the limit is reported in place of the fault's own
  // wording.
  EXPECT_EQ(h.WaitError(created, fault), "WaitForUpdatesEx: reply over the limit of 65536 bytes in one text");
  // The client goes on: the next wait ends as the host says.
  EXPECT_EQ(h.WaitError(created, fake::ReadFixture("responses/WaitForUpdatesEx-success.xml")), "ended");
}

TEST(ReplyLimits, KeptTextOfAWholeReplyIsBounded) {
  KeptBudget budget;
  // 67108864 / 65536 = 1024 texts of the largest size fill the total exactly, and passed() stays
  // empty until one more byte is asked for.
  size_t texts = kMaxKeptTextBytes / soap::kMaxTextBytes;
  for (size_t i = 0; i < texts; ++i) ASSERT_TRUE(budget.Text(0, soap::kMaxTextBytes)) << i;
  EXPECT_EQ(budget.passed(), "");
  EXPECT_FALSE(budget.Text(0, 1));
  EXPECT_EQ(budget.passed(), "67108864 bytes of kept text");
  EXPECT_FALSE(budget.Entry()) << "nothing more once a limit is passed";
  EXPECT_EQ(budget.passed(), "67108864 bytes of kept text") << "the first limit passed is named";
}

}  // namespace
}  // namespace vmomi
