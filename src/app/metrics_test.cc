/*
 * Checks the metrics text character by character, then the file writing against a real temporary
 * directory. The file tests look at inode, mode and directory entries to tell a rename from a
 * rewrite and to find leftover temporary files. The last test keeps one MetricsFile through
 * failures and a success, because the rule of one line per spell depends on what it remembers
 * between calls.
 */
#include "app/metrics.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/testing/watch_fakes.h"
#include "base/testing/files.h"

namespace app {
namespace {

namespace fs = std::filesystem;

// Compares the whole text, so the order of metrics, the headers and the line breaks are fixed as
// well as the values.
TEST(MetricsTextTest, EveryMetricWithHelpTypeAndEscapedLabels) {
  // The fractions show the three decimals: .25 is filled up to .250, and 15.0126 is rounded to
  // 15.013.
  daemonFigures f{.started = 1766300000.25, .cycles = 12, .lastCycle = 1766300720.5, .cycleDuration = 15.0126};
  f.machines.push_back({.name = "db", .addr = "10.0.0.5", .up = true, .lives = 3, .resetsMade = 2,
                        .resetsFailed = 1, .resetsHeld = 0, .lastReset = 1766300600.0});
  // The awkward machine: its name holds a quote, a backslash and a line feed, its lives are below
  // 0, and it has no last reset. It must therefore be absent from the last metric, while its reset
  // counters still appear as 0.
  f.machines.push_back({.name = "we\"b\\1\n", .addr = "web.example", .up = false, .lives = -1});
  EXPECT_EQ(metricsText(f),
            "# HELP vmkeeper_start_time_seconds When the daemon started, in seconds since the epoch.\n"
            "# TYPE vmkeeper_start_time_seconds gauge\n"
            "vmkeeper_start_time_seconds 1766300000.250\n"
            "# HELP vmkeeper_cycles_total Watch cycles run since the start.\n"
            "# TYPE vmkeeper_cycles_total counter\n"
            "vmkeeper_cycles_total 12\n"
            "# HELP vmkeeper_last_cycle_timestamp_seconds When the last watch cycle ended (the start before the "
            "first), in seconds since the epoch.\n"
            "# TYPE vmkeeper_last_cycle_timestamp_seconds gauge\n"
            "vmkeeper_last_cycle_timestamp_seconds 1766300720.500\n"
            "# HELP vmkeeper_cycle_duration_seconds How long the last watch cycle took.\n"
            "# TYPE vmkeeper_cycle_duration_seconds gauge\n"
            "vmkeeper_cycle_duration_seconds 15.013\n"
            "# HELP vmkeeper_machine_up 1 when the machine answered ping in the last cycle, else 0.\n"
            "# TYPE vmkeeper_machine_up gauge\n"
            "vmkeeper_machine_up{name=\"db\",addr=\"10.0.0.5\"} 1\n"
            "vmkeeper_machine_up{name=\"we\\\"b\\\\1\\n\",addr=\"web.example\"} 0\n"
            "# HELP vmkeeper_machine_lives Silent cycles the machine has left before a reset.\n"
            "# TYPE vmkeeper_machine_lives gauge\n"
            "vmkeeper_machine_lives{name=\"db\",addr=\"10.0.0.5\"} 3\n"
            "vmkeeper_machine_lives{name=\"we\\\"b\\\\1\\n\",addr=\"web.example\"} -1\n"
            "# HELP vmkeeper_resets_total Resets of the machine: made (carried out by the host), failed, held (a "
            "due reset held back, once a spell).\n"
            "# TYPE vmkeeper_resets_total counter\n"
            "vmkeeper_resets_total{name=\"db\",addr=\"10.0.0.5\",result=\"made\"} 2\n"
            "vmkeeper_resets_total{name=\"db\",addr=\"10.0.0.5\",result=\"failed\"} 1\n"
            "vmkeeper_resets_total{name=\"db\",addr=\"10.0.0.5\",result=\"held\"} 0\n"
            "vmkeeper_resets_total{name=\"we\\\"b\\\\1\\n\",addr=\"web.example\",result=\"made\"} 0\n"
            "vmkeeper_resets_total{name=\"we\\\"b\\\\1\\n\",addr=\"web.example\",result=\"failed\"} 0\n"
            "vmkeeper_resets_total{name=\"we\\\"b\\\\1\\n\",addr=\"web.example\",result=\"held\"} 0\n"
            "# HELP vmkeeper_last_reset_timestamp_seconds When the machine's last reset (made or failed) ended, in "
            "seconds since the epoch.\n"
            "# TYPE vmkeeper_last_reset_timestamp_seconds gauge\n"
            "vmkeeper_last_reset_timestamp_seconds{name=\"db\",addr=\"10.0.0.5\"} 1766300600.000\n");
}

// Tab, carriage return and non-ASCII letters must come out unchanged. A backslash followed by the
// letter n becomes two backslashes and n, so that it is not read back as a line feed.
TEST(MetricsTextTest, LabelValuesEscapeOnlyBackslashQuoteAndLineFeed) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain-name.1", "plain-name.1"}, {"a\\b", "a\\\\b"}, {"say \"hi\"", "say \\\"hi\\\""},
      {"two\nlines", "two\\nlines"},    {"tab\tcr\r", "tab\tcr\r"}, {"grüße", "grüße"},
      {"\\n", "\\\\n"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(escapeLabel(in), want) << in;
}

TEST(AtomicWriteTest, ReplacesTheFileWholeReadableByAllAndLeavesNoTemporaryFile) {
  base::fake::TempDir dir("vk-metrics");
  fs::path file = dir.path / "vmkeeper.prom";
  ASSERT_TRUE(writeFileAtomically(file.string(), "old\n"));
  // The inode tells the two ways of writing apart: a rename brings in a new file, while writing in
  // place would keep the old one.
  struct stat before {};
  ASSERT_EQ(stat(file.c_str(), &before), 0);
  ASSERT_TRUE(writeFileAtomically(file.string(), "new\n"));
  EXPECT_EQ(base::fake::ReadFile(file), "new\n");
  struct stat after {};
  ASSERT_EQ(stat(file.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino) << "replaced by a rename, not rewritten in place";
  // The exact mode holds whatever the umask is, because fchmod does not apply it.
  EXPECT_EQ(after.st_mode & 0777, 0644u);
  // The iterator lists dot files too, so a leftover temporary file would make the count 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

TEST(AtomicWriteTest, FailuresNameTheCallAndTheFile) {
  base::fake::TempDir dir("vk-metrics");
  // The parent directory does not exist, so creating the temporary file already fails. The message
  // then shows the pattern with its X's, as no name was chosen.
  auto missing = writeFileAtomically((dir.path / "none" / "v.prom").string(), "x\n");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text,
            "create " + (dir.path / "none" / ".v.prom.XXXXXX").string() + ": no such file or directory");
  // A directory in the file's place: the rename fails and the temporary file goes.
  fs::create_directory(dir.path / "v.prom");
  fs::create_directory(dir.path / "v.prom" / "inside");
  auto over = writeFileAtomically((dir.path / "v.prom").string(), "x\n");
  ASSERT_FALSE(over);
  // The random part of the temporary name is unknown here, so only the start and the end of the
  // message are compared.
  EXPECT_TRUE(over.error().text.starts_with("rename " + (dir.path / ".v.prom.").string())) << over.error().text;
  EXPECT_TRUE(over.error().text.ends_with(": is a directory")) << over.error().text;
  // The one entry is the directory v.prom itself; the iterator does not go down into it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

// Runs failure, failure, success, failure, failure on one object and expects two lines.
TEST(MetricsFileTest, AFailingWriteIsOneLinePerSpell) {
  base::fake::TempDir dir("vk-metrics");
  fake::RecordingOutput out;
  MetricsFile metrics((dir.path / "sub" / "v.prom").string(), out);
  const std::string line =
      "metrics file not written: create " + (dir.path / "sub" / ".v.prom.XXXXXX").string() +
      ": no such file or directory\n";
  metrics.Write({});
  metrics.Write({});
  EXPECT_EQ(out.err, line);
  // Creating the directory makes the next write succeed, which ends the first spell.
  fs::create_directory(dir.path / "sub");
  metrics.Write({.cycles = 3});
  EXPECT_TRUE(base::fake::ReadFile(dir.path / "sub" / "v.prom").find("vmkeeper_cycles_total 3\n") != std::string::npos);
  // Takes the directory away again, so a second spell begins and its first failure is told anew.
  fs::remove_all(dir.path / "sub");
  metrics.Write({});
  metrics.Write({});
  EXPECT_EQ(out.err, line + line);
  // Failures go to standard error alone, and the write that succeeds says nothing.
  EXPECT_EQ(out.out, "");
}

}  // namespace
}  // namespace app
