#include "app/cycle_timer.h"

#include <gtest/gtest.h>

#include "base/testing/fake_clock.h"

namespace app {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using base::fake::FakeClock;

struct TimerCase {
  const char* what;
  // How long each cycle runs after its tick was taken.
  std::vector<base::Duration> cycles;
  // When each cycle starts (seconds after the timer started); one more than cycles.
  std::vector<double> starts;
  // The grid point of each tick taken.
  std::vector<double> ticks;
};

// Names the case in the test list.
void PrintTo(const TimerCase& c, std::ostream* os) { *os << c.what; }

class CycleTimerTest : public ::testing::TestWithParam<TimerCase> {};

TEST_P(CycleTimerTest, CyclesStartOnTheGridOrAtOnceAfterAnOverrun) {
  const TimerCase& c = GetParam();
  SCOPED_TRACE(c.what);
  FakeClock clock;
  CycleTimer timer(clock, seconds(60));
  std::vector<double> starts, ticks;
  for (size_t i = 0; i <= c.cycles.size(); ++i) {
    ticks.push_back(clock.Elapsed(timer.WaitForTick()));
    starts.push_back(clock.Elapsed(clock.Now()));
    if (i < c.cycles.size()) clock.Advance(c.cycles[i]);
  }
  EXPECT_EQ(starts, c.starts);
  EXPECT_EQ(ticks, c.ticks);
}

const TimerCase kTimerCases[] = {
    {"short cycles: every 60 s, the first 60 s after start",
     {seconds(3), seconds(15), seconds(0)},
     {60, 120, 180, 240},
     {60, 120, 180, 240}},
    {"a cycle from 60 to 130 s: the held 120 s tick starts the next at once, then the grid",
     {seconds(70), seconds(5)},
     {60, 130, 180},
     {60, 120, 180}},
    {"a cycle over several grid points: one held tick, the others lost",
     {seconds(190), seconds(1), seconds(1)},
     {60, 250, 300, 360},
     {60, 120, 300, 360}},
    {"a cycle ending exactly on a grid point takes that tick without waiting",
     {seconds(60), seconds(60), seconds(1)},
     {60, 120, 180, 240},
     {60, 120, 180, 240}},
    {"two overruns in a row",
     {seconds(100), seconds(100), seconds(10)},
     {60, 160, 260, 300},
     {60, 120, 180, 300}},
    {"an overrun that ends just before a grid point",
     {seconds(119), milliseconds(999)},
     {60, 179, 180},
     {60, 120, 180}},
};

INSTANTIATE_TEST_SUITE_P(Cases, CycleTimerTest, ::testing::ValuesIn(kTimerCases));

TEST(CycleTimerTest, SleepsOnceUntilEachGridPointAndNeverWhenATickIsHeld) {
  FakeClock clock;
  CycleTimer timer(clock, seconds(60));
  timer.WaitForTick();  // sleeps until 60
  clock.Advance(seconds(70));  // cycle until 130: the 120 s tick is held
  timer.WaitForTick();  // no sleep
  clock.Advance(seconds(1));
  timer.WaitForTick();  // sleeps until 180
  ASSERT_EQ(clock.sleeps.size(), 2u);
  EXPECT_EQ(clock.Elapsed(clock.sleeps[0]), 60);
  EXPECT_EQ(clock.Elapsed(clock.sleeps[1]), 180);
}

TEST(CycleTimerTest, GridIsCountedFromConstructionNotFromTheFirstTake) {
  FakeClock clock;
  CycleTimer timer(clock, seconds(60));
  clock.Advance(seconds(200));  // the 60 s tick waits in the slot; 120 and 180 are lost
  EXPECT_EQ(clock.Elapsed(timer.WaitForTick()), 60);
  EXPECT_EQ(clock.Elapsed(timer.WaitForTick()), 240);
}

TEST(CycleTimerTest, RealClockSleepsInTheKernelUntilTheTick) {
  base::SystemClock clock;
  auto before = clock.Now();
  CycleTimer timer(clock, milliseconds(20));
  auto tick = timer.WaitForTick();
  EXPECT_GE(clock.Now(), tick);
  EXPECT_GE(tick - before, milliseconds(20));
  EXPECT_LT(clock.Now() - before, seconds(2));
}

}  // namespace
}  // namespace app
