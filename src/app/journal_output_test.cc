#include "app/journal_output.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/events.h"

namespace app {
namespace {

using base::Priority;
using base::Stream;
using Fields = std::vector<std::string>;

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
  ASSERT_EQ(fstat(STDERR_FILENO, &st), 0);
  std::string dev = std::to_string(st.st_dev), ino = std::to_string(st.st_ino);
  EXPECT_TRUE(stderrIsJournal(dev + ":" + ino));
  EXPECT_FALSE(stderrIsJournal(std::nullopt));
  for (std::string v : {dev + ":" + std::to_string(st.st_ino + 1), std::to_string(st.st_dev + 1) + ":" + ino,
                        dev + ":" + ino + "x", dev + ino, ":" + ino, dev + ":", std::string()})
    EXPECT_FALSE(stderrIsJournal(v)) << v;
}

}  // namespace
}  // namespace app
