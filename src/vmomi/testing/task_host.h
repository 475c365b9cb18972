// A host for the tests of resets: each ResetVM_Task starts a Task that ends
// as its machine's plan says, on the fake clock, and the host's property
// collectors report the ends as the API does, to the wait on one Task and to
// a group alike. Header-only; answers once the ScriptedHost's script is used up.
#pragma once

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vmomi/testing/fake_caller.h"

namespace vmomi::fake {

// What the host does with a machine's reset.
struct TaskPlan {
  base::Duration takes{};              // from ResetVM_Task to the Task's end
  std::optional<std::string> error{};  // the Task ends in error with this localizedMessage
  bool never = false;                  // the Task never ends
  std::optional<std::string> refused{};  // ResetVM_Task gets a fault with this faultstring
  // A CreateScreenshot_Task of the machine: its Task ends in success after
  // this long, its result "[datastore1] VM/VM-N.png"
  base::Duration screenshotTakes{};
  bool screenshotRefused = false;  // CreateScreenshot_Task gets a NoPermission fault
};

class TaskHost {
 public:
  explicit TaskHost(ScriptedHost& host) : host_(host) {
    host_.responder = [this](std::string_view request, std::optional<base::Deadline> deadline) {
      return Answer(request, deadline);
    };
  }
  TaskHost(const TaskHost&) = delete;
  TaskHost& operator=(const TaskHost&) = delete;

  std::map<std::string, TaskPlan> plans;  // by the machine's reference ("vm-1")
  TaskPlan plan{};                        // of the machines without one

  // Each ResetVM_Task that reached the host (refused ones too): its machine and when.
  struct Started {
    std::string vm;
    base::TimePoint at;
  };
  std::vector<Started> started;
  // Each CreateScreenshot_Task: its machine and when.
  std::vector<Started> screenshots;
  // Tasks that ran at the same time, at most.
  size_t mostAtOnce = 0;

  // The machines of the Tasks started, in order.
  std::vector<std::string> Machines() const {
    std::vector<std::string> vms;
    for (const Started& s : started) vms.push_back(s.vm);
    return vms;
  }

 private:
  struct Task {
    std::string vm;
    TaskPlan plan;
    base::TimePoint start;
    std::string result{};  // the TaskInfo's result when it ends in success
    std::optional<base::TimePoint> End() const {
      if (plan.never) return std::nullopt;
      return start + plan.takes;
    }
  };
  struct Collector {
    std::vector<std::string> filters;  // the Tasks followed
    std::set<std::string> reported;    // whose end has been reported
    int version = 0;
  };

  static std::string Between(std::string_view text, std::string_view open, std::string_view close) {
    size_t a = text.find(open);
    if (a == std::string_view::npos) return {};
    a += open.size();
    return std::string(text.substr(a, text.find(close, a) - a));
  }
  static std::string This(std::string_view request) {
    size_t at = request.find("<_this ");
    return at == std::string_view::npos ? std::string() : Between(request.substr(at), "\">", "</_this>");
  }

  std::optional<Reply> Answer(std::string_view request, std::optional<base::Deadline> deadline) {
    std::string op = OperationOf(request);
    base::TimePoint now = host_.clock.Now();
    if (op == "ResetVM_Task") {
      std::string vm = This(request);
      auto it = plans.find(vm);
      TaskPlan p = it != plans.end() ? it->second : plan;
      started.push_back({vm, now});
      if (p.refused) return Answer(FaultBody("InvalidPowerState", *p.refused));
      std::string ref = "haTask-" + vm + "-vim.VirtualMachine.reset-" + std::to_string(++counter_);
      tasks_[ref] = Task{vm, p, now};
      size_t running = 0;
      for (const auto& [r, t] : tasks_)
        if (!t.End() || *t.End() > now) ++running;
      mostAtOnce = std::max(mostAtOnce, running);
      return Answer(ReplyBody("ResetVM_Task", "<returnval type=\"Task\">" + ref + "</returnval>"));
    }
    if (op == "CreateScreenshot_Task") {
      std::string vm = This(request);
      auto it = plans.find(vm);
      TaskPlan p = it != plans.end() ? it->second : plan;
      screenshots.push_back({vm, now});
      if (p.screenshotRefused) return Answer(FaultBody("NoPermission", "Permission to perform this operation was denied."));
      std::string n = std::to_string(++counter_);
      std::string ref = "haTask-" + vm + "-vim.VirtualMachine.createScreenshot-" + n;
      tasks_[ref] = Task{vm, TaskPlan{.takes = p.screenshotTakes}, now, "[datastore1] " + vm + "/" + vm + "-" + n + ".png"};
      return Answer(ReplyBody(op, "<returnval type=\"Task\">" + ref + "</returnval>"));
    }
    if (op == "CreatePropertyCollector") {
      std::string ref = "session[52a1]pc" + std::to_string(++counter_);
      collectors_[ref] = Collector{};
      return Answer(ReplyBody(op, "<returnval type=\"PropertyCollector\">" + ref + "</returnval>"));
    }
    if (op == "CreateFilter") {
      collectors_[This(request)].filters.push_back(Between(request, "<obj type=\"Task\">", "</obj>"));
      return Answer(ReplyBody(op, "<returnval type=\"PropertyFilter\">session[52a1]f" + std::to_string(++counter_) +
                                      "</returnval>"));
    }
    if (op == "DestroyPropertyCollector") {
      collectors_.erase(This(request));
      return Answer(ReplyBody(op, ""));
    }
    if (op != "WaitForUpdatesEx") return std::nullopt;
    Collector& c = collectors_[This(request)];
    // The host holds the request until the next of its Tasks ends.
    std::optional<base::TimePoint> next;
    for (const std::string& ref : c.filters) {
      if (c.reported.count(ref) > 0) continue;
      if (auto end = tasks_[ref].End()) next = next ? std::min(*next, std::max(*end, now)) : std::max(*end, now);
    }
    if (!next || (deadline && *next >= *deadline)) return Silence();
    std::string filters;
    for (const std::string& ref : c.filters) {
      const Task& t = tasks_[ref];
      if (c.reported.count(ref) > 0 || !t.End() || *t.End() > *next) continue;
      c.reported.insert(ref);
      std::string val = "<state>" + std::string(t.plan.error ? "error" : "success") + "</state>";
      if (t.plan.error) val += "<error><localizedMessage>" + *t.plan.error + "</localizedMessage></error>";
      if (!t.result.empty()) val += "<result xsi:type=\"xsd:string\">" + t.result + "</result>";
      filters += "<filterSet><filter type=\"PropertyFilter\">f</filter><objectSet><kind>modify</kind>"
                 "<obj type=\"Task\">" + ref + "</obj><changeSet><name>info</name><op>assign</op>"
                 "<val xsi:type=\"TaskInfo\">" + val + "</val></changeSet></objectSet></filterSet>";
    }
    Reply r = Answer(ReplyBody(op, "<returnval><version>" + std::to_string(++c.version) + "</version>" + filters +
                                      "</returnval>"));
    r.takes = *next - now;
    return r;
  }

  static Reply Answer(std::string body) { return fake::Answer(std::move(body)); }

  ScriptedHost& host_;
  int counter_ = 0;
  std::map<std::string, Task> tasks_;
  std::map<std::string, Collector> collectors_;
};

}  // namespace vmomi::fake
