/*
 * Checks the journal output without sending anything to a journal. The field builder is compared
 * with whole expected entries, and the test for a journal stream is fed values made from the
 * test's own standard error. DaemonOutput runs with the variable unset, so its messages must land
 * in a recording plain output whether or not the setting asks for the journal.
 */
#include "app/journal_output.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/events.h"
#include "app/testing/watch_fakes.h"

namespace app {
namespace {

using base::Priority;
using base::Stream;
using Fields = std::vector<std::string>;

// The fields are compared in order as well as in content. Without a priority in the note the
// stream decides: 6 for standard output, 4 for standard error.
TEST(JournalFieldsTest, OneEntryPerMessageWithTheNotesFields) {
  struct Case {
    const char* what;
    Stream stream;
    std::string message;
    base::Note note;
    Fields want;
  } cases[] = {
      {"a plain line is info, its line break dropped", Stream::kOut, "in ping tick\n", {.cycle = 7},
       {"MESSAGE=in ping tick", "PRIORITY=6", "SYSLOG_IDENTIFIER=vmkeeper", "VMKEEPER_CYCLE=7"}},
      {"a message without a line break is whole", Stream::kOut, "restarting vm 10.0.0.5(db)",
       {.priority = Priority::kNotice, .id = kResetMade.id, .vmName = "db", .vmAddr = "10.0.0.5", .cycle = 4},
       {"MESSAGE=restarting vm 10.0.0.5(db)", "PRIORITY=5", "SYSLOG_IDENTIFIER=vmkeeper",
        "MESSAGE_ID=06c7bd00325346268266ffbf102e8073", "VMKEEPER_VM_NAME=db", "VMKEEPER_VM_ADDR=10.0.0.5",
        "VMKEEPER_CYCLE=4"}},
      {"standard error without a priority is warning", Stream::kErr, "ping to target failed: x\n", {},
       {"MESSAGE=ping to target failed: x", "PRIORITY=4", "SYSLOG_IDENTIFIER=vmkeeper"}},
      {"only the last line break goes; inner ones stay", Stream::kErr, "panic: a\n  b\n\ntrace\n\n",
       {.priority = Priority::kErr, .id = kPanic.id},
       {"MESSAGE=panic: a\n  b\n\ntrace\n", "PRIORITY=3", "SYSLOG_IDENTIFIER=vmkeeper",
        "MESSAGE_ID=831fc6d7fc99497283cec87a66f2348b"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(journalFields(c.stream, c.message, c.note, "vmkeeper"), c.want) << c.what;
}

TEST(JournalStreamTest, StandardErrorIsTheJournalOnlyWhenTheVariableNamesIt) {
  struct stat st {};
  // The device and inode are those of the real standard error, so the test holds whether that is a
  // terminal, a pipe or a file.
  ASSERT_EQ(fstat(STDERR_FILENO, &st), 0);
  std::string dev = std::to_string(st.st_dev), ino = std::to_string(st.st_ino);
  EXPECT_TRUE(stderrIsJournal(dev + ":" + ino));
  EXPECT_FALSE(stderrIsJournal(std::nullopt));
  // The wrong values are, in turn: another inode, another device, trailing text, no colon, no
  // device, no inode, and nothing at all.
  for (std::string v : {dev + ":" + std::to_string(st.st_ino + 1), std::to_string(st.st_dev + 1) + ":" + ino,
                        dev + ":" + ino + "x", dev + ino, ":" + ino, dev + ":", std::string()})
    EXPECT_FALSE(stderrIsJournal(v)) << v;
}

TEST(DaemonOutputTest, WithoutAJournalTheSettingSaysSoOnceAndTheStreamsGoOn) {
  // Run by hand: no journal stream names standard error.
  const char* saved = std::getenv(kJournalStreamVariable);
  // Copied before unsetenv, after which the pointer from getenv may no longer be valid.
  std::string keep = saved ? saved : "";
  // The tests may themselves run with standard error on the journal; with the variable left in
  // place, Choose would then switch to it and the recording would miss the later messages.
  unsetenv(kJournalStreamVariable);
  for (bool journal : {false, true}) {
    fake::RecordingOutput plain;
    DaemonOutput out(plain);
    out.Out("in ping tick\n", {.cycle = 1});
    out.Choose(journal);
    out.Out("restarting vm 10.0.0.5(db)", {.priority = Priority::kNotice, .id = kResetMade.id});
    out.Err("restart vm failed: x\n");
    std::vector<std::string> want = {"out:in ping tick\n"};
    // The extra line comes second and moves the later ones down by one, so the reset's note is at
    // index 2 in this round and at 1 in the other.
    if (journal) want.push_back(std::string("err:") + kNoJournalText);
    want.push_back("out:restarting vm 10.0.0.5(db)");
    want.push_back("err:restart vm failed: x\n");
    EXPECT_EQ(plain.messages, want) << journal;
    // The notes still reach the plain output.
    EXPECT_EQ(plain.notes.at(journal ? 2 : 1).id, kResetMade.id);
  }
  // Put back for the tests that follow in this process, and only if it was set: an empty variable
  // is not the same as none.
  if (saved) setenv(kJournalStreamVariable, keep.c_str(), 1);
}

}  // namespace
}  // namespace app
