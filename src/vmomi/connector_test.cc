/*
 * Runs the client against a scripted host that records what is sent, and checks both the outcome
 * and the exact sequence of operations. The Connect tests begin with a client that is not logged
 * in, so their records include RetrieveServiceContent and Login. The session and logout tests
 * begin with a client already logged in, and their records hold only what happens after that. Most
 * scripts are short lists of replies in the order the requests are expected.
 */
#include "vmomi/connector.h"

#include <gtest/gtest.h>

#include "vmomi/testing/logged_in_client.h"
#include "vmomi/listing.h"

namespace vmomi {
namespace {

using fake::FakeCaller;
using fake::LoggedInClient;
using fake::ScriptedHost;
using fake::Request;
using fake::Response;
using Ops = std::vector<std::string>;

constexpr char kInvalidLoginText[] =
    "ServerFaultCode: Cannot complete login due to an incorrect user name or password.";
constexpr char kNotAuthenticatedText[] = "ServerFaultCode: The session is not authenticated.";

struct Host {
  ScriptedHost fake;

  base::Result<std::unique_ptr<VimClient>> Connect(const std::string& user, const std::string& password,
                                                   const std::string& locale) {
    // Passes no deadline, so these start-ups are unbounded; the test of the bounded start-up calls
    // vmomi::Connect itself.
    return vmomi::Connect(std::make_unique<FakeCaller>(fake), user, password, locale, fake.clock);
  }
};

// The last two values show that only an exact "_" suppresses the locale: "__" and " _" are neither
// trimmed nor matched by prefix, and pass through unchanged.
TEST(LoginLocale, FromTheVariable) {
  struct Case {
    const char* value;
    std::string locale;
  } cases[] = {
      {nullptr, "en_US"}, {"", "en_US"}, {"_", ""}, {"de_DE", "de_DE"}, {"__", "__"}, {" _", " _"},
  };
  for (const Case& c : cases) EXPECT_EQ(LoginLocale(c.value), c.locale) << (c.value ? c.value : "(unset)");
}

TEST(Connect, SendsRetrieveServiceContentThenLoginAsTheReferenceRequests) {
  struct Case {
    std::string user, password, locale, file;
  } cases[] = {
      {"root", "", "en_US", "Login.xml"},
      {"", "", "", "Login-empty-password-no-locale.xml"},
  };
  // The second case has an empty locale, for which the Login request must leave out the locale
  // element altogether instead of sending it empty.
  for (const Case& c : cases) {
    Host h;
    h.fake.chunk = 1;  // replies read byte by byte decode the same
    h.fake.script = {Response("RetrieveServiceContent.xml"), Response("Login.xml")};
    auto client = h.Connect(c.user, c.password, c.locale);
    ASSERT_TRUE(client) << client.error().text;
    // A fatal check, since the lines below index both entries.
    ASSERT_EQ(h.fake.sent.size(), 2u);
    EXPECT_EQ(h.fake.sent[0].request, Request("RetrieveServiceContent.xml"));
    EXPECT_EQ(h.fake.sent[1].request, Request(c.file));
    // No deadline was given, and none may be made up on the way to the transport.
    EXPECT_FALSE(h.fake.sent[0].deadline);
    EXPECT_FALSE(h.fake.sent[1].deadline);
    const ServiceContent& sc = (*client)->content();
    EXPECT_EQ(sc.rootFolder, (ManagedObjectReference{"Folder", "ha-folder-root"}));
    EXPECT_EQ(sc.propertyCollector, (ManagedObjectReference{"PropertyCollector", "ha-property-collector"}));
    EXPECT_EQ(sc.viewManager, (ManagedObjectReference{"ViewManager", "ViewManager"}));
    EXPECT_EQ(sc.sessionManager, (ManagedObjectReference{"SessionManager", "ha-sessionmgr"}));
    // The session key comes from the Login reply, so this shows that the reply was decoded and
    // stored, not just accepted.
    EXPECT_EQ((*client)->session().key, "52a1f0e4-5b1e-7c2d-3e4f-5a6b7c8d9e0f");
  }
}

TEST(Connect, LoginCarriesTheCredentialsEscapedAndTheLocaleUnchanged) {
  Host h;
  h.fake.script = {Response("RetrieveServiceContent.xml"), Response("Login.xml")};
  ASSERT_TRUE(h.Connect("dom\\<ad>", "p&ss\"word'", "de_DE.UTF-8"));
  ASSERT_EQ(h.fake.sent.size(), 2u);
  // One unbroken string is searched for, so it checks the order of the elements and that nothing
  // stands between them, as well as the escaping. The backslash in the user name needs no escape
  // in XML and stays as it is.
  EXPECT_NE(h.fake.sent[1].request.find("<_this type=\"SessionManager\">ha-sessionmgr</_this>"
                                        "<userName>dom\\&lt;ad&gt;</userName>"
                                        "<password>p&amp;ss&quot;word&apos;</password>"
                                        "<locale>de_DE.UTF-8</locale></Login>"),
            std::string::npos)
      << h.fake.sent[1].request;
  // The credentials travel only in the Login body.
  EXPECT_EQ(h.fake.sent[0].request.find("dom"), std::string::npos);
}

// A bounded start-up: both requests carry the one deadline, and a host that
// holds either request ends the start-up at the deadline.
TEST(Connect, BoundedStartUpEndsAtItsDeadline) {
  struct Case {
    const char* name;
    std::vector<fake::Reply> script;
    Ops ops;
  } cases[] = {
      {"answered", {Response("RetrieveServiceContent.xml"), Response("Login.xml")},
       {"RetrieveServiceContent", "Login"}},
      {"content held", {fake::Silence()}, {"RetrieveServiceContent"}},
      {"login held", {Response("RetrieveServiceContent.xml", std::chrono::seconds(4)), fake::Silence()},
       {"RetrieveServiceContent", "Login"}},
  };
  for (Case& c : cases) {
    Host h;
    // Copied, not moved: `c.script` is read again below to tell how the case should end.
    h.fake.script.assign(c.script.begin(), c.script.end());
    // A point in time, not a duration per request. In the last case the first reply uses up 4 of
    // the 10 seconds, so Login has 6 left; a limit started afresh for Login would end at 14
    // seconds and fail the clock check below.
    base::Deadline deadline = h.fake.clock.Now() + std::chrono::seconds(10);
    auto client = vmomi::Connect(std::make_unique<FakeCaller>(h.fake), "root", "", "en_US", h.fake.clock, deadline);
    EXPECT_EQ(h.fake.Operations(), c.ops) << c.name;
    for (const auto& sent : h.fake.sent) EXPECT_EQ(sent.deadline, deadline) << c.name;
    // The order of the two conditions matters: "content held" scripts a single reply, so
    // `script[1]` exists only when two operations are expected. Only "answered" takes this branch,
    // as the second reply of "login held" is silent.
    if (c.ops.size() == 2 && !c.script[1].silent) {
      EXPECT_TRUE(client) << c.name;
    } else {
      ASSERT_FALSE(client) << c.name;
      EXPECT_EQ(client.error().text, fake::kDeadlineText) << c.name;
      EXPECT_EQ(h.fake.clock.Now(), deadline) << c.name;
    }
  }
}

TEST(Connect, FailedRetrieveServiceContentSendsNoLogin) {
  Host h;
  h.fake.script = {fake::Failure("Post \"https://esxi.localdomain/sdk\": "
                                 "Could not resolve host: esxi.localdomain")};
  auto client = h.Connect("root", "secret", "en_US");
  ASSERT_FALSE(client);
  // The transport's error text must reach the caller as it is, with nothing added in front.
  EXPECT_EQ(client.error().text, "Post \"https://esxi.localdomain/sdk\": Could not resolve host: esxi.localdomain");
  // Without the service content there is no session manager to address, so Start must stop here.
  EXPECT_EQ(h.fake.Operations(), (Ops{"RetrieveServiceContent"}));
}

TEST(Connect, RefusedLoginFailsWithTheFaultTextAndIsNotRetried) {
  struct Case {
    std::string reply, text;
  } cases[] = {
      {fake::ReadFixture("responses/Fault-InvalidLogin.xml"), kInvalidLoginText},
      // A session fault at start-up is no reason to log in again.
      {fake::ReadFixture("responses/Fault-NotAuthenticated.xml"), kNotAuthenticatedText},
  };
  for (const Case& c : cases) {
    Host h;
    h.fake.script = {Response("RetrieveServiceContent.xml"), fake::Answer(c.reply)};
    auto client = h.Connect("root", "wrong", "en_US");
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().text, c.text);
    // Exactly one Login, even for the NotAuthenticated fault: Start calls the transport directly,
    // and only Request reacts to that fault.
    EXPECT_EQ(h.fake.Operations(), (Ops{"RetrieveServiceContent", "Login"}));
  }
}

// The host ends the login session: the next request fails with
// NotAuthenticated, the client logs in once more and repeats the request.
TEST(ExpiredSession, LogsInOnceAndRepeatsTheRequest) {
  LoggedInClient h("secret");
  // One reply for each expected step: the refused request, the new Login, the repeated request,
  // and then the listing's second request, which needs no further Login.
  h.host.script = {Response("Fault-NotAuthenticated.xml"), Response("Login.xml"),
                   Response("CreateContainerView.xml"), Response("RetrieveProperties.xml")};
  auto vms = ListVms(*h.client);
  ASSERT_TRUE(vms) << vms.error().text;
  EXPECT_EQ(vms->size(), 2u);
  EXPECT_EQ(h.host.Operations(), (Ops{"CreateContainerView", "Login", "CreateContainerView", "RetrieveProperties"}));
  // The stored request has an empty password, so its 21 characters "<password></password>" are
  // swapped for the real one. The match shows that the client kept the password from the start and
  // sends it again.
  EXPECT_EQ(h.host.sent[1].request, Request("Login.xml").replace(Request("Login.xml").find("<password></password>"),
                                                                 21, "<password>secret</password>"));
  // The repeat must be the same document, byte for byte.
  EXPECT_EQ(h.host.sent[0].request, h.host.sent[2].request);
}

// Covers both ways the recovery can fail. A refused Login returns its own error and the request is
// not repeated; a second NotAuthenticated after a good Login is returned as it is, so a host that
// keeps refusing cannot make the client loop.
TEST(ExpiredSession, OutcomeOfTheSecondAttemptStands) {
  struct Case {
    const char* name;
    std::vector<std::string> replies;  // after the first NotAuthenticated
    Ops ops;
    std::string text;
  } cases[] = {
      {"new Login refused", {"Fault-InvalidLogin.xml"}, {"CreateContainerView", "Login"}, kInvalidLoginText},
      {"repeat fails again",
       {"Login.xml", "Fault-NotAuthenticated.xml"},
       {"CreateContainerView", "Login", "CreateContainerView"},
       kNotAuthenticatedText},
  };
  for (const Case& k : cases) {
    LoggedInClient h("secret");
    h.host.script = {Response("Fault-NotAuthenticated.xml")};
    // These follow the first fault in order, one for each request the client is expected to send.
    for (const auto& r : k.replies) h.host.script.push_back(Response(r));
    auto vms = ListVms(*h.client);
    ASSERT_FALSE(vms) << k.name;
    EXPECT_EQ(vms.error().text, k.text) << k.name;
    EXPECT_EQ(h.host.Operations(), k.ops) << k.name;
  }
}

// Only the fault name NotAuthenticated leads to a new Login. Any other fault, here NoPermission,
// ends Request after the first exchange, with the fault's text and name kept for the caller.
TEST(ExpiredSession, OtherFaultsAreNotRetried) {
  LoggedInClient h("secret");
  h.host.script = {fake::Answer(fake::FaultBody("NoPermission", "Permission to perform this operation was denied."))};
  auto vms = ListVms(*h.client);
  ASSERT_FALSE(vms);
  EXPECT_EQ(vms.error().text, "ServerFaultCode: Permission to perform this operation was denied.");
  EXPECT_EQ(vms.error().fault, "NoPermission");
  EXPECT_EQ(h.host.Operations(), (Ops{"CreateContainerView"}));
}

// Logout ends the session as the reference request does; its failures are
// returned unchanged, and an ended session is no reason to log in again.
TEST(Logout, SendsTheReferenceRequestAndNeverLogsInAgain) {
  struct Case {
    const char* name;
    fake::Reply reply;
    std::string text;  // empty: success
  } cases[] = {
      {"ended", Response("Logout.xml"), ""},
      {"session already gone", Response("Fault-NotAuthenticated.xml"), kNotAuthenticatedText},
      {"held", fake::Silence(), fake::kDeadlineText},
  };
  for (Case& c : cases) {
    LoggedInClient h("secret");
    // The Login reply is a spare. A client that wrongly logged in again would get an answer and
    // show up as a second request, which the size check below catches.
    h.host.script = {c.reply, Response("Login.xml")};
    base::Deadline deadline = h.host.clock.Now() + std::chrono::seconds(5);
    base::Status st = h.client->Logout(deadline);
    // Success is mapped to an empty string, so the error is read only when there is one.
    EXPECT_EQ(st ? std::string() : st.error().text, c.text) << c.name;
    ASSERT_EQ(h.host.sent.size(), 1u) << c.name;
    EXPECT_EQ(h.host.sent[0].request, Request("Logout.xml")) << c.name;
    // The deadline must arrive unchanged; the "held" case depends on it to end at all.
    EXPECT_EQ(h.host.sent[0].deadline, deadline) << c.name;
  }
}

}  // namespace
}  // namespace vmomi
