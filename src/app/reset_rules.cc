#include "app/reset_rules.h"

#include <chrono>

namespace app {

resetRules makeResetRules(const config& cfg) {
  return resetRules{cfg.BootGrace, cfg.ResetLimit, cfg.ResetWindow, cfg.NetworkGuard};
}

bool inBootGrace(const watchdog& w, base::TimePoint now) { return w.graceEnd && now < *w.graceEnd; }

void startBootGrace(watchdog& w, const resetRules& rules, base::TimePoint now) {
  base::Duration grace = w.bootGrace.value_or(rules.bootGrace);
  if (grace > base::Duration::zero()) w.graceEnd = now + grace;
}

bool resetAllowed(watchdog& w, const resetRules& rules, base::TimePoint now) {
  if (!rules.resetLimit) return true;
  while (!w.resets.empty() && now - w.resets.front() >= rules.resetWindow) w.resets.pop_front();
  return w.resets.size() < *rules.resetLimit;
}

void countReset(watchdog& w, const resetRules& rules, base::TimePoint now) {
  if (rules.resetLimit) w.resets.push_back(now);
}

void answered(watchdog& w) {
  w.graceEnd.reset();
  w.resets.clear();
  w.limitWritten = false;
}

bool networkGuardHolds(const resetRules& rules, size_t silent, size_t replied) {
  return rules.networkGuard && silent >= 2 && replied == 0;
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
