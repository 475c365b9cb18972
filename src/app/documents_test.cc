// The documents stay in step with the code: every key that the decoder of
// config.yaml knows is described in the README, in vmkeeper(8) and in the
// example configuration, and every environment variable that the daemon reads
// is in the README's Environment section.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/config.h"
#include "app/journal_output.h"
#include "base/testing/files.h"
#include "soap/https_caller.h"
#include "vmomi/connector.h"

namespace app {
namespace {

std::string ReadSource(const std::filesystem::path& rel) {
  return base::fake::ReadFile(std::filesystem::path(VK_SOURCE_DIR) / rel);
}

// How each document names a key of the file: as a key of a YAML example
// (commented out or not), or set off as a name.
struct Document {
  const char* path;
  const char* marked;  // the key set off as a name, with KEY in its place; empty for none
};

const Document kDocuments[] = {
    {"README.md", "`KEY`"},
    {"packaging/vmkeeper.8", R"(^\.BR? KEY\b|\\fBKEY\\f)"},
    {"packaging/config.yaml", ""},
};

std::vector<std::string> MissingKeys(const std::string& text, const Document& doc) {
  std::vector<std::string> keys(configKeys().begin(), configKeys().end());
  keys.insert(keys.end(), watchItemKeys().begin(), watchItemKeys().end());
  std::vector<std::string> missing;
  for (const std::string& key : keys) {
    std::string pattern = R"(^[ \t]*#?[ \t]*(- )?KEY:)";
    if (*doc.marked) pattern += std::string("|") + doc.marked;
    pattern = std::regex_replace(pattern, std::regex("KEY"), key);
    if (!std::regex_search(text, std::regex(pattern, std::regex::multiline))) missing.push_back(key);
  }
  return missing;
}

TEST(DocumentsTest, EveryKeyOfTheFileIsDescribedInEachDocument) {
  ASSERT_FALSE(configKeys().empty());
  ASSERT_FALSE(watchItemKeys().empty());
  for (const Document& doc : kDocuments) {
    std::string text = ReadSource(doc.path);
    ASSERT_FALSE(text.empty()) << doc.path;
    EXPECT_EQ(MissingKeys(text, doc), std::vector<std::string>{}) << "keys missing from " << doc.path;
  }
}

// The names asked of the environment through SettingsFromEnvironment.
std::vector<std::string> asked;
char* RecordingGetenv(const char* name) {
  asked.emplace_back(name);
  return nullptr;
}

TEST(DocumentsTest, EveryEnvironmentVariableReadIsInTheReadmesEnvironmentSection) {
  asked.clear();
  soap::SettingsFromEnvironment(RecordingGetenv);
  std::vector<std::string> read = asked;
  read.emplace_back(vmomi::kLocaleVariable);
  read.emplace_back(kJournalStreamVariable);

  std::string readme = ReadSource("README.md");
  size_t from = readme.find("\n## Environment\n");
  ASSERT_NE(from, std::string::npos);
  std::string section = readme.substr(from, readme.find("\n## ", from + 1) - from);
  std::vector<std::string> missing;
  for (const std::string& name : read)
    if (section.find("`" + name + "`") == std::string::npos) missing.push_back(name);
  EXPECT_EQ(missing, std::vector<std::string>{});
}

// The readers above are the only places that read the environment; a new
// one must join them, so that its variables are checked too.
TEST(DocumentsTest, TheEnvironmentIsReadOnlyWhereThisCheckLooks) {
  const std::set<std::string> known = {"src/soap/https_caller.cc", "src/vmomi/connector.cc",
                                       "src/app/journal_output.cc"};
  std::set<std::string> readers;
  std::filesystem::path root(VK_SOURCE_DIR);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root / "src")) {
    std::string rel = std::filesystem::relative(entry.path(), root).string();
    bool testOnly = rel.ends_with("_test.cc") || rel.find("/testing/") != std::string::npos;
    if (!entry.is_regular_file() || testOnly) continue;
    if (ReadSource(rel).find("getenv(") != std::string::npos) readers.insert(rel);
  }
  EXPECT_EQ(readers, known);
}

}  // namespace
}  // namespace app
