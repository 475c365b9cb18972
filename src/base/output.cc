/*
 * Formats messages and writes them straight to a file descriptor without buffering, choosing the
 * descriptor by stream.
 */
#include "base/output.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <unistd.h>

namespace base {

std::string Sprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  // Measuring uses up an argument list, so it works on a copy and `args` stays fresh for the
  // second pass.
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out;
  if (n > 0) {
    // One byte extra for the terminating NUL, cut off again below.
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), format, args);
    out.resize(static_cast<size_t>(n));
  }
  va_end(args);
  return out;
}

void WriteWhole(int fd, std::string_view message) {
  while (::write(fd, message.data(), message.size()) < 0 && errno == EINTR) {
  }
}

Priority PriorityOf(Stream stream, const Note& note) {
  if (note.priority) return *note.priority;
  return stream == Stream::kOut ? Priority::kInfo : Priority::kWarning;
}

void StdOutput::Write(Stream stream, std::string_view message, const Note&) {
  WriteWhole(stream == Stream::kOut ? STDOUT_FILENO : STDERR_FILENO, message);
}

}  // namespace base
