/*
 * Builds journal entries from messages and decides whether they go to the journal at all.
 * DaemonOutput passes each message to its current target, which is the plain output until Choose
 * finds that standard error is a journal stream. From then on JournalOutput turns the message and
 * its note into fields and sends them as one entry, falling back to the same plain output when the
 * send reports an error.
 */
#include "app/journal_output.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

namespace app {

std::vector<std::string> journalFields(base::Stream stream, std::string_view message, const base::Note& note,
                                       std::string_view identifier) {
  if (message.ends_with('\n')) message.remove_suffix(1);
  std::vector<std::string> fields;
  fields.push_back("MESSAGE=" + std::string(message));
  fields.push_back("PRIORITY=" + std::to_string(static_cast<int>(base::PriorityOf(stream, note))));
  fields.push_back("SYSLOG_IDENTIFIER=" + std::string(identifier));
  if (!note.id.empty()) fields.push_back("MESSAGE_ID=" + std::string(note.id));
  if (!note.vmName.empty()) fields.push_back("VMKEEPER_VM_NAME=" + std::string(note.vmName));
  if (!note.vmAddr.empty()) fields.push_back("VMKEEPER_VM_ADDR=" + std::string(note.vmAddr));
  // Cycle 0 means no cycle, so it is left out like an empty name.
  if (note.cycle != 0) fields.push_back("VMKEEPER_CYCLE=" + std::to_string(note.cycle));
  return fields;
}

bool stderrIsJournal(std::optional<std::string_view> journalStream) {
  if (!journalStream) return false;
  std::string_view v = *journalStream;
  size_t colon = v.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned long long dev = 0, ino = 0;
  auto d = std::from_chars(v.data(), v.data() + colon, dev);
  auto i = std::from_chars(v.data() + colon + 1, v.data() + v.size(), ino);
  // Both numbers must be read to their very end: "8:1234x", ":1234" and "8:" are all refused, not
  // read in part.
  if (d.ec != std::errc() || d.ptr != v.data() + colon || i.ec != std::errc() || i.ptr != v.data() + v.size())
    return false;
  struct stat st {};
  if (fstat(STDERR_FILENO, &st) != 0) return false;
  // The variable is inherited even by a process whose standard error was redirected since, so it
  // counts only when it matches the file open there now.
  return st.st_dev == dev && st.st_ino == ino;
}

bool stderrIsJournal() {
  const char* v = std::getenv(kJournalStreamVariable);
  return stderrIsJournal(v ? std::optional<std::string_view>(v) : std::nullopt);
}

JournalOutput::JournalOutput(base::Output& fallback) : fallback_(fallback) {}

void JournalOutput::Write(base::Stream stream, std::string_view message, const base::Note& note) {
  std::vector<std::string> fields = journalFields(stream, message, note, program_invocation_short_name);
  std::vector<iovec> iov;
  iov.reserve(fields.size());
  // The iovecs point into the strings of fields without copying them, so fields must stay alive
  // and unchanged until the send is done.
  for (auto& f : fields) iov.push_back({f.data(), f.size()});
  // The function itself, not the macro of the same name: the entry carries
  // the daemon's fields, not the place in its source that sent it.
  if ((sd_journal_sendv)(iov.data(), static_cast<int>(iov.size())) < 0) fallback_.Write(stream, message, note);
}

DaemonOutput::DaemonOutput(base::Output& plain) : plain_(plain), journal_(plain), target_(&plain) {}

void DaemonOutput::Choose(bool journal) {
  if (!journal) return;
  // target_ is a plain pointer that Write reads without a lock, hence the need to choose before
  // other threads write.
  if (stderrIsJournal()) target_ = &journal_;
  else plain_.Err(kNoJournalText);
}

void DaemonOutput::Write(base::Stream stream, std::string_view message, const base::Note& note) {
  target_->Write(stream, message, note);
}

}  // namespace app
