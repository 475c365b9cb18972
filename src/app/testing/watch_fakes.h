// Fakes for the tests of the watch loop and start-up: an output that records,
// a prober that follows a script on the fake clock, and machine handles.
#pragma once

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/notifier.h"
#include "app/prober.h"
#include "app/watch.h"
#include "base/clock.h"
#include "base/testing/fake_clock.h"
#include "base/output.h"
#include "vmomi/types.h"
#include "vmomi/testing/logged_in_client.h"
#include "vmomi/vm.h"

namespace app::fake {

using base::fake::FakeClock;

// A message's note as recorded, with copies of its texts.
struct RecordedNote {
  base::Priority priority;
  std::string id, vmName, vmAddr;
  uint64_t cycle;
  bool operator==(const RecordedNote&) const = default;
};

// Keeps each stream whole, plus the order of the messages across streams and
// the note of each message.
class RecordingOutput final : public base::Output {
 public:
  void Write(base::Stream stream, std::string_view m, const base::Note& note) override {
    bool isOut = stream == base::Stream::kOut;
    (isOut ? out : err) += m;
    messages.push_back((isOut ? "out:" : "err:") + std::string(m));
    notes.push_back({base::PriorityOf(stream, note), std::string(note.id), std::string(note.vmName),
                     std::string(note.vmAddr), note.cycle});
  }
  std::string out, err;
  std::vector<std::string> messages;
  std::vector<RecordedNote> notes;  // one per Write, in order (notifications not among them)
};

// Records each notification among the messages of `out`, where its order
// against the output shows.
class RecordingNotifier final : public Notifier {
 public:
  explicit RecordingNotifier(RecordingOutput& out) : out_(out) {}
  void Notify(std::string_view state) override {
    states.emplace_back(state);
    out_.messages.push_back("notify:" + std::string(state));
  }
  std::vector<std::string> states;

 private:
  RecordingOutput& out_;
};

// What a probe for an address does.
struct ProbeScript {
  std::optional<std::string> createError{};  // Create fails with this text
  std::optional<std::string> runError{};     // Run fails with this text
  int replies = 0;                           // replies counted by a run without error
  std::vector<int> firstReplies{};           // replies of the first probes of the address, before `replies`
  base::Duration runTime{};                  // how far Run moves the clock
  // In a parallel run: the lookup of a name fails with this text
  std::optional<std::string> lookupError{};
  // In a parallel run: how long the address takes to be known; the run
  // starts then
  base::Duration lookupTime{};
};

// What the code under test asked of one probe.
struct ProbeRecord {
  std::string addr;
  int count = -1;
  std::chrono::milliseconds timeout{-1};
  int runs = 0;
};

class FakeProber final : public Prober {
 public:
  explicit FakeProber(FakeClock* clock = nullptr) : clock_(clock) {}

  // Addresses without a script get silent runs.
  std::map<std::string, ProbeScript> scripts;
  std::vector<std::shared_ptr<ProbeRecord>> probes;

  base::Result<std::unique_ptr<Probe>> Create(const std::string& addr) override {
    ProbeScript script = scripts[addr];
    if (size_t n = created_[addr]++; n < script.firstReplies.size()) script.replies = script.firstReplies[n];
    if (script.createError) return base::Fail(*script.createError);
    auto record = std::make_shared<ProbeRecord>();
    record->addr = addr;
    probes.push_back(record);
    return std::make_unique<ScriptedProbe>(script, record, clock_);
  }

  // The sizes of the groups run in parallel, in order.
  std::vector<size_t> groups;

  // Runs the scripts of the group: each address is announced after its
  // lookup time, in that order (list order among equal times), and a failed
  // lookup leaves its probe without a run. The clock moves by the longest
  // lookup and run time.
  std::vector<base::Status> RunParallel(std::span<Probe* const> probes, const knownSink& known) override {
    groups.push_back(probes.size());
    std::vector<base::Status> results(probes.size());
    std::vector<size_t> order(probes.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    auto script = [&](size_t i) -> const ProbeScript& { return static_cast<ScriptedProbe*>(probes[i])->script(); };
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return script(a).lookupTime < script(b).lookupTime; });
    base::Duration longest{};
    for (size_t i : order) {
      const ProbeScript& s = script(i);
      base::Status lookup = s.lookupError ? base::Fail(*s.lookupError) : base::Status{};
      if (known) known(i, lookup);
      if (!lookup) {
        results[i] = lookup;
        longest = std::max(longest, s.lookupTime);
        continue;
      }
      longest = std::max(longest, s.lookupTime + s.runTime);
      results[i] = static_cast<ScriptedProbe*>(probes[i])->RunWithout();
    }
    if (clock_) clock_->Advance(longest);
    return results;
  }

 private:
  class ScriptedProbe final : public Probe {
   public:
    ScriptedProbe(ProbeScript s, std::shared_ptr<ProbeRecord> r, FakeClock* c)
        : script_(std::move(s)), record_(std::move(r)), clock_(c) {}
    void SetCount(int count) override { record_->count = count; }
    void SetTimeout(std::chrono::milliseconds t) override { record_->timeout = t; }
    base::Status Run() override {
      if (clock_) clock_->Advance(script_.runTime);
      return RunWithout();
    }
    // A run that leaves the clock alone.
    base::Status RunWithout() {
      ++record_->runs;
      if (script_.runError) return base::Fail(*script_.runError);
      return {};
    }
    const ProbeScript& script() const { return script_; }
    int RepliesReceived() const override { return script_.runError ? 0 : script_.replies; }
    bool AddressKnown() const override { return !script_.lookupError && script_.lookupTime == base::Duration{}; }

   private:
    ProbeScript script_;
    std::shared_ptr<ProbeRecord> record_;
    FakeClock* clock_;
  };

  std::map<std::string, size_t> created_;  // probes made per address
  FakeClock* clock_;
};

// Machine records named `names` with references vm-1, vm-2, ..., and their
// handles through `client` (none by default), as a listing gives them.
class MachineList {
 public:
  explicit MachineList(const std::vector<std::string>& names, vmomi::VimClient* client = nullptr) {
    int n = 0;
    for (const auto& name : names) {
      auto mo = std::make_unique<vmomi::MoVirtualMachine>();
      mo->self = {"VirtualMachine", "vm-" + std::to_string(++n)};
      mo->name = name;
      mo->summaryConfigName = name;
      vms.push_back(vmomi::makeVirtualMachine(client, *mo));
      records_.push_back(std::move(mo));
    }
  }
  // Gives the machines, in order, these runtime.powerState values.
  void SetPowerStates(const std::vector<std::string>& states) {
    for (size_t i = 0; i < states.size() && i < records_.size(); ++i) records_[i]->powerState = states[i];
  }

  std::vector<vmomi::VirtualMachine> vms;

 private:
  std::vector<std::unique_ptr<vmomi::MoVirtualMachine>> records_;
};

// The edges of the watch loop, faked: an output that records, a prober on
// the host's clock, and machines handled through a client logged in over the
// scripted host, which answers the resets as scripted.
struct LoopRig {
  vmomi::fake::LoggedInClient api;
  FakeClock& clock = api.host.clock;
  RecordingOutput out;
  FakeProber prober{&clock};

  watchEnv Env(const resetRules& rules = {}) {
    watchEnv env{out, clock, prober};
    env.rules = rules;
    return env;
  }
  // Handles on machines named `names` (references vm-1, ...) through the client.
  MachineList Machines(const std::vector<std::string>& names) { return MachineList(names, api.client.get()); }
  // The host answers the next `n` resets: each task is started (which takes
  // `startTakes`) and ends in success.
  void ResetsSucceed(int n, base::Duration startTakes = {}) {
    for (int i = 0; i < n; ++i) {
      api.host.script.push_back(vmomi::fake::Response("ResetVM_Task.xml", startTakes));
      for (const char* r : {"CreatePropertyCollector.xml", "CreateFilter.xml", "WaitForUpdatesEx-success.xml",
                            "DestroyPropertyCollector.xml"})
        api.host.script.push_back(vmomi::fake::Response(r));
    }
  }
  // How the host carries out a reset whose task it started.
  enum class TaskEnds {
    kInSuccess,         // the task ends in success
    kInError,           // the task ends in state error (the host says the reset failed)
    kAfterTheWait,      // the task has not ended when the wait's 60 s are over
  };
  // The host starts the task of each of the next `n` resets, which reports
  // its end after `takes` (within the wait unless kAfterTheWait).
  void ResetTasks(int n, TaskEnds end, base::Duration takes = {}) {
    using vmomi::fake::Response;
    for (int i = 0; i < n; ++i) {
      api.host.script.push_back(Response("ResetVM_Task.xml"));
      api.host.script.push_back(Response("CreatePropertyCollector.xml"));
      api.host.script.push_back(Response("CreateFilter.xml"));
      const char* ends = end == TaskEnds::kInSuccess ? "WaitForUpdatesEx-success.xml" : "WaitForUpdatesEx-error.xml";
      api.host.script.push_back(end == TaskEnds::kAfterTheWait ? vmomi::fake::Silence() : Response(ends, takes));
      api.host.script.push_back(Response("DestroyPropertyCollector.xml"));
    }
  }
  // The next `n` resets fail at their start with the transport's `text`.
  void ResetsFail(int n, const std::string& text) {
    for (int i = 0; i < n; ++i) api.host.script.push_back(vmomi::fake::Failure(text));
  }
  // The machine reference of each ResetVM_Task that reached the host, in order.
  std::vector<std::string> Resets() const {
    std::vector<std::string> refs;
    constexpr std::string_view kThis = "<_this type=\"VirtualMachine\">";
    for (const auto& s : ResetRequests()) {
      size_t a = s->request.find(kThis) + kThis.size();
      refs.push_back(s->request.substr(a, s->request.find("</_this>") - a));
    }
    return refs;
  }
  // When each of them was sent, in seconds on the clock.
  std::vector<double> ResetTimes() const {
    std::vector<double> times;
    for (const auto& s : ResetRequests()) times.push_back(clock.Elapsed(s->at));
    return times;
  }

 private:
  std::vector<const vmomi::fake::Sent*> ResetRequests() const {
    std::vector<const vmomi::fake::Sent*> sent;
    for (const auto& s : api.host.sent)
      if (vmomi::fake::OperationOf(s.request) == "ResetVM_Task") sent.push_back(&s);
    return sent;
  }
};

}  // namespace app::fake
