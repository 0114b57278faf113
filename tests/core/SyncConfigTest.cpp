#include "core/SyncConfig.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Settings.h"
#include "support/FakeConfigSettings.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"

namespace {

constexpr const char* kMinimal = R"({"management_server": {"host": "console:8443"}})";

// Each test starts without a storage folder and leaves none behind: the
// storage folder is process-wide and taken only while it is unset.
class SyncConfigTest : public ::testing::Test {
 protected:
  SyncConfigTest() {
    Settings::SetStoragePath("");
    auto typed = std::make_unique<FakeConfigTypedSettings>();
    typed_ = typed.get();
    config_ = std::make_unique<SyncConfig>(std::move(typed), store_);
  }
  ~SyncConfigTest() override {
    Settings::SetStoragePath("");
    Settings::SetStorageFolder("");
  }

  bool Load(const std::string& path) { return LoadConfigFile(*config_, path); }

  TempFolder folder_;
  FakeConfigStoreSettings store_;
  FakeConfigTypedSettings* typed_;
  std::unique_ptr<SyncConfig> config_;
};

TEST_F(SyncConfigTest, ABuiltRecordPointsTheDefaultStorageFolderAtDotSync) {
  EXPECT_EQ(Settings::GetStorageFolder(), "./.sync/");
  Settings::SetStorageFolder("");
  EXPECT_EQ(Settings::GetStorageFolder(), "./");
  EXPECT_EQ(config_->GetPath(), "");
  EXPECT_EQ(config_->GetConsentAnswer(), "no");
  EXPECT_TRUE(config_->GetWebUIAutostart());
  EXPECT_EQ(config_->GetORX()->pinnedCertAuthorityFingerprint, nullptr);
}

TEST_F(SyncConfigTest, FilesThatCannotBeLoaded) {
  const std::string fifo = folder_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string large = folder_ / "large.conf";
  ASSERT_EQ(truncate(folder_.Write("large.conf", "{").c_str(), kMaxConfigFileSize + 1), 0);
  struct Case {
    std::string path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {folder_ / "missing.conf", "Error while opening config file " + folder_ / "missing.conf" +
                                     ": No such file or directory"},
      {folder_.Path(), "Error while opening config file " + folder_.Path() + ": Is a directory"},
      {fifo, "Error while opening config file " + fifo + ": Not a regular file"},
      {folder_.Write("plain", "") + "/sync.conf",
       "Error while opening config file " + folder_ / "plain/sync.conf" + ": Not a directory"},
      {folder_.Write("empty.conf", ""),
       "Error: config file \"" + folder_ / "empty.conf" + "\" is empty"},
      {large, "Error: config file \"" + large + "\" is larger than 16777216 bytes"},
      // Its size says a page; it reads a few bytes.
      {"/sys/devices/system/cpu/online",
       "Error while reading config file /sys/devices/system/cpu/online"},
      {folder_.Write("open.conf", "{"),
       "Error while parsing config file: Unexpected end of config file (are you missing '}') ?"},
      {folder_.Write("key.conf", R"({"listen": "x"})"),
       "Error while parsing config file: Invalid key context: 'listen' must be in webui config "
       "section"},
      {folder_.Write("syntax.conf", "{,}"),
       "Error while parsing config file: parse error: invalid object key (must be a string)\n"
       "                                      {,}\n"
       "                     (right here) ------^\n"},
      {folder_.Write("noserver.conf", R"({"device_name": "box"})"),
       "Management server is not configured"},
  };
  for (const Case& test : cases) {
    EXPECT_FALSE(Load(test.path)) << test.path;
    EXPECT_EQ(config_->GetError(), test.error);
    EXPECT_EQ(config_->GetPath(), test.path) << "the path is kept whatever happens";
  }
  // What the parse stored stays when a later step fails.
  EXPECT_EQ(config_->GetDeviceName(), "box");
}

TEST_F(SyncConfigTest, LoadsAGoodFileAndForgetsAnEarlierError) {
  EXPECT_FALSE(Load(folder_.Write("bad.conf", "{")));
  const std::string path = folder_.Write("sync.conf", R"(
    // comments are white space
    {"management_server": {"host": "console:8443" /* the console */}, "device_name": "box"})");
  ASSERT_TRUE(Load(path)) << config_->GetError();
  EXPECT_EQ(config_->GetError(), "");
  EXPECT_EQ(config_->GetPath(), path);
  EXPECT_EQ(config_->GetDeviceName(), "box");
  EXPECT_EQ(config_->GetORX()->host, "console:8443");
}

TEST_F(SyncConfigTest, TheStoragePathBecomesTheStorageFolderOnce) {
  const std::string missing = folder_ / "missing";
  EXPECT_FALSE(Load(folder_.Write(
      "a.conf", R"({"storage_path": ")" + missing + R"(", "management_server": {"host": "h"}})")));
  EXPECT_EQ(config_->GetError(), "Storage path specified in config file does not exist.");
  EXPECT_EQ(Settings::GetStoragePath(), "");

  ASSERT_TRUE(Load(folder_.Write("b.conf", R"({"storage_path": ")" + folder_.Path() +
                                               R"(/", "management_server": {"host": "h"}})")))
      << config_->GetError();
  EXPECT_EQ(Settings::GetStoragePath(), folder_.Path());
  EXPECT_EQ(config_->GetStoragePath(), folder_.Path()) << "one trailing slash goes";

  // A storage folder that is set already wins, and the path is not tested.
  ASSERT_TRUE(Load(folder_.Write(
      "c.conf", R"({"storage_path": ")" + missing + R"(", "management_server": {"host": "h"}})")))
      << config_->GetError();
  EXPECT_EQ(Settings::GetStoragePath(), folder_.Path());

  std::string holder;
  Settings::SetStoragePath("");
  ASSERT_TRUE(SetProcessStoragePath(holder, "/"));
  EXPECT_EQ(Settings::GetStoragePath(), "/") << "the root keeps its slash";
}

TEST_F(SyncConfigTest, LoadsFromTheDefaultStorageFolder) {
  Settings::SetStorageFolder(folder_.Path());
  EXPECT_TRUE(config_->LoadFromStorageFolder()) << "no file is no error";
  EXPECT_EQ(config_->GetPath(), "");
  EXPECT_FALSE(config_->IsLoadedFromStorageFolder());
  EXPECT_EQ(typed_->ChildrenMade(), 0);

  store_.AppendPending(1, "left from before");
  folder_.Write("sync.conf", R"({"management_server": {"host": "h"}, "net_default_timeout": 9,
                                "md_update_interval": 60})");
  ASSERT_TRUE(config_->LoadFromStorageFolder()) << config_->GetError();
  EXPECT_EQ(config_->GetPath(), folder_.Path() + "/sync.conf");
  EXPECT_TRUE(config_->IsLoadedFromStorageFolder());
  EXPECT_EQ(typed_->ChildrenMade(), 1);
  EXPECT_EQ(std::get<int32_t>(typed_->Values().at(100).value), 9);
  EXPECT_EQ(store_.Pending(), (std::vector<std::pair<int32_t, std::string>>{{0x0016, "60"}}));

  folder_.Write("sync.conf", "{");
  EXPECT_FALSE(config_->LoadFromStorageFolder());
  EXPECT_EQ(config_->GetPath(), "");
  EXPECT_EQ(config_->GetError(),
            "Error while parsing config file: Unexpected end of config file (are you missing "
            "'}') ?");
}

TEST_F(SyncConfigTest, NoFileBesideTheExecutableIsNoError) {
  EXPECT_TRUE(config_->LoadBesideExecutable());
  EXPECT_EQ(config_->GetPath(), "");
}

}  // namespace
