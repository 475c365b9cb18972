/*
 * Checks the warning text from two sides. A table drives the overload that takes the mode bits
 * alone, then a real file in the test's temporary directory is changed step by step to drive the
 * overload that looks at a path. That second test reuses one path throughout, so its steps depend
 * on their order.
 */
#include "app/config_mode.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace app {
namespace {

TEST(ConfigModeWarning, OthersReadingOrAnyoneButTheOwnerChanging) {
  struct Case {
    mode_t mode;
    const char* line;  // nullptr: no warning
  } cases[] = {
      {0600, nullptr},
      {0640, nullptr},
      {0400, nullptr},
      {0700, nullptr},
      {0644, "config.yaml can be read by others (mode 0644); it holds the password\n"},
      {0604, "config.yaml can be read by others (mode 0604); it holds the password\n"},
      {0602, "config.yaml can be changed by others (mode 0602); it holds the password\n"},
      {0620, "config.yaml can be changed by others (mode 0620); it holds the password\n"},
      {0666, "config.yaml can be read and changed by others (mode 0666); it holds the password\n"},
      {S_IFREG | 04644, "config.yaml can be read by others (mode 4644); it holds the password\n"},
  };
  for (const Case& c : cases) {
    // The last row has a file type bit in the mode: S_IFREG is not printed but the set-user-ID bit
    // is, so 04644 shows as 4644.
    auto line = configModeWarning("config.yaml", c.mode);
    if (c.line == nullptr) {
      EXPECT_FALSE(line) << std::oct << c.mode;
    } else {
      EXPECT_EQ(line.value_or(""), c.line) << std::oct << c.mode;
    }
  }
}

TEST(ConfigModeWarning, LooksAtTheFileAsItStands) {
  std::string path = testing::TempDir() + "/config_mode_test.yaml";
  std::FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  // The mode fopen gives a new file depends on the umask, so chmod sets the exact bits.
  ASSERT_EQ(chmod(path.c_str(), 0604), 0);
  EXPECT_EQ(configModeWarning(path).value_or(""), path + " can be read by others (mode 0604); it holds the password\n");
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  EXPECT_FALSE(configModeWarning(path));
  unlink(path.c_str());
  // With the name gone there is no warning, and mkdir below needs it free.
  EXPECT_FALSE(configModeWarning(path));
  // A directory in its place (mode 0755) is for the reading to report.
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  EXPECT_FALSE(configModeWarning(path));
  rmdir(path.c_str());
}

}  // namespace
}  // namespace app
