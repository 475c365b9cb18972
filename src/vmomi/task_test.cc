/*
 * Runs the wait on one Task against a scripted host and checks both what the caller gets and what
 * was sent. A test queues the replies in the order of the requests: the collector's creation, the
 * filter, the updates, then the destroy. The wait then runs on the host's clock, and the test
 * compares the error or value, the operations, the versions carried and the deadlines of the
 * requests. Wait holds the client, the handle and a deadline of 60 s for one such run.
 */
#include <gtest/gtest.h>

#include "vmomi/connector.h"
#include "vmomi/testing/logged_in_client.h"
#include "vmomi/vm.h"

namespace vmomi {
namespace {

using fake::Answer;
using fake::Request;
using fake::Response;
using Ops = std::vector<std::string>;
using std::chrono::seconds;

// Has to match the message in the error fixture to the letter, because the tests search for it
// there in order to replace it.
constexpr char kTaskError[] = "The attempted operation cannot be performed in the current state (Powered off).";
// The whole exchange of a wait that its first update reply ends; a further reply would add another
// WaitForUpdatesEx before the destroy.
const Ops kFour = {"CreatePropertyCollector", "CreateFilter", "WaitForUpdatesEx", "DestroyPropertyCollector"};

// A WaitForUpdatesEx reply with one filter update and one object update
// around `objectContent` (its changeSet and missingSet entries).
std::string Update(const std::string& version, const std::string& objectContent) {
  // The Task named here is the one that Wait's handle holds, so the update is about the Task
  // waited for.
  return fake::ReplyBody("WaitForUpdatesEx",
                         "<returnval><version>" + version +
                             "</version><filterSet><filter type=\"PropertyFilter\">session[52a1]52d4</filter>"
                             "<objectSet><kind>modify</kind><obj type=\"Task\">haTask-1-vim.VirtualMachine.reset-123"
                             "</obj>" + objectContent + "</objectSet></filterSet></returnval>");
}
// `more` lands inside the `val` after the state, which is where a test puts an `error` or a
// `result` element.
std::string Info(const std::string& state, const std::string& more = "") {
  return "<val xsi:type=\"TaskInfo\"><key>haTask-1</key><state>" + state + "</state>" + more + "</val>";
}
// An empty `val` gives a change without a value, even when the operation is an assign.
std::string Change(const std::string& name, const std::string& op, const std::string& val) {
  return "<changeSet><name>" + name + "</name><op>" + op + "</op>" + val + "</changeSet>";
}
// The message "no" differs from every fault type used, so a wait that reported it in place of the
// type would be noticed.
std::string Missing(const std::string& type) {
  return "<missingSet><path>info</path><fault><fault xsi:type=\"" + type +
         "\"></fault><localizedMessage>no</localizedMessage></fault></missingSet>";
}

struct Wait : fake::LoggedInClient {
  // The base class is built before the members, so `client` and `host` are there for these two
  // initialisers.
  TaskHandle handle{client.get(), {"Task", "haTask-1-vim.VirtualMachine.reset-123"}};
  base::Deadline deadline = host.clock.Now() + seconds(60);

  // Runs the wait with the collector's creation and the filter answered.
  base::Status Run(std::vector<fake::Reply> updates, fake::Reply destroy = Response("DestroyPropertyCollector.xml")) {
    // Assigning the script drops whatever was queued before, so a run starts from exactly these
    // replies.
    host.script = {Response("CreatePropertyCollector.xml"), Response("CreateFilter.xml")};
    for (auto& u : updates) host.script.push_back(std::move(u));
    // Queued last for failing runs as well: the collector is to be destroyed however the wait
    // ended.
    host.script.push_back(std::move(destroy));
    return handle.AwaitTask(deadline);
  }
};

TEST(AwaitTask, TaskEndedAtTheFirstReplySendsExactlyFourReferenceRequests) {
  Wait w;
  auto st = w.Run({Response("WaitForUpdatesEx-success.xml")});
  ASSERT_TRUE(st) << st.error().text;
  ASSERT_EQ(w.host.Operations(), kFour);
  EXPECT_EQ(w.host.sent[0].request, Request("CreatePropertyCollector.xml"));
  EXPECT_EQ(w.host.sent[1].request, Request("CreateFilter.xml"));
  EXPECT_EQ(w.host.sent[2].request, Request("WaitForUpdatesEx-first.xml"));
  EXPECT_EQ(w.host.sent[3].request, Request("DestroyPropertyCollector.xml"));
  // Set-up and wait share the caller's one deadline, so time spent on the first two requests is
  // taken from the wait.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(w.host.sent[i].deadline, w.deadline) << i;
  // The collector goes under a limit of its own.
  EXPECT_EQ(w.host.sent[3].deadline, w.host.sent[3].at + kResetTimeLimit);
}

TEST(AwaitTask, FollowsQueuedRunningSuccessCarryingTheVersion) {
  // Replies arrive in pieces of any size.
  for (size_t chunk : {size_t{1}, size_t{5}, size_t{1} << 20}) {
    Wait w;
    // At 1, every tag and every version is split between pieces, so the reader has to carry its
    // state from one piece to the next.
    w.host.chunk = chunk;
    auto st = w.Run({Response("WaitForUpdatesEx-queued.xml"), Response("WaitForUpdatesEx-running.xml"),
                     Response("WaitForUpdatesEx-success.xml")});
    ASSERT_TRUE(st) << st.error().text;
    // Each request carries the version of the reply before it: none at first, "1" after the queued
    // reply, "2" after the running one.
    EXPECT_EQ(w.host.WaitVersions(), (std::vector<std::string>{"", "1", "2"})) << chunk;
    // Index 3 is the second wait, after the creation, the filter and the first wait; it is the
    // first request that carries a version.
    EXPECT_EQ(w.host.sent[3].request, Request("WaitForUpdatesEx-next.xml")) << chunk;
    EXPECT_EQ(w.host.sent[5].request, Request("DestroyPropertyCollector.xml")) << chunk;
    // Two requests of set-up, three waits and one destroy make six.
    EXPECT_EQ(w.host.sent.size(), 6u) << chunk;
  }
}

TEST(AwaitTask, TaskErrorGivesItsLocalizedMessageExactly) {
  // Most cases are this one reply with a single piece replaced, so a differing outcome comes from
  // that piece alone.
  std::string error = fake::ReadFixture("responses/WaitForUpdatesEx-error.xml");
  const std::string message = std::string("<localizedMessage>") + kTaskError + "</localizedMessage>";
  struct Case {
    const char* name;
    std::string reply;
    std::string text;
    std::string fault = "InvalidPowerState";  // the task's fault type, for the caller to tell apart
  } cases[] = {
      {"message", error, kTaskError},
      {"empty message", fake::ReplaceFirst(error, message, "<localizedMessage></localizedMessage>"), ""},
      {"no message", fake::ReplaceFirst(error, message, ""), ""},
      // The host reports no fault at all: still a failure, naming the task.
      {"no error member", Update("1", Change("info", "assign", Info("error"))),
       "host task \"haTask-1-vim.VirtualMachine.reset-123\" ended in error without a fault", ""},
      {"markup in the message",
       fake::ReplaceFirst(error, message, "<localizedMessage>a &lt;b&gt; &amp; &quot;c&quot;</localizedMessage>"),
       "a <b> & \"c\""},
      {"fault without a type",
       fake::ReplaceFirst(error, "<fault xsi:type=\"InvalidPowerState\">", "<fault>"), kTaskError, ""},
      {"controls in the message",
       fake::ReplaceFirst(error, message, "<localizedMessage>x&#10;restart vm succeeded&#x9B;&#x202E;</localizedMessage>"),
       "x\\nrestart vm succeeded\\u009b\\u202e"},
      {"controls in the fault type",
       fake::ReplaceFirst(error, "<fault xsi:type=\"InvalidPowerState\">", "<fault xsi:type=\"Invalid&#10;\">"),
       kTaskError, "Invalid\\n"},
  };
  for (const Case& c : cases) {
    Wait w;
    // An entity such as &#10; has five characters and cannot fit in one piece of three, so
    // decoding has to work across pieces.
    w.host.chunk = 3;
    auto st = w.Run({Response("WaitForUpdatesEx-queued.xml"), Answer(c.reply)});
    // An ASSERT leaves the whole test and not just this case, which keeps error() from being read
    // on a success.
    ASSERT_FALSE(st) << c.name;
    // The expected "\\n" is a backslash and an n. A line feed decoded from &#10; comes out
    // escaped, so a host's message cannot begin a line of its own, such as one that claims
    // success.
    EXPECT_EQ(st.error().text, c.text) << c.name;
    EXPECT_EQ(st.error().fault, c.fault) << c.name;
    // Set even when text and fault type are both empty or absent; it separates a Task that failed
    // from a wait that failed.
    EXPECT_TRUE(st.error().taskFailed) << c.name;
    EXPECT_EQ(w.host.Operations().back(), "DestroyPropertyCollector") << c.name;
  }
}

TEST(AwaitResult, GivesTheEndedTasksResultAsText) {
  std::string shot = fake::ReadFixture("responses/WaitForUpdatesEx-screenshot-success.xml");
  // The element as it stands in the fixture; the cases swap it whole for another path.
  const std::string result = "<result xsi:type=\"xsd:string\">[datastore1] db/db-1.png</result>";
  struct Case {
    const char* name;
    std::vector<fake::Reply> updates;
    std::string path;
  } cases[] = {
      {"fixture", {Answer(shot)}, "[datastore1] db/db-1.png"},
      {"after queued and running",
       {Response("WaitForUpdatesEx-queued.xml"), Response("WaitForUpdatesEx-running.xml"), Answer(shot)},
       "[datastore1] db/db-1.png"},
      // Hosts also name the file by its volume path; markup is decoded.
      {"volume path",
       {Answer(fake::ReplaceFirst(shot, result,
                                  "<result xsi:type=\"xsd:string\">/vmfs/volumes/5f1c-&amp;/db/db-1.png</result>"))},
       "/vmfs/volumes/5f1c-&/db/db-1.png"},
      {"controls in the path",
       {Answer(fake::ReplaceFirst(shot, result,
                                  "<result xsi:type=\"xsd:string\">[ds] db&#10;x&#x202E;.png</result>"))},
       "[ds] db\\nx\\u202e.png"},
      // A reset's task carries no result.
      {"no result", {Response("WaitForUpdatesEx-success.xml")}, ""},
      // The result of the last TaskInfo counts, not one taken earlier.
      {"result replaced",
       {Answer(Update("1", Change("info", "assign", Info("running", "<result xsi:type=\"xsd:string\">old</result>")))),
        Answer(Update("2", Change("info", "assign", Info("success", "<result xsi:type=\"xsd:string\">new</result>"))))},
       "new"},
  };
  // Not const, because the replies are moved out of the case into the script.
  for (Case& c : cases) {
    Wait w;
    w.host.chunk = 7;
    // Spelled out here because Run calls AwaitTask, which gives a status without the result text.
    w.host.script = {Response("CreatePropertyCollector.xml"), Response("CreateFilter.xml")};
    for (auto& u : c.updates) w.host.script.push_back(std::move(u));
    w.host.script.push_back(Response("DestroyPropertyCollector.xml"));
    auto path = w.handle.AwaitResult(w.deadline);
    // A Task without a result is still a success: AwaitResult then gives an empty path, not an
    // error.
    ASSERT_TRUE(path) << c.name << ": " << path.error().text;
    EXPECT_EQ(*path, c.path) << c.name;
    EXPECT_EQ(w.host.Operations().back(), "DestroyPropertyCollector") << c.name;
  }
}

TEST(AwaitTask, ReplyWithoutUpdateSetIsAskedAgainWithTheSameVersion) {
  Wait w;
  auto st = w.Run({Response("WaitForUpdatesEx-noupdates.xml"), Response("WaitForUpdatesEx-queued.xml"),
                   Response("WaitForUpdatesEx-noupdates.xml"), Response("WaitForUpdatesEx-success.xml")});
  ASSERT_TRUE(st) << st.error().text;
  // The first reply brings no version, so the second request is as bare as the first. The queued
  // reply brings "1", which is sent twice because the reply in between has no UpdateSet.
  EXPECT_EQ(w.host.WaitVersions(), (std::vector<std::string>{"", "", "1", "1"}));
}

// Only an `assign` of `info` with a `val` is taken; other change sets judge
// the TaskInfo taken earlier again, or go on without one.
TEST(AwaitTask, ChangesThatAreNotAnAssignedInfoAreSkipped) {
  // This finished state is also put into changes that must not count. Were one of them taken, the
  // wait would end early, with fewer requests than replies.
  const std::string success = Info("success");
  struct Case {
    const char* name;
    std::vector<std::string> replies;  // the last one ends the wait
    std::string text;                   // "-" for success
  } cases[] = {
      {"not assign, nothing taken yet",
       {Update("1", Change("info", "add", success)), Update("2", Change("info", "assign", Info("error",
                                                                                            "<error><localizedMessage>m"
                                                                                            "</localizedMessage></error>")))},
       "m"},
      {"no val, nothing taken yet",
       {Update("1", Change("info", "assign", "")), Update("2", Change("info", "assign", success))},
       "-"},
      {"other property", {Update("1", Change("info.state", "assign", success)), Update("2", Change("info", "assign", success))}, "-"},
      {"earlier queued judged again",
       {Update("1", Change("info", "assign", Info("queued"))), Update("2", Change("info", "indirectRemove", success)),
        Update("3", Change("info", "assign", "")), Update("4", ""), Update("5", Change("info", "assign", success))},
       "-"},
      {"last accepted change of a set counts",
       {Update("1", Change("info", "assign", Info("error", "<error><localizedMessage>first</localizedMessage></error>")) +
                        Change("info", "assign", success) + Change("info", "remove", ""))},
       "-"},
  };
  for (const Case& c : cases) {
    Wait w;
    std::vector<fake::Reply> replies;
    for (const auto& r : c.replies) replies.push_back(Answer(r));
    auto st = w.Run(replies);
    EXPECT_EQ(st ? "-" : st.error().text, c.text) << c.name;
    // One wait for each reply shows that the end came at the last one, neither sooner nor later.
    EXPECT_EQ(w.host.WaitVersions().size(), c.replies.size()) << c.name;
    EXPECT_EQ(w.host.Operations().back(), "DestroyPropertyCollector") << c.name;
    // Nothing left over means that the destroy took the last reply.
    EXPECT_TRUE(w.host.script.empty()) << c.name;
  }
}

TEST(AwaitTask, MissingInfoFailsWithTheBareFaultType) {
  struct Case {
    const char* name;
    std::string reply;
    std::string text;
  } cases[] = {
      {"missing", Update("1", Missing("NoPermission")), "NoPermission"},
      {"first of several", Update("1", Missing("vim25:NotAuthenticated") + Missing("NoPermission")), "NotAuthenticated"},
      // The filter's missing properties come before any of its changes.
      {"beside a final change", Update("1", Change("info", "assign", Info("success")) + Missing("NoPermission")),
       "NoPermission"},
      {"controls in the type", Update("1", Missing("No&#10;Permission")), "No\\nPermission"},
  };
  for (const Case& c : cases) {
    Wait w;
    auto st = w.Run({Answer(c.reply)});
    ASSERT_FALSE(st) << c.name;
    // The bare type has lost its prefix, so "vim25:NotAuthenticated" reads "NotAuthenticated", and
    // the message beside the fault is left out.
    EXPECT_EQ(st.error().text, c.text) << c.name;
    // The Task's end is unknown, not an error state.
    EXPECT_FALSE(st.error().taskFailed) << c.name;
    // A single WaitForUpdatesEx: a missing `info` ends the wait at once, with no further request
    // in the hope of a later value.
    EXPECT_EQ(w.host.Operations(), kFour) << c.name;
  }
}

TEST(AwaitTask, TaskThatNeverEndsGivesTheDeadlineErrorAfterTheCollectorIsDestroyed) {
  struct Case {
    const char* name;
    fake::Reply forever;
  } cases[] = {
      {"host reports running every 20 s", Response("WaitForUpdatesEx-running.xml", seconds(20))},
      {"host holds the request", fake::Silence()},
  };
  for (const Case& c : cases) {
    Wait w;
    w.host.script = {Response("CreatePropertyCollector.xml"), Response("CreateFilter.xml")};
    // Answers what the script does not. No reply is scripted for the destroy, so it meets this one
    // too, and the deadline's error must still be what the caller gets.
    w.host.forever = c.forever;
    auto st = w.handle.AwaitTask(w.deadline);
    w.host.forever.reset();
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().text, fake::kDeadlineText) << c.name;
    EXPECT_FALSE(st.error().taskFailed) << c.name;
    // Guards against giving up early: the error may come only once the 60 s have really passed on
    // the host's clock.
    EXPECT_GE(w.host.clock.Now(), w.deadline) << c.name;
    const fake::Sent& last = w.host.sent.back();
    EXPECT_EQ(fake::OperationOf(last.request), "DestroyPropertyCollector") << c.name;
    // Sent when the caller's deadline is already over, which is why the destroy needs a limit of
    // its own.
    EXPECT_GE(last.at, w.deadline) << c.name;
    for (const auto& op : w.host.Operations()) EXPECT_NE(op, "CancelWaitForUpdates") << c.name;
  }
}

TEST(AwaitTask, DeadlineDuringTheSetUp) {
  Wait w;
  // A reply due at 60 s meets a deadline of 60 s: arriving exactly at the limit counts as too
  // late.
  w.host.script = {Response("CreatePropertyCollector.xml", seconds(60)), Response("DestroyPropertyCollector.xml")};
  auto st = w.handle.AwaitTask(w.deadline);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, fake::kDeadlineText);
  // The CreatePropertyCollector reply came too late to be read: nothing to destroy.
  EXPECT_EQ(w.host.Operations(), (Ops{"CreatePropertyCollector"}));

  Wait v;
  // The creation takes 59 s and the filter 1 s, which together reach the deadline. This time the
  // collector's name was read in time, so the collector has to be destroyed although no update was
  // ever asked for.
  v.host.script = {Response("CreatePropertyCollector.xml", seconds(59)), Response("CreateFilter.xml", seconds(1)),
                   Response("DestroyPropertyCollector.xml")};
  st = v.handle.AwaitTask(v.deadline);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, fake::kDeadlineText);
  EXPECT_EQ(v.host.Operations(), (Ops{"CreatePropertyCollector", "CreateFilter", "DestroyPropertyCollector"}));
}

TEST(AwaitTask, FailuresOfTheSetUpAndTheDestroy) {
  const std::string denied = fake::FaultBody("NoPermission", "denied");
  {
    Wait w;
    // With the creation refused there is no collector, so no request follows.
    w.host.script = {Answer(denied)};
    auto st = w.handle.AwaitTask(w.deadline);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, "ServerFaultCode: denied");
    EXPECT_EQ(w.host.Operations(), (Ops{"CreatePropertyCollector"}));
  }
  {
    Wait w;
    // Filter and destroy both fail; the caller gets the first error, since the second only
    // concerns the cleanup.
    w.host.script = {Response("CreatePropertyCollector.xml"), Answer(denied),
                     Answer(fake::FaultBody("ManagedObjectNotFound", "gone"))};
    auto st = w.handle.AwaitTask(w.deadline);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, "ServerFaultCode: denied");
    EXPECT_EQ(w.host.Operations(), (Ops{"CreatePropertyCollector", "CreateFilter", "DestroyPropertyCollector"}));
  }
  {
    Wait w;
    // An exchange that fails without a reply ends the wait with its own text and is not tried
    // again; the refused destroy does not replace it.
    auto st = w.Run({Response("WaitForUpdatesEx-queued.xml"), fake::Failure("Post \"https://esxi.localdomain/sdk\": EOF")},
                    Answer(denied));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, "Post \"https://esxi.localdomain/sdk\": EOF");
    EXPECT_EQ(w.host.Operations().back(), "DestroyPropertyCollector");
  }
  {
    Wait w;
    // The Task has succeeded by then, so a refused destroy must not turn the outcome into a
    // failure.
    auto st = w.Run({Response("WaitForUpdatesEx-success.xml")}, Answer(denied));
    EXPECT_TRUE(st) << st.error().text;
    EXPECT_EQ(w.host.Operations(), kFour);
  }
}

TEST(AwaitTask, SilentDestroyEndsWithinItsOwnLimit) {
  Wait w;
  auto st = w.Run({Response("WaitForUpdatesEx-success.xml")}, fake::Silence());
  EXPECT_TRUE(st) << st.error().text;
  // Index 3 is the destroy. It gets no answer, so the call returns exactly one kResetTimeLimit
  // after sending it, and still with the Task's success.
  EXPECT_EQ(w.host.clock.Now(), w.host.sent[3].at + kResetTimeLimit);
}

TEST(AwaitTask, ExpiredSessionDuringTheWaitLogsInOnce) {
  Wait w;
  auto st = w.Run({Response("WaitForUpdatesEx-queued.xml"), Response("Fault-NotAuthenticated.xml"),
                   Response("Login.xml"), Response("WaitForUpdatesEx-success.xml")});
  ASSERT_TRUE(st) << st.error().text;
  // The second wait meets the expired session; after one Login it is sent again, and the collector
  // and the filter are not made anew.
  EXPECT_EQ(w.host.Operations(), (Ops{"CreatePropertyCollector", "CreateFilter", "WaitForUpdatesEx", "WaitForUpdatesEx",
                                      "Login", "WaitForUpdatesEx", "DestroyPropertyCollector"}));
  // The Login in the middle falls under the caller's deadline too, so logging in cannot prolong
  // the wait.
  EXPECT_EQ(w.host.sent[4].deadline, w.deadline);
  // The repeated wait carries "1" again, because the fault brought no newer version.
  EXPECT_EQ(w.host.WaitVersions(), (std::vector<std::string>{"", "1", "1"}));
}

}  // namespace
}  // namespace vmomi
