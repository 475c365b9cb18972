// The setting journal: each message as one journal entry of its own, sent at
// once with its priority, event id, machine and cycle as fields.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/output.h"

namespace app {

// The fields of the journal entry of `message` with `note` on `stream`, each
// "NAME=value": MESSAGE (without its final line break), PRIORITY,
// SYSLOG_IDENTIFIER `identifier`, and where the note has them MESSAGE_ID,
// VMKEEPER_VM_NAME, VMKEEPER_VM_ADDR and VMKEEPER_CYCLE.
std::vector<std::string> journalFields(base::Stream stream, std::string_view message, const base::Note& note,
                                       std::string_view identifier);

// Whether the process's standard error is a stream of the journal, as the
// service manager says in JOURNAL_STREAM ("device:inode" of that stream):
// `journalStream` is the variable's value, or none.
bool stderrIsJournal(std::optional<std::string_view> journalStream);

// The variable in which the service manager names the journal's stream.
inline constexpr char kJournalStreamVariable[] = "JOURNAL_STREAM";

// stderrIsJournal of the process's own JOURNAL_STREAM.
bool stderrIsJournal();

// The line written when the setting asks for the journal and standard error
// is not one of its streams (a run by hand).
inline constexpr char kNoJournalText[] =
    "journal: standard error is not the journal, messages go to standard output and standard error\n";

// Sends every message as its own entry through the journal's native
// protocol. A message that libsystemd reports as not sent is written to
// `fallback` instead. (libsystemd reports none when the journal's socket is
// missing: it drops the message; the daemon uses this output only when its
// standard error is the journal.)
class JournalOutput final : public base::Output {
 public:
  explicit JournalOutput(base::Output& fallback);
  void Write(base::Stream stream, std::string_view message, const base::Note& note) override;

 private:
  base::Output& fallback_;
};

// The daemon's output: the plain streams until the configuration is read,
// then the journal when the file asks for it and standard error is one of
// the journal's streams.
class DaemonOutput final : public base::Output {
 public:
  explicit DaemonOutput(base::Output& plain);
  // With `journal`, sends every later message to the journal, or, when
  // standard error is not the journal, writes kNoJournalText and stays with
  // the plain streams. Called once, before any other thread writes.
  void Choose(bool journal);
  void Write(base::Stream stream, std::string_view message, const base::Note& note) override;

 private:
  base::Output& plain_;
  JournalOutput journal_;
  base::Output* target_;
};

}  // namespace app
