// The setting metrics_file: the daemon's figures in Prometheus's text
// exposition format, for node_exporter's textfile collector, written
// atomically after every cycle and once after start-up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/output.h"

namespace app {

// One watched machine's figures.
struct machineFigures {
  std::string name, addr;
  bool up = false;  // it answered in the last cycle
  int64_t lives = 0;
  uint64_t resetsMade = 0, resetsFailed = 0, resetsHeld = 0;
  std::optional<double> lastReset{};  // when its last reset (made or failed) ended, seconds since the epoch
};

// The daemon's figures; times in seconds since the epoch.
struct daemonFigures {
  double started = 0;
  uint64_t cycles = 0;
  double lastCycle = 0;         // when the last cycle ended; the start before the first
  double cycleDuration = 0;     // how long the last cycle took; 0 before the first
  std::vector<machineFigures> machines{};
};

// The text of the file: for each metric "# HELP", "# TYPE" and its samples,
// label values escaped, no timestamps, ending in a line break.
std::string metricsText(const daemonFigures& figures);

// `value` as a label value in the exposition format: backslash, double quote
// and line feed escaped.
std::string escapeLabel(std::string_view value);

// Writes `text` to `path` so that a reader sees the old file or the new one,
// never a part: a temporary file in the same directory, readable by all,
// renamed over `path`. Errors: "<call> <file>: <cause>", the temporary file
// removed.
base::Status writeFileAtomically(const std::string& path, std::string_view text);

// Writes the metrics file at each call; a failure is one line on standard
// error per spell of failures, never more, and changes nothing else.
class MetricsFile {
 public:
  MetricsFile(std::string path, base::Output& out);
  void Write(const daemonFigures& figures);

 private:
  std::string path_;
  base::Output& out_;
  bool failing_ = false;
};

}  // namespace app
