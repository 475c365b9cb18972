#include "vmomi/task_group.h"

#include <gtest/gtest.h>

#include "vmomi/connector.h"
#include "vmomi/testing/logged_in_client.h"

namespace vmomi {
namespace {

using fake::Answer;
using fake::Request;
using fake::Response;
using Ops = std::vector<std::string>;
using std::chrono::seconds;

constexpr char kTask1[] = "haTask-1-vim.VirtualMachine.reset-123";
constexpr char kTask2[] = "haTask-2-vim.VirtualMachine.reset-124";
constexpr char kEof[] = "Post \"https://esxi.localdomain/sdk\": EOF";

// One PropertyFilterUpdate about `task`, around `objectContent` (its
// changeSet and missingSet entries).
std::string Filter(const std::string& task, const std::string& objectContent) {
  return "<filterSet><filter type=\"PropertyFilter\">session[52a1]52d4</filter><objectSet><kind>modify</kind>"
         "<obj type=\"Task\">" + task + "</obj>" + objectContent + "</objectSet></filterSet>";
}
std::string Update(const std::string& version, const std::string& filters) {
  return fake::ReplyBody("WaitForUpdatesEx", "<returnval><version>" + version + "</version>" + filters + "</returnval>");
}
std::string Info(const std::string& state, const std::string& more = "") {
  return "<changeSet><name>info</name><op>assign</op><val xsi:type=\"TaskInfo\"><state>" + state + "</state>" + more +
         "</val></changeSet>";
}
std::string Failed(const std::string& message) {
  return Info("error", "<error><localizedMessage>" + message + "</localizedMessage></error>");
}
std::string Missing(const std::string& type) {
  return "<missingSet><path>info</path><fault><fault xsi:type=\"" + type + "\"></fault></fault></missingSet>";
}
std::string Text(const base::Status& st) { return st ? "-" : st.error().text; }

struct Group : fake::LoggedInClient {
  TaskGroup group{*client};
  base::Deadline start = host.clock.Now();

  TaskHandle Handle(const std::string& task) { return TaskHandle{client.get(), {"Task", task}}; }
  // The ends of every call of Next until none is pending, as id -> text.
  std::map<size_t, std::string> Drain() {
    std::map<size_t, std::string> ends;
    while (group.Pending() > 0)
      for (TaskEnd& e : group.Next()) ends[e.id] = Text(e.result);
    return ends;
  }
};

TEST(TaskGroup, TwoTasksShareOneCollectorAndOneWaitLoop) {
  Group g;
  g.host.script = {Response("CreatePropertyCollector.xml"), Response("CreateFilter.xml"), Response("CreateFilter.xml"),
                   Answer(Update("1", Filter(kTask1, Info("running")) + Filter(kTask2, Failed("refused")))),
                   Answer(Update("2", Filter(kTask1, Info("success", "<result xsi:type=\"xsd:string\">[ds1] db/db-1.png</result>")))),
                   Response("DestroyPropertyCollector.xml")};
  base::Deadline d1 = g.start + seconds(60), d2 = g.start + seconds(61);
  EXPECT_EQ(g.group.Add(g.Handle(kTask1), d1), 0u);
  EXPECT_EQ(g.group.Add(g.Handle(kTask2), d2), 1u);
  EXPECT_EQ(g.group.Pending(), 2u);
  std::vector<TaskEnd> first = g.group.Next();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].id, 1u);
  EXPECT_EQ(Text(first[0].result), "refused");
  std::vector<TaskEnd> second = g.group.Next();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].id, 0u);
  EXPECT_EQ(Text(second[0].result), "-");
  // A Task's result comes with its success; a failure has none.
  EXPECT_EQ(second[0].value, "[ds1] db/db-1.png");
  EXPECT_EQ(first[0].value, "");
  EXPECT_EQ(g.group.Pending(), 0u);
  EXPECT_TRUE(g.group.Next().empty());
  g.group.Close();

  EXPECT_EQ(g.host.Operations(), (Ops{"CreatePropertyCollector", "CreateFilter", "CreateFilter", "WaitForUpdatesEx",
                                      "WaitForUpdatesEx", "DestroyPropertyCollector"}));
  // The first task's requests are those of the wait on one task.
  EXPECT_EQ(g.host.sent[0].request, Request("CreatePropertyCollector.xml"));
  EXPECT_EQ(g.host.sent[1].request, Request("CreateFilter.xml"));
  EXPECT_EQ(g.host.sent[2].request, fake::ReplaceFirst(Request("CreateFilter.xml"), kTask1, kTask2));
  EXPECT_EQ(g.host.sent[3].request, Request("WaitForUpdatesEx-first.xml"));
  EXPECT_EQ(g.host.sent[5].request, Request("DestroyPropertyCollector.xml"));
  EXPECT_EQ(g.host.WaitVersions(), (std::vector<std::string>{"", "1"}));
  // Each request is bounded by the earliest deadline of the tasks it serves.
  EXPECT_EQ(g.host.sent[1].deadline, d1);
  EXPECT_EQ(g.host.sent[2].deadline, d2);
  EXPECT_EQ(g.host.sent[3].deadline, d1);
  EXPECT_EQ(g.host.sent[4].deadline, d1);
  EXPECT_EQ(g.host.sent[5].deadline, g.host.sent[5].at + kResetTimeLimit);
}

// A task followed in a group ends with the very result that the wait on it
// alone gives, whatever the other task does beside it.
TEST(TaskGroup, EachTaskEndsAsItsOwnWaitWould) {
  struct Case {
    const char* name;
    std::vector<std::string> reports;  // object contents about task 1, one reply each
  } cases[] = {
      {"queued running success", {Info("queued"), Info("running"), Info("success")}},
      {"error with message", {Info("running"), Failed("The attempted operation cannot be performed.")}},
      {"error with an empty message", {Failed("")}},
      {"error without a fault", {Info("error")}},
      {"missing info", {Missing("NoPermission")}},
      {"missing beside a final change", {Info("success") + Missing("vim25:NotAuthenticated")}},
      {"change that is not an assign, then success",
       {"<changeSet><name>info</name><op>remove</op></changeSet>", Info("success")}},
      {"empty change set judges the earlier success", {Info("running"), "", Info("success")}},
  };
  for (const Case& c : cases) {
    // Alone, through AwaitTask.
    fake::LoggedInClient alone;
    alone.host.script = {Response("CreatePropertyCollector.xml"), Response("CreateFilter.xml")};
    for (size_t i = 0; i < c.reports.size(); ++i)
      alone.host.script.push_back(Answer(Update(std::to_string(i + 1), Filter(kTask1, c.reports[i]))));
    alone.host.script.push_back(Response("DestroyPropertyCollector.xml"));
    TaskHandle handle{alone.client.get(), {"Task", kTask1}};
    std::string want = Text(handle.AwaitTask(alone.host.clock.Now() + seconds(60)));

    // In a group, beside a task that runs longer and one that fails at once.
    Group g;
    g.host.script = {Response("CreatePropertyCollector.xml"), Response("CreateFilter.xml"),
                     Response("CreateFilter.xml")};
    for (size_t i = 0; i < c.reports.size(); ++i) {
      std::string other = i == 0 ? Filter(kTask2, Info("running")) : "";
      g.host.script.push_back(Answer(Update(std::to_string(i + 1), other + Filter(kTask1, c.reports[i]))));
    }
    g.host.script.push_back(Answer(Update("9", Filter(kTask2, Failed("later")))));
    g.group.Add(g.Handle(kTask1), g.start + seconds(60));
    g.group.Add(g.Handle(kTask2), g.start + seconds(60));
    std::map<size_t, std::string> ends = g.Drain();
    EXPECT_EQ(ends[0], want) << c.name;
    EXPECT_EQ(ends[1], "later") << c.name;
  }
}

TEST(TaskGroup, EachTaskHasItsOwnDeadline) {
  Group g;
  g.host.script = {Response("CreatePropertyCollector.xml"), Response("CreateFilter.xml"), Response("CreateFilter.xml"),
                   Answer(Update("1", Filter(kTask1, Info("running")) + Filter(kTask2, Info("running"))))};
  g.group.Add(g.Handle(kTask1), g.start + seconds(60));
  // The second task starts 30 s later.
  g.host.clock.Advance(seconds(30));
  g.group.Add(g.Handle(kTask2), g.start + seconds(90));
  g.host.forever = fake::Silence();

  std::vector<TaskEnd> first = g.group.Next();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].id, 0u);
  EXPECT_EQ(Text(first[0].result), fake::kDeadlineText);
  EXPECT_EQ(g.host.clock.Now(), g.start + seconds(60));

  std::vector<TaskEnd> second = g.group.Next();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].id, 1u);
  EXPECT_EQ(Text(second[0].result), fake::kDeadlineText);
  EXPECT_EQ(g.host.clock.Now(), g.start + seconds(90));
  // The wait that the first deadline cut short goes on from the same version.
  EXPECT_EQ(g.host.WaitVersions(), (std::vector<std::string>{"", "1", "1"}));
  for (const auto& op : g.host.Operations()) EXPECT_NE(op, "CancelWaitForUpdates");

  g.host.forever.reset();
  g.host.script = {Response("DestroyPropertyCollector.xml")};
  g.group.Close();
  EXPECT_EQ(g.host.Operations().back(), "DestroyPropertyCollector");
  EXPECT_GE(g.host.sent.back().at, g.start + seconds(90));
}

TEST(TaskGroup, UpdatesAboutTasksNoLongerFollowedAreSkipped) {
  Group g;
  g.host.script = {Response("CreatePropertyCollector.xml"), Response("CreateFilter.xml"), Response("CreateFilter.xml"),
                   Answer(Update("1", Filter(kTask1, Info("success")) + Filter("haTask-9", Failed("stranger")))),
                   // The first task is reported again after its end: no second end.
                   Answer(Update("2", Filter(kTask1, Failed("again")) + Filter(kTask2, Info("success"))))};
  g.group.Add(g.Handle(kTask1), g.start + seconds(60));
  g.group.Add(g.Handle(kTask2), g.start + seconds(60));
  std::vector<std::pair<size_t, std::string>> ends;
  while (g.group.Pending() > 0)
    for (TaskEnd& e : g.group.Next()) ends.emplace_back(e.id, Text(e.result));
  EXPECT_EQ(ends, (std::vector<std::pair<size_t, std::string>>{{0, "-"}, {1, "-"}}));
}

TEST(TaskGroup, FailuresOfTheExchanges) {
  const std::string denied = fake::FaultBody("NoPermission", "denied");
  {
    // A failed wait ends every task followed with its error and destroys the
    // collector; a task added afterwards gets a new one.
    Group g;
    g.host.script = {Response("CreatePropertyCollector.xml"), Response("CreateFilter.xml"), Response("CreateFilter.xml"),
                     Answer(Update("1", Filter(kTask1, Info("running")))), fake::Failure(kEof),
                     Response("DestroyPropertyCollector.xml")};
    g.group.Add(g.Handle(kTask1), g.start + seconds(60));
    g.group.Add(g.Handle(kTask2), g.start + seconds(60));
    EXPECT_EQ(g.Drain(), (std::map<size_t, std::string>{{0, kEof}, {1, kEof}}));
    EXPECT_EQ(g.host.Operations().back(), "DestroyPropertyCollector");
    g.host.script = {Response("CreatePropertyCollector.xml"), Response("CreateFilter.xml"),
                     Answer(Update("1", Filter(kTask1, Info("success"))))};
    g.group.Add(g.Handle(kTask1), g.host.clock.Now() + seconds(60));
    EXPECT_EQ(g.Drain(), (std::map<size_t, std::string>{{2, "-"}}));
    // The new collector's wait starts without a version.
    EXPECT_EQ(g.host.WaitVersions(), (std::vector<std::string>{"", "1", ""}));
  }
  {
    // A collector that cannot be made ends the task being added; the next
    // task tries again.
    Group g;
    g.host.script = {Answer(denied), Response("CreatePropertyCollector.xml"), Response("CreateFilter.xml"),
                     Answer(Update("1", Filter(kTask2, Info("success"))))};
    g.group.Add(g.Handle(kTask1), g.start + seconds(60));
    g.group.Add(g.Handle(kTask2), g.start + seconds(60));
    EXPECT_EQ(g.Drain(), (std::map<size_t, std::string>{{0, "ServerFaultCode: denied"}, {1, "-"}}));
  }
  {
    // A filter that fails ends its own task only.
    Group g;
    g.host.script = {Response("CreatePropertyCollector.xml"), Answer(denied), Response("CreateFilter.xml"),
                     Answer(Update("1", Filter(kTask2, Info("success"))))};
    g.group.Add(g.Handle(kTask1), g.start + seconds(60));
    g.group.Add(g.Handle(kTask2), g.start + seconds(60));
    EXPECT_EQ(g.Drain(), (std::map<size_t, std::string>{{0, "ServerFaultCode: denied"}, {1, "-"}}));
    EXPECT_EQ(g.host.Operations(), (Ops{"CreatePropertyCollector", "CreateFilter", "CreateFilter", "WaitForUpdatesEx"}));
  }
  {
    // A host's fault that reads like the deadline, before any deadline has
    // passed, is a failure like any other.
    Group g;
    g.host.script = {Response("CreatePropertyCollector.xml"), Response("CreateFilter.xml"), Response("CreateFilter.xml"),
                     Answer(fake::FaultBody("SystemError", "context deadline exceeded")),
                     Response("DestroyPropertyCollector.xml")};
    g.group.Add(g.Handle(kTask1), g.start + seconds(60));
    g.group.Add(g.Handle(kTask2), g.start + seconds(90));
    const std::string text = "ServerFaultCode: context deadline exceeded";
    EXPECT_EQ(g.Drain(), (std::map<size_t, std::string>{{0, text}, {1, text}}));
    EXPECT_EQ(g.host.Operations().back(), "DestroyPropertyCollector");
  }
}

}  // namespace
}  // namespace vmomi
