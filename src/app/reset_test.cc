/*
 * Runs reset against a fake API, clock and host, and checks the order of its calls, the deadline
 * it hands to the wait and the error it returns. A test sets the fake's result fields first, calls
 * reset, then reads what the fake recorded. The failure test does this once for each row of a
 * table, with a new clock, host and fake every time.
 */
#include "app/reset.h"

#include <gtest/gtest.h>

#include "app/watch_test_fakes.h"

namespace app {
namespace {

using std::chrono::seconds;
using testing::FakeClock;
using testing::FakeHost;

// Records the calls; Reset takes `resetTime` on the clock.
class FakeResetApi final : public ResetApi {
 public:
  explicit FakeResetApi(FakeClock& clock) : clock_(clock) {}

  base::Result<vmomi::TaskHandle> Reset(vmomi::VirtualMachine& vm) override {
    calls.push_back("Reset " + std::string(vm.mvm->self.value));
    // The clock moves before the error check, so a start that fails takes its time too.
    clock_.Advance(resetTime);
    if (resetError) return base::Fail(*resetError);
    // The task's value derives from the machine's: "vm-1" gives "task-vm-1", so the log shows that
    // the wait got the task of this start.
    return vmomi::TaskHandle{nullptr, {"Task", "task-" + vm.mvm->self.value}};
  }
  base::Status AwaitTask(vmomi::TaskHandle& task, base::Deadline deadline) override {
    calls.push_back("AwaitTask " + task.task.type + ":" + task.task.value);
    deadlines.push_back(deadline);
    if (awaitError) return base::Fail(*awaitError);
    return {};
  }

  base::Duration resetTime = seconds(2);
  // Unset means success; a set but empty string is still a failure.
  std::optional<std::string> resetError, awaitError;
  std::vector<std::string> calls;
  std::vector<base::Deadline> deadlines;

 private:
  FakeClock& clock_;
};

TEST(ResetTest, WaitsForTheTaskUntilSixtySecondsAfterResetReturned) {
  FakeClock clock;
  FakeHost host({"db"});
  FakeResetApi api(clock);
  api.resetTime = seconds(7);
  EXPECT_TRUE(reset(host.vms[0], api, clock).has_value());
  EXPECT_EQ(api.calls, (std::vector<std::string>{"Reset vm-1", "AwaitTask Task:task-vm-1"}));
  ASSERT_EQ(api.deadlines.size(), 1u);
  // 7 s spent in Reset plus the 60 s wait; a deadline taken before the call would give 60.
  EXPECT_EQ(clock.Elapsed(api.deadlines[0]), 67);
}

struct ResetFailure {
  const char* what;
  std::optional<std::string> resetError, awaitError;
  std::string text;
  std::vector<std::string> calls;
};

class ResetFailureTest : public ::testing::TestWithParam<ResetFailure> {};

TEST_P(ResetFailureTest, ReturnsTheErrorUnchanged) {
  const ResetFailure& c = GetParam();
  SCOPED_TRACE(c.what);
  FakeClock clock;
  FakeHost host({"db"});
  FakeResetApi api(clock);
  api.resetError = c.resetError;
  api.awaitError = c.awaitError;
  auto status = reset(host.vms[0], api, clock);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().text, c.text);
  EXPECT_EQ(api.calls, c.calls);
}

const ResetFailure kResetFailures[] = {
    {"the start fails: no wait",
     "ServerFaultCode: Permission to perform this operation was denied.",
     std::nullopt,
     "ServerFaultCode: Permission to perform this operation was denied.",
     {"Reset vm-1"}},
    {"the task fails", std::nullopt, "The operation is not allowed in the current state.",
     "The operation is not allowed in the current state.", {"Reset vm-1", "AwaitTask Task:task-vm-1"}},
    {"the task fails with an empty message", std::nullopt, "", "",
     {"Reset vm-1", "AwaitTask Task:task-vm-1"}},
    {"the deadline passes", std::nullopt, "context deadline exceeded", "context deadline exceeded",
     {"Reset vm-1", "AwaitTask Task:task-vm-1"}},
};

// The names run from case0, as the texts in `what` hold spaces, which a test name may not.
INSTANTIATE_TEST_SUITE_P(Cases, ResetFailureTest, ::testing::ValuesIn(kResetFailures),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

}  // namespace
}  // namespace app
