// Unbuffered output: every message goes to its stream whole, in one write(2).
// A message may carry a note of what a journal keeps beside its text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// printf-style formatting into a std::string.
std::string Sprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// How grave a message is, in syslog's levels (the journal's PRIORITY=).
enum class Priority : int { kErr = 3, kWarning = 4, kNotice = 5, kInfo = 6 };

// What a journal keeps of a message beside its text: how grave it is, which
// kind of event it tells, and which machine and cycle it is about. The plain
// streams write the text alone, so a note never changes a line. The views
// need to live only for the call.
struct Note {
  std::optional<Priority> priority{};  // unset: info on standard output, warning on standard error
  std::string_view id{};      // the kind of event (MESSAGE_ID=, 32 hex digits); empty for none
  std::string_view vmName{};  // the machine the message is about; empty for none
  std::string_view vmAddr{};  // the address it is watched at
  uint64_t cycle = 0;         // the watch loop's cycle, counted from 1; 0 outside a cycle
};

enum class Stream { kOut, kErr };

// The priority of a message with `note` on `stream`.
Priority PriorityOf(Stream stream, const Note& note);

// Where messages go. The real one writes to file descriptors, the journal's
// one sends an entry per message; tests record.
class Output {
 public:
  virtual ~Output() = default;
  void Out(std::string_view message, const Note& note = {}) { Write(Stream::kOut, message, note); }  // standard output
  void Err(std::string_view message, const Note& note = {}) { Write(Stream::kErr, message, note); }  // standard error
  // Writes `message` whole to `stream`, or its entry where the output keeps notes.
  virtual void Write(Stream stream, std::string_view message, const Note& note) = 0;
};

// Writes `message` to `fd` in a single write(2), retried only on EINTR. The
// result is otherwise ignored; a closed pipe raises SIGPIPE as usual.
void WriteWhole(int fd, std::string_view message);

// The process's standard output and standard error; notes are dropped.
class StdOutput final : public Output {
 public:
  void Write(Stream stream, std::string_view message, const Note& note) override;
};

}  // namespace base
