/*
 * Compares the state strings for start-up, cycles and resets with exact expected texts. They take
 * systemd's notification form, newline-separated KEY=value assignments, so a line break inside a
 * machine name has to arrive escaped. Plurals, failure marks and long name lists are covered too.
 */
#include "app/status_line.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace app {
namespace {

TEST(StatusLineTexts, ReadyAndCycleStatusLines) {
  EXPECT_EQ(readyState(3), "READY=1\nSTATUS=watching 3 machines, first cycle in 60 s");
  EXPECT_EQ(readyState(1), "READY=1\nSTATUS=watching 1 machine, first cycle in 60 s");
  // Zero takes the plural; the singular is for exactly 1.
  EXPECT_EQ(readyState(0), "READY=1\nSTATUS=watching 0 machines, first cycle in 60 s");
  struct Case {
    // Filled by position: machines, cycle, answered, name last reset, cycle of that reset, failed.
    // {2, 4, 1, "web", 4, true} reads as cycle 4 with 1 of 2 answered.
    loopStatus status;
    const char* state;
  } cases[] = {
      {{3, 1, 3, {}, 0, false}, "WATCHDOG=1\nSTATUS=cycle 1: 3 of 3 machines answered, no reset yet"},
      {{1, 15, 0, "db", 12, false}, "WATCHDOG=1\nSTATUS=cycle 15: 0 of 1 machine answered, last reset: db in cycle 12"},
      {{2, 4, 1, "web", 4, true},
       "WATCHDOG=1\nSTATUS=cycle 4: 1 of 2 machines answered, last reset: web in cycle 4 (failed)"},
      // A configured name with a line break adds no assignment.
      {{1, 2, 0, "db\nREADY=1", 2, false},
       "WATCHDOG=1\nSTATUS=cycle 2: 0 of 1 machine answered, last reset: db\\nREADY=1 in cycle 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(cycleState(c.status), c.state);
}

TEST(StatusLineTexts, ResetsInFlightSayWhichMachines) {
  using Names = std::vector<std::string_view>;
  EXPECT_EQ(resettingState(16, "db"), "WATCHDOG=1\nSTATUS=cycle 16: resetting db");
  EXPECT_EQ(resettingState(16, Names{"db"}), "WATCHDOG=1\nSTATUS=cycle 16: resetting db");
  // No names give an empty text, without even WATCHDOG=1.
  EXPECT_EQ(resettingState(16, Names{}), "");
  EXPECT_EQ(resettingState(2, Names{"db", "web"}), "WATCHDOG=1\nSTATUS=cycle 2: resetting 2 machines: db, web");
  EXPECT_EQ(resettingState(2, Names{"a", "b", "c"}), "WATCHDOG=1\nSTATUS=cycle 2: resetting 3 machines: a, b, c");
  // Three names are spelled out and the rest counted: 5 - 3 = 2 more.
  EXPECT_EQ(resettingState(2, Names{"a", "b\nREADY=1", "c", "d", "e"}),
            "WATCHDOG=1\nSTATUS=cycle 2: resetting 5 machines: a, b\\nREADY=1, c and 2 more");
  EXPECT_EQ(resetEndedState(3, "db", false), "WATCHDOG=1\nSTATUS=cycle 3: reset db");
  EXPECT_EQ(resetEndedState(3, "db", true), "WATCHDOG=1\nSTATUS=cycle 3: reset db (failed)");
}

}  // namespace
}  // namespace app
