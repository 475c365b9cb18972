// The echo client's log lines on standard error, in the standard log form:
// "2026/12/20 14:05:09 FATAL: sending packet: ...". They end nothing.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace icmp {

// Receives the text of each log line ("sending packet: ...").
using LogSink = std::function<void(std::string_view)>;

// The line for `message` at local time `local`, line break included.
std::string LogLine(const std::tm& local, std::string_view message);

// The line for `message` at the current local time.
std::string LogLineNow(std::string_view message);

// Writes the line for `message` at the current local time to standard error
// in one write. Cannot fail; the write's result is ignored.
void LogFatal(std::string_view message);

}  // namespace icmp
