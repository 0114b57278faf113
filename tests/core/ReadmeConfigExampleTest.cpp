// The example configuration file that README.md shows, read from the README
// itself, loads with the agent's own vocabulary and means what the README
// says of it.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "api/ApiSettingsKeys.h"
#include "core/ConfigTransferSettings.h"
#include "core/Settings.h"
#include "core/SyncConfig.h"
#include "core/SyncSecret.h"
#include "support/RunProgram.h"
#include "support/TempFolder.h"

namespace {

// The begin marker takes its own newline with it, so the block starts right at the opening fence.
// The end marker has none, so the closing fence's newline still belongs to the block.
constexpr const char* kBegin = "<!-- sync.conf example: begin -->\n";
constexpr const char* kEnd = "<!-- sync.conf example: end -->";
constexpr const char* kFence = "```\n";

// The text of the fenced block between the README's markers; "" when the
// markers or the fence are missing.
std::string ExampleOf(const std::string& readme) {
  const size_t begin = readme.find(kBegin);
  const size_t end = readme.find(kEnd);
  // With the end marker before the begin marker, the unsigned length below would wrap. Once they
  // are in order they cannot overlap, so the subtraction stays at zero or above.
  if (begin == std::string::npos || end == std::string::npos || end < begin) return "";
  std::string block = readme.substr(begin + strlen(kBegin), end - begin - strlen(kBegin));
  const size_t fence = strlen(kFence);
  // Two fences take 8 characters. The size is tested first so that one fence cannot count as both
  // the opening and the closing one, and so that the second compare starts within the block. An
  // opening fence with a language name after it is refused.
  if (block.size() < 2 * fence || block.compare(0, fence, kFence) != 0 ||
      block.compare(block.size() - fence, fence, kFence) != 0) {
    return "";
  }
  return block.substr(fence, block.size() - 2 * fence);
}

class ReadmeConfigExampleTest : public ::testing::Test {
 protected:
  // The storage path is static and outlives a test, so it is cleared before and after. The last
  // check of the test relies on this empty start.
  ReadmeConfigExampleTest() { Settings::SetStoragePath(""); }
  ~ReadmeConfigExampleTest() override {
    ApiSettingsKeys::Instance().ClearPending();
    Settings::SetStoragePath("");
    Settings::SetStorageFolder("");
  }

  TempFolder folder_;
};

TEST_F(ReadmeConfigExampleTest, TheExampleLoadsAndMeansWhatTheReadmeSays) {
  const std::string example = ExampleOf(ReadFileText(SourceDir() + "/README.md"));
  ASSERT_FALSE(example.empty()) << "README.md lost the marked example";

  // The pending keys belong to a process-wide instance that the configuration is about to use, so
  // leftovers of another test are dropped first.
  ApiSettingsKeys::Instance().ClearPending();
  SyncConfig config(std::make_unique<ConfigTransferSettings>(), ApiSettingsKeys::Instance());
  ASSERT_TRUE(LoadConfigFile(config, folder_.Write("sync.conf", example)))
      << config.GetError() << "\n"
      << example;
  EXPECT_EQ(config.GetDeviceName(), "files-01");
  EXPECT_EQ(config.GetListeningPort(), 41000);
  EXPECT_EQ(config.GetORX()->host, "console.example.com:8444");
  EXPECT_EQ(config.GetDirectoryRoot(), "/srv/marlund");
  EXPECT_TRUE(config.IsDirectoryRootPolicyGiven());
  EXPECT_EQ(config.GetDirectoryRootPolicy(), 1) << "belowroot";
  EXPECT_EQ(config.GetORX()->agentTags,
            (std::map<std::string, std::string>{{"ROLE", "BACKUP"}, {"SITE", "NORTH"}}));
  ASSERT_EQ(config.GetSharedFolders().size(), 1u);
  const SyncConfig::SharedFolder& folder = config.GetSharedFolders()[0];
  EXPECT_EQ(folder.dir, "/srv/marlund/projects");
  const std::shared_ptr<SyncSecret> secret = CreateSyncSecret(folder.secret);
  // A secret that cannot be created has to stop the test here, before the pointer is used.
  ASSERT_NE(secret, nullptr);
  EXPECT_TRUE(secret->IsReadWrite());
  // The storage folder stays the command line's.
  EXPECT_EQ(config.GetStoragePath(), "");
}

}  // namespace
