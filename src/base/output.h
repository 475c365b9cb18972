// Unbuffered output: every message goes to its stream whole, in one write(2).
#pragma once

#include <string>
#include <string_view>

namespace base {

// printf-style formatting into a std::string.
std::string Sprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Where messages go. The real one writes to file descriptors; tests record.
class Output {
 public:
  virtual ~Output() = default;
  virtual void Out(std::string_view message) = 0;  // standard output
  virtual void Err(std::string_view message) = 0;  // standard error
};

// Writes `message` to `fd` in a single write(2), retried only on EINTR. The
// result is otherwise ignored; a closed pipe raises SIGPIPE as usual.
void WriteWhole(int fd, std::string_view message);

// The process's standard output and standard error.
class StdOutput final : public Output {
 public:
  void Out(std::string_view message) override;
  void Err(std::string_view message) override;
};

}  // namespace base
