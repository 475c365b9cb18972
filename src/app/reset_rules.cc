/*
 * Turns a ping outcome into a verdict and keeps, in the machine's ruleState, what later verdicts
 * depend on. countForGuard comes before judge, which overwrites the reachability it reads; after a
 * kReset verdict, resetStarted feeds the limit and resetEnded the grace that the next judge
 * checks. The clock is never read here: the caller passes `now`.
 */
#include "app/reset_rules.h"

#include <chrono>

namespace app {
namespace {

// Forgets the resets of `w` that have left the window.
void forgetOldResets(watchdog& w, const resetRules& rules, base::TimePoint now) {
  auto& resets = w.ruleState.resets;
  while (!resets.empty() && now - resets.front() >= rules.ResetWindow) resets.pop_front();
}

// `tell` is taken before holdTold is set, so only the first hold of a spell carries it.
verdict hold(watchdog& w, ruleHold reason, base::Duration nextIn) {
  verdict v{.kind = verdictKind::kHold, .reason = reason, .nextIn = nextIn, .tell = !w.ruleState.holdTold};
  w.ruleState.holdTold = true;
  return v;
}

}  // namespace

verdict judge(watchdog& w, pingOutcome outcome, const resetRules& rules, base::TimePoint now) {
  resetRuleState& st = w.ruleState;
  if (outcome == pingOutcome::kFailed) return {};
  // Updated even within a grace, so a machine silent while it boots stops counting as reachable
  // for the guard.
  st.reachable = outcome == pingOutcome::kAnswered;
  if (outcome == pingOutcome::kAnswered) {
    // The count of resets stays: a guest that answers for a moment after
    // each reset is still held to the limit.
    w.life = kFullLife;
    st.graceEnd.reset();
    st.holdTold = false;
    return {.kind = verdictKind::kAnswered};
  }
  if (st.graceEnd) {
    if (now < *st.graceEnd) return {.kind = verdictKind::kInGrace, .graceLeft = *st.graceEnd - now};
    // The grace is over: the guest gets its three cycles like any machine.
    st.graceEnd.reset();
    w.life = kFullLife;
  }
  // Goes on below zero while a rule holds the reset, so the reset stays due each silent cycle.
  --w.life;
  if (w.life > 0) return {.kind = verdictKind::kLifeLost};
  if (rules.ResetLimit) {
    // Must come before the size check: with a limit of 0 that check passes on an empty list, and
    // front() would have no element.
    if (*rules.ResetLimit == 0) return hold(w, ruleHold::kNever, {});
    forgetOldResets(w, rules, now);
    if (st.resets.size() >= *rules.ResetLimit) {
      // The oldest reset decides: with a limit of 3, a window of 1h and resets 50, 30 and 10
      // minutes ago, the next is allowed in 10 minutes.
      base::TimePoint next = addSaturated(st.resets.front(), rules.ResetWindow);
      return hold(w, ruleHold::kLimit, next - now);
    }
  }
  return {.kind = verdictKind::kReset};
}

void resetStarted(watchdog& w, const resetRules& rules, base::TimePoint now) {
  // Recorded only under a limit, since only judging with a limit trims the list.
  if (rules.ResetLimit) w.ruleState.resets.push_back(now);
  w.ruleState.holdTold = false;
}

void resetEnded(watchdog& w, const resetRules& rules, bool accepted, const base::Status& outcome,
                base::TimePoint now) {
  bool failedOnHost = !outcome && outcome.error().taskFailed;
  if (!accepted || failedOnHost) return;
  // A machine's own grace replaces the general one even when it is zero, which turns the grace
  // off.
  base::Duration grace = w.settings.BootGrace.value_or(rules.BootGrace);
  if (grace > base::Duration::zero()) w.ruleState.graceEnd = addSaturated(now, grace);
}

void countForGuard(guardTally& tally, const watchdog& w, pingOutcome outcome) {
  if (outcome == pingOutcome::kAnswered) ++tally.answered;
  if (outcome != pingOutcome::kSilent) return;
  ++tally.silent;
  if (w.ruleState.reachable) ++tally.reachableSilent;
}

bool networkGuardHolds(const resetRules& rules, const guardTally& tally) {
  // One long-dead machine and one newly silent give reachableSilent 1, so the cycle is not held.
  return rules.NetworkGuard && tally.reachableSilent >= 2 && tally.answered == 0;
}

base::TimePoint addSaturated(base::TimePoint t, base::Duration d) {
  // max() - t fits only for t at or after the epoch; before it, t + d fits.
  if (t.time_since_epoch() >= base::Duration::zero() && d > base::TimePoint::max() - t)
    return base::TimePoint::max();
  return t + d;
}

base::Duration roundUpToSecond(base::Duration d) {
  using std::chrono::seconds;
  auto whole = std::chrono::floor<seconds>(d);
  // Near the top of the range one more second would overflow on conversion back to base::Duration.
  if (whole == d || whole >= std::chrono::floor<seconds>(base::Duration::max()) - seconds(1)) return whole;
  return whole + seconds(1);
}

std::string formatDuration(base::Duration d) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(d).count();
  if (ms <= 0) return "0s";
  std::string s;
  auto part = [&](long long count, const char* unit) {
    if (count > 0) s += std::to_string(count) + unit;
  };
  // Hours are not reduced to days, so 49 hours stay "49h"; 90250 ms gives 1 m, 30 s and 250 ms,
  // the zero hours being left out.
  part(ms / 3'600'000, "h");
  part(ms / 60'000 % 60, "m");
  part(ms / 1000 % 60, "s");
  part(ms % 1000, "ms");
  return s;
}

}  // namespace app
