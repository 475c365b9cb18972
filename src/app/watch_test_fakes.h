// Fakes for the tests of the watch loop and start-up: a clock that jumps, an
// output that records, a prober that follows a script, and machine handles.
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
#include "base/clock.h"
#include "base/output.h"
#include "vmomi/types.h"
#include "vmomi/vm.h"

namespace app::testing {

using std::chrono::seconds;

// Starts at an arbitrary point; SleepUntil jumps there and records the target.
class FakeClock final : public base::Clock {
 public:
  base::TimePoint Now() override { return now; }
  void SleepUntil(base::TimePoint t) override {
    sleeps.push_back(t);
    if (t > now) now = t;
  }
  void Advance(base::Duration d) { now += d; }
  // Seconds since the clock's start, for readable expectations.
  double Elapsed(base::TimePoint t) const { return std::chrono::duration<double>(t - start).count(); }

  const base::TimePoint start = base::TimePoint{} + std::chrono::hours(1000);
  base::TimePoint now = start;
  std::vector<base::TimePoint> sleeps;
};

// Keeps each stream whole, plus the order of the messages across streams.
class RecordingOutput final : public base::Output {
 public:
  void Out(std::string_view m) override {
    out += m;
    messages.push_back("out:" + std::string(m));
  }
  void Err(std::string_view m) override {
    err += m;
    messages.push_back("err:" + std::string(m));
  }
  std::string out, err;
  std::vector<std::string> messages;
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
  base::Duration runTime{};                  // how far Run moves the clock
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
    if (script.createError) return base::Fail(*script.createError);
    auto record = std::make_shared<ProbeRecord>();
    record->addr = addr;
    probes.push_back(record);
    return std::make_unique<ScriptedProbe>(script, record, clock_);
  }

  // The sizes of the groups run together, in order.
  std::vector<size_t> groups;

  // Runs the scripts of the group; the clock moves by the longest run time.
  std::vector<base::Status> RunTogether(std::span<Probe* const> probes) override {
    groups.push_back(probes.size());
    std::vector<base::Status> results;
    base::Duration longest{};
    for (Probe* p : probes) {
      auto* probe = static_cast<ScriptedProbe*>(p);
      longest = std::max(longest, probe->script().runTime);
      results.push_back(probe->RunWithout());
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

   private:
    ProbeScript script_;
    std::shared_ptr<ProbeRecord> record_;
    FakeClock* clock_;
  };

  FakeClock* clock_;
};

// Machine records and handles with a null client, as listed by the host.
class FakeHost {
 public:
  explicit FakeHost(const std::vector<std::string>& names) {
    int n = 0;
    for (const auto& name : names) {
      auto mo = std::make_unique<vmomi::MoVirtualMachine>();
      mo->self = {"VirtualMachine", "vm-" + std::to_string(++n)};
      mo->name = name;
      mo->summaryConfigName = name;
      vms.push_back(vmomi::VirtualMachine{nullptr, mo.get(), {}});
      records_.push_back(std::move(mo));
    }
  }
  std::vector<vmomi::VirtualMachine> vms;

 private:
  std::vector<std::unique_ptr<vmomi::MoVirtualMachine>> records_;
};

}  // namespace app::testing
