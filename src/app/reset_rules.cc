#include "app/reset_rules.h"

#include <chrono>

namespace app {

bool inBootGrace(const watchdog& w, base::TimePoint now) { return w.ruleState.graceEnd && now < *w.ruleState.graceEnd; }

void startBootGrace(watchdog& w, const resetRules& rules, base::TimePoint now) {
  base::Duration grace = w.settings.BootGrace.value_or(rules.BootGrace);
  if (grace > base::Duration::zero()) w.ruleState.graceEnd = now + grace;
}

bool resetAllowed(watchdog& w, const resetRules& rules, base::TimePoint now) {
  if (!rules.ResetLimit) return true;
  auto& resets = w.ruleState.resets;
  while (!resets.empty() && now - resets.front() >= rules.ResetWindow) resets.pop_front();
  return resets.size() < *rules.ResetLimit;
}

void countReset(watchdog& w, const resetRules& rules, base::TimePoint now) {
  if (rules.ResetLimit) w.ruleState.resets.push_back(now);
}

void answered(watchdog& w) {
  w.ruleState.graceEnd.reset();
  w.ruleState.resets.clear();
  w.ruleState.limitWritten = false;
}

bool networkGuardHolds(const resetRules& rules, size_t silent, size_t replied) {
  return rules.NetworkGuard && silent >= 2 && replied == 0;
}

std::string formatDuration(base::Duration d) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(d).count();
  if (ms <= 0) return "0s";
  std::string s;
  auto part = [&](long long count, const char* unit) {
    if (count > 0) s += std::to_string(count) + unit;
  };
  part(ms / 3'600'000, "h");
  part(ms / 60'000 % 60, "m");
  part(ms / 1000 % 60, "s");
  part(ms % 1000, "ms");
  return s;
}

}  // namespace app
