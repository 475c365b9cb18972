/*
 * Stamps a message with a time and writes it as one line to standard error.
 */
#include "icmp/log_line.h"

#include <unistd.h>

#include "base/output.h"

namespace icmp {

std::string LogLine(const std::tm& local, std::string_view message) {
  // tm_year counts from 1900 and tm_mon from 0, so December 2026 arrives as 126 and 11. The
  // precision in %.*s bounds the read, since a string_view need not end in a zero byte.
  return base::Sprintf("%04d/%02d/%02d %02d:%02d:%02d FATAL: %.*s\n", local.tm_year + 1900,
                       local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                       static_cast<int>(message.size()), message.data());
}

std::string LogLineNow(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return LogLine(local, message);
}

void LogFatal(std::string_view message) { base::WriteWhole(STDERR_FILENO, LogLineNow(message)); }

}  // namespace icmp
