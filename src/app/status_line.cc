/*
 * Builds the state messages as plain strings: a state constant, a line break, then one STATUS
 * assignment. The functions share no state and send nothing themselves; machine names pass through
 * base::EscapeControls before they join the line.
 */
#include "app/status_line.h"

#include "app/notifier.h"
#include "app/loop_constants.h"
#include "base/quote.h"

namespace app {
namespace {

std::string Machines(size_t n) { return std::to_string(n) + (n == 1 ? " machine" : " machines"); }

}  // namespace

std::string readyState(size_t watched) {
  return std::string(kReadyState) + "\nSTATUS=watching " + Machines(watched) + ", first cycle in " +
         std::to_string(kCyclePeriod.count()) + " s";
}

std::string cycleState(const loopStatus& s) {
  // The noun follows the watched count, not the answered one: "0 of 1 machine answered".
  std::string line = std::string(kWatchdogState) + "\nSTATUS=cycle " + std::to_string(s.cycle) + ": " +
                     std::to_string(s.answered) + " of " + Machines(s.watched) + " answered";
  // Without a last reset, its cycle and failure flag are not read.
  if (!s.lastReset) return line + ", no reset yet";
  // One assignment a line: a name with a line break must not add one.
  line += ", last reset: " + base::EscapeControls(*s.lastReset) + " in cycle " + std::to_string(s.lastResetCycle);
  return s.lastResetFailed ? line + " (failed)" : line;
}

std::string resettingState(uint64_t cycle, std::string_view name) {
  return std::string(kWatchdogState) + "\nSTATUS=cycle " + std::to_string(cycle) + ": resetting " +
         base::EscapeControls(name);
}

std::string resettingState(uint64_t cycle, std::span<const std::string_view> names) {
  // No names give an empty string, without even the kWatchdogState line.
  if (names.empty()) return {};
  if (names.size() == 1) return resettingState(cycle, names[0]);
  // A few names: the line stays short with a thousand resets in flight.
  constexpr size_t kNamed = 3;
  std::string line = std::string(kWatchdogState) + "\nSTATUS=cycle " + std::to_string(cycle) + ": resetting " +
                     Machines(names.size()) + ": ";
  for (size_t i = 0; i < names.size() && i < kNamed; ++i)
    line += (i == 0 ? "" : ", ") + base::EscapeControls(names[i]);
  // With 5 names, three are listed and 5 - 3 gives "and 2 more"; exactly 3 add nothing. The check
  // also keeps the unsigned subtraction from wrapping.
  if (names.size() > kNamed) line += " and " + std::to_string(names.size() - kNamed) + " more";
  return line;
}

std::string resetEndedState(uint64_t cycle, std::string_view name, bool failed) {
  return std::string(kWatchdogState) + "\nSTATUS=cycle " + std::to_string(cycle) + ": reset " +
         base::EscapeControls(name) + (failed ? " (failed)" : "");
}

}  // namespace app
