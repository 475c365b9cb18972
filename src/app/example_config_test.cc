// The package's example configuration is the safe one, and the README's
// configuration section shows that very file.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/config.h"
#include "base/testing/files.h"

namespace app {
namespace {

std::string ReadSource(const std::filesystem::path& rel) {
  return base::fake::ReadFile(std::filesystem::path(VK_SOURCE_DIR) / rel);
}

// The lines of `text` that are neither comments nor blank.
std::string Settings(const std::string& text) {
  std::istringstream in(text);
  std::string line, out;
  while (std::getline(in, line))
    if (line.find_first_not_of(' ') != std::string::npos && line[line.find_first_not_of(' ')] != '#')
      out += line + "\n";
  return out;
}

TEST(ExampleConfigTest, HoldsResetsBackAndWritesToTheJournal) {
  auto cfg = decodeConfig(ReadSource("packaging/config.yaml"));
  ASSERT_TRUE(cfg) << cfg.error().text;
  EXPECT_EQ(cfg->Rules.ResetLimit, 3u);
  EXPECT_EQ(cfg->Rules.ResetWindow, std::chrono::hours(1));
  EXPECT_EQ(cfg->Rules.BootGrace, std::chrono::minutes(2));
  EXPECT_TRUE(cfg->Rules.NetworkGuard);
  EXPECT_TRUE(cfg->Tell.Journal);
  EXPECT_TRUE(cfg->UnknownKeys.empty());
}

TEST(ExampleConfigTest, TheReadmesConfigurationSectionShowsTheSameFile) {
  std::string readme = ReadSource("README.md");
  size_t section = readme.find("\n### 4. The configuration\n");
  ASSERT_NE(section, std::string::npos);
  // The first indented block of the section.
  size_t from = readme.find("\n    ", section);
  size_t to = readme.find("\n\n", from);
  ASSERT_NE(from, std::string::npos);
  std::string block;
  std::istringstream in(readme.substr(from + 1, to - from - 1));
  for (std::string line; std::getline(in, line);) block += line.substr(std::min<size_t>(4, line.size())) + "\n";
  EXPECT_EQ(block, Settings(ReadSource("packaging/config.yaml")));
}

}  // namespace
}  // namespace app
