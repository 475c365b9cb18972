// The notes that the watch loop's messages carry for a journal: priority,
// event id, machine and cycle, along the road of a machine that hangs, is
// reset, and answers again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/events.h"
#include "app/targets.h"
#include "app/watch.h"
#include "app/testing/watch_fakes.h"

namespace app {
namespace {

using base::Priority;
using fake::RecordedNote;

// Pairs a message with its note, so that one vector comparison checks texts, notes and their order
// together.
struct Noted {
  std::string message;
  RecordedNote note;
  bool operator==(const Noted&) const = default;
};

void PrintTo(const Noted& n, std::ostream* os) {
  *os << "{" << ::testing::PrintToString(n.message) << ", " << static_cast<int>(n.note.priority) << ", "
      << n.note.id << ", " << n.note.vmName << ", " << n.note.vmAddr << ", " << n.note.cycle << "}";
}

// Walks two lists in step: messages also holds entries that are neither output nor error lines, so
// i moves on only for a line with one of the two prefixes. This relies on one recorded note per
// such line, in the same order. substr(4) cuts the prefix, so the stream is not compared.
std::vector<Noted> Written(const fake::RecordingOutput& out) {
  std::vector<Noted> all;
  size_t i = 0;
  for (const auto& m : out.messages)
    if (m.starts_with("out:") || m.starts_with("err:")) all.push_back({m.substr(4), out.notes[i++]});
  return all;
}

RecordedNote Db(Priority p, uint64_t cycle, std::string_view id = "") {
  return {p, std::string(id), "db", "10.0.0.5", cycle};
}
// The tick belongs to no machine, so only its cycle is filled in.
RecordedNote Tick(uint64_t cycle) { return {Priority::kInfo, "", "", "", cycle}; }

TEST(MessageNotesTest, RoadOfAHungMachineThroughResetsToItsAnswer) {
  fake::LoopRig rig;
  // The outcomes are used up in this order: the reset of cycle 4 takes the success, that of cycle
  // 5 the refusal.
  rig.ResetsSucceed(1);
  rig.ResetsFail(1, "connection refused");
  auto host = rig.Machines({"db"});
  std::vector<watchdog> watches{{"10.0.0.5", &host.vms[0]}};
  WatchLoop loop(watches, rig.Env());
  // Cycle 1 answers; 2 to 4 are silent (the reset in 4), 5 silent (the reset fails), 6 answers, 7 answers.
  const int replies[] = {4, 0, 0, 0, 0, 1, 4};
  for (int r : replies) {
    // The script must be set before the step, since the step probes with the replies it finds
    // there.
    rig.prober.scripts["10.0.0.5"].replies = r;
    loop.Step();
  }
  const std::string start = "start ping to 10.0.0.5\n", done = "finished ping to 10.0.0.5\n";
  // The event id goes on the finished line alone; the tick and start lines carry none in any
  // cycle.
  auto ping = [&](uint64_t c, std::string_view doneId = "") {
    return std::vector<Noted>{{"in ping tick\n", Tick(c)},
                              {start, Db(Priority::kInfo, c)},
                              {done, Db(Priority::kInfo, c, doneId)}};
  };
  std::vector<Noted> want;
  auto add = [&](std::vector<Noted> v) { want.insert(want.end(), v.begin(), v.end()); };
  add(ping(1));
  add(ping(2));
  add({{"ping vm 10.0.0.5(db) failed, left 2 life", Db(Priority::kWarning, 2)}});
  add(ping(3));
  add({{"ping vm 10.0.0.5(db) failed, left 1 life", Db(Priority::kWarning, 3)}});
  add(ping(4));
  add({{"ping vm 10.0.0.5(db) failed, left 0 life", Db(Priority::kWarning, 4)},
       {"restarting vm 10.0.0.5(db)", Db(Priority::kNotice, 4, kResetMade.id)}});
  add(ping(5));
  // A reset that succeeded does not refill the lives: they run 2, 1, 0 over cycles 2 to 4 and
  // reach -1 here, so the next silent cycle resets again at once.
  add({{"ping vm 10.0.0.5(db) failed, left -1 life", Db(Priority::kWarning, 5)},
       {"restarting vm 10.0.0.5(db)", Db(Priority::kNotice, 5, kResetMade.id)},
       {"restart vm failed: connection refused\n", Db(Priority::kErr, 5, kResetFailed.id)}});
  // Only the first answer after a reset is the machine answering again.
  add(ping(6, kAnsweredAgain.id));
  add(ping(7));
  EXPECT_EQ(Written(rig.out), want);
}

TEST(MessageNotesTest, FailuresAndRuleLinesCarryTheirPriorityAndEvent) {
  fake::LoopRig rig;
  auto host = rig.Machines({"db", "web"});
  rig.prober.scripts["10.0.0.7"] = {.createError = "lookup nohost: no such host"};
  // With 1 life, db is due for a reset after a single counted silence. The third target shares
  // web's machine, so its note pairs the name web with the address 10.0.0.7.
  std::vector<watchdog> watches{{"10.0.0.5", &host.vms[0], 1}, {"10.0.0.6", &host.vms[1]},
                                {"10.0.0.7", &host.vms[1]}};
  // A limit of 0 holds back even the first reset.
  WatchLoop loop(watches, rig.Env({.ResetLimit = 0, .NetworkGuard = true}));
  loop.Step();  // all silent: the guard holds
  rig.prober.scripts["10.0.0.6"].replies = 1;
  loop.Step();  // web answers: db's life is spent and the limit holds its reset
  std::vector<Noted> got = Written(rig.out);
  // Gives the note of the first message with this prefix. Without a match it gives a blank note,
  // which equals none of the expected ones, as each names a machine or an event; a missing message
  // thus fails the test.
  auto find = [&](std::string_view prefix) {
    for (const auto& n : got)
      if (n.message.starts_with(prefix)) return n.note;
    return RecordedNote{};
  };
  EXPECT_EQ(find("ping to target failed"), (RecordedNote{Priority::kWarning, "", "web", "10.0.0.7", 1}));
  EXPECT_EQ(find("network guard"), (RecordedNote{Priority::kWarning, std::string(kGuardHeld.id), "", "", 1}));
  EXPECT_EQ(find("reset limit reached"), Db(Priority::kWarning, 2, kResetHeld.id));
}

TEST(MessageNotesTest, WatchingLinesTellThatStartUpIsDone) {
  fake::RecordingOutput out;
  fake::MachineList host({"db"});
  watchTargets targets = makeWatchTargets({watchVm{"db", "db.example"}});
  matchWatches(targets, host.vms, out);
  // Stops the test here on a wrong count, as the next line reads the first element.
  ASSERT_EQ(out.notes.size(), 1u);
  // The cycle is 0 because matching runs before any step of a watch loop.
  EXPECT_EQ(out.notes[0], (RecordedNote{Priority::kInfo, std::string(kStarted.id), "db", "db.example", 0}));
}

TEST(MessageNotesTest, EveryEventHasItsOwnIdAndAHookNameOnlyWhereAHookRuns) {
  std::vector<std::string_view> ids;
  for (const eventKind* k : kEventKinds) {
    EXPECT_EQ(k->id.size(), 32u) << k->name;
    EXPECT_EQ(k->id.find_first_not_of("0123456789abcdef"), std::string_view::npos) << k->name;
    // Compares pointers, so the lookup must return the table's own entry; an earlier entry with
    // the same id would fail here.
    EXPECT_EQ(eventById(k->id), k);
    // ids holds only the entries already visited, so each pair is compared once and no entry with
    // itself.
    for (auto id : ids) EXPECT_NE(id, k->id);
    ids.push_back(k->id);
  }
  EXPECT_EQ(eventById(""), nullptr);
  EXPECT_FALSE(kStarted.hooked);
  EXPECT_FALSE(kPanic.hooked);
}

TEST(MessageNotesTest, PriorityOfAMessageWithoutOneIsItsStreams) {
  EXPECT_EQ(base::PriorityOf(base::Stream::kOut, {}), Priority::kInfo);
  EXPECT_EQ(base::PriorityOf(base::Stream::kErr, {}), Priority::kWarning);
  // A priority that is set wins over the stream: kOut alone would give kInfo, but here the result
  // is kErr.
  EXPECT_EQ(base::PriorityOf(base::Stream::kOut, {.priority = Priority::kErr}), Priority::kErr);
}

}  // namespace
}  // namespace app
