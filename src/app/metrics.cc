/*
 * Turns the daemon's figures into Prometheus text and puts it in place of the old metrics file in
 * one step. MetricsFile::Write builds the whole text with metricsText, hands it to
 * writeFileAtomically and reports the first failure of a spell. The only state kept between calls
 * is whether the last write failed.
 */
#include "app/metrics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace app {
namespace {

// Seconds with millisecond precision, as Prometheus reads floats.
std::string Seconds(double s) { return base::Sprintf("%.3f", s); }

// Written once per metric, before its samples. The help text goes in unescaped, so it must hold no
// backslash or line break.
void Header(std::string& out, const char* name, const char* type, const char* help) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

// Leaves off the braces so that a caller can add a label, as the resets metric does with result.
std::string Labels(const machineFigures& m) {
  return "name=\"" + escapeLabel(m.name) + "\",addr=\"" + escapeLabel(m.addr) + "\"";
}

}  // namespace

// Goes over the value once, so a backslash it adds is not escaped again. Other bytes, UTF-8
// included, pass unchanged.
std::string escapeLabel(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// Loops over the machines anew for each metric, because the format wants all samples of one metric
// together under its header.
std::string metricsText(const daemonFigures& f) {
  std::string out;
  Header(out, "vmkeeper_start_time_seconds", "gauge", "When the daemon started, in seconds since the epoch.");
  out += "vmkeeper_start_time_seconds " + Seconds(f.started) + "\n";
  Header(out, "vmkeeper_cycles_total", "counter", "Watch cycles run since the start.");
  out += "vmkeeper_cycles_total " + std::to_string(f.cycles) + "\n";
  Header(out, "vmkeeper_last_cycle_timestamp_seconds", "gauge",
         "When the last watch cycle ended (the start before the first), in seconds since the epoch.");
  out += "vmkeeper_last_cycle_timestamp_seconds " + Seconds(f.lastCycle) + "\n";
  Header(out, "vmkeeper_cycle_duration_seconds", "gauge", "How long the last watch cycle took.");
  out += "vmkeeper_cycle_duration_seconds " + Seconds(f.cycleDuration) + "\n";
  Header(out, "vmkeeper_machine_up", "gauge", "1 when the machine answered ping in the last cycle, else 0.");
  for (const auto& m : f.machines) out += "vmkeeper_machine_up{" + Labels(m) + "} " + (m.up ? "1\n" : "0\n");
  Header(out, "vmkeeper_machine_lives", "gauge", "Silent cycles the machine has left before a reset.");
  for (const auto& m : f.machines)
    out += "vmkeeper_machine_lives{" + Labels(m) + "} " + std::to_string(m.lives) + "\n";
  Header(out, "vmkeeper_resets_total", "counter",
         "Resets of the machine: made (carried out by the host), failed, held (a due reset held back, once a spell).");
  // All three results are written even at 0, so each series exists before its first reset.
  for (const auto& m : f.machines) {
    std::string l = Labels(m);
    out += "vmkeeper_resets_total{" + l + ",result=\"made\"} " + std::to_string(m.resetsMade) + "\n";
    out += "vmkeeper_resets_total{" + l + ",result=\"failed\"} " + std::to_string(m.resetsFailed) + "\n";
    out += "vmkeeper_resets_total{" + l + ",result=\"held\"} " + std::to_string(m.resetsHeld) + "\n";
  }
  Header(out, "vmkeeper_last_reset_timestamp_seconds", "gauge",
         "When the machine's last reset (made or failed) ended, in seconds since the epoch.");
  // A machine that was not reset yet gets no sample here, rather than a time of 0.
  for (const auto& m : f.machines)
    if (m.lastReset) out += "vmkeeper_last_reset_timestamp_seconds{" + Labels(m) + "} " + Seconds(*m.lastReset) + "\n";
  return out;
}

base::Status writeFileAtomically(const std::string& path, std::string_view text) {
  // "/a/b/v.prom" splits into "/a/b/" and "v.prom". Without a slash the directory is empty and the
  // temporary file lands in the working directory. It must share the target's directory, as rename
  // does not cross file systems.
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // A name the textfile collector skips (it reads only *.prom) while it is
  // being written.
  const std::string pattern = dir + "." + base + ".XXXXXX";
  // mkostemp writes the chosen name over the X's, so it works on a copy and the error can still
  // name the pattern.
  std::string tmp = pattern;
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(base::SystemError("create " + pattern, errno));
  auto fail = [&](const char* call) {
    // Saved first, since close and unlink may overwrite errno.
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(base::SystemError(std::string(call) + " " + tmp, err));
  };
  // mkostemp makes the file for its owner alone; the collector runs as
  // another user.
  if (fchmod(fd, 0644) != 0) return fail("chmod");
  std::string_view rest = text;
  // A write may take only part: of 10 bytes it may take 4, and the next round sends the other 6.
  // An interrupted call is repeated.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write");
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Does not go through fail, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(base::SystemError("close " + tmp, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(base::SystemError("rename " + tmp, err));
  }
  return {};
}

MetricsFile::MetricsFile(std::string path, base::Output& out) : path_(std::move(path)), out_(out) {}

void MetricsFile::Write(const daemonFigures& figures) {
  auto done = writeFileAtomically(path_, metricsText(figures));
  // Failure, failure, success, failure gives two lines: for the first and the last.
  if (!done && !failing_) out_.Err("metrics file not written: " + done.error().text + "\n");
  failing_ = !done;
}

}  // namespace app
