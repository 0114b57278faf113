#include "posix/LoadConfiguration.h"

#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/ConfigTransferSettings.h"
#include "core/ProxyRole.h"
#include "core/Settings.h"
#include "core/SyncConfig.h"
#include "orx/ManagedClient.h"
#include "posix/CommandLineOptions.h"
#include "support/FakeConfigSettings.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"
#include "util/BencEntity.h"
#include "util/ByteVector.h"
#include "util/CommandLineParser.h"

namespace {

// A configuration file's text: a console section, which every file needs, and
// members.
std::string Conf(const std::string& members) {
  return R"({"management_server": {"host": "console:8443"}, )" + members + "}";
}

// Each test starts with no storage folder, no proxy role and the default
// storage folder in a temporary folder; all three are process-wide.
class LoadConfigurationTest : public ::testing::Test {
 protected:
  LoadConfigurationTest() {
    Settings::SetStoragePath("");
    SetProxyRole(false);
  }
  ~LoadConfigurationTest() override {
    Settings::SetStoragePath("");
    Settings::SetStorageFolder("");
    SetProxyRole(false);
  }

  // Parses the words after the program path and loads.
  std::shared_ptr<SyncConfig> Load(std::vector<std::string> words,
                                   const std::string& program = "/opt/marlund/marlund-agent") {
    words_ = std::move(words);
    words_.insert(words_.begin(), program);
    argv_.clear();
    for (const std::string& word : words_) argv_.push_back(word.c_str());
    parser_ = std::make_unique<CommandLineParser>(kCommandLineOptions, kCommandLineOptionCount);
    EXPECT_TRUE(parser_->Parse(static_cast<int>(argv_.size()), argv_.data()));
    return LoadConfiguration(argv_[0], *parser_, store_);
  }

  static const TransferSettings& Values(SyncConfig& config) {
    return *static_cast<ConfigTransferSettings&>(config.TypedSettings()).GetValues();
  }

  TempFolder folder_;
  FakeConfigStoreSettings store_;
  std::vector<std::string> words_;
  std::vector<const char*> argv_;
  std::unique_ptr<CommandLineParser> parser_;
};

TEST(ParsePortOptionTest, WholeDecimalNumbersFrom1To65535) {
  struct Case {
    const char* value;
    int32_t port;
  };
  const Case cases[] = {
      {"1", 1},       {"65535", 65535}, {"3328", 3328}, {"080", 80},
      {"8080abc", 0}, {"0", 0},         {"65536", 0},   {"70000", 0},
      {"abc", 0},     {"", 0},          {"+80", 0},     {"-1", 0},
      {" 80", 0},     {"80 ", 0},       {nullptr, 0},   {"99999999999999999999", 0},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(ParsePortOption(test.value), test.port) << (test.value ? test.value : "null");
  }
}

TEST_F(LoadConfigurationTest, PortOptionsAndTheProxyRole) {
  struct Case {
    std::vector<std::string> words;
    int32_t listeningPort;
    int32_t socksPort;
    int32_t apiPort;
    bool proxy;
  };
  const std::vector<Case> cases = {
      {{}, -1, 1080, 3840, false},
      {{"--bindport", "8080"}, 8080, 1080, 3840, false},
      {{"--bindport", "x1"}, -1, 1080, 3840, false},
      {{"--bindport"}, -1, 1080, 3840, false},
      {{"--proxyport", "3328"}, 3328, 1080, 3840, true},
      {{"--proxyport", "0"}, -1, 1080, 3840, false},
      {{"--proxyport", "70000"}, -1, 1080, 3840, false},
      {{"--socksport", "1080"}, -1, 1080, 3840, true},
      {{"--socksport", "1999"}, -1, 1999, 3840, true},
      {{"--apiport", "9000"}, -1, 1080, 9000, false},
      {{"--apiport", "9000x"}, -1, 1080, 3840, false},
      {{"--bindport", "1", "--proxyport", "2"}, 2, 1080, 3840, true},
      {{"--proxy"}, -1, 1080, 3840, true},
      {{"--PROXY"}, -1, 1080, 3840, true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.words.empty() ? "none" : test.words.front());
    std::shared_ptr<SyncConfig> config = Load(test.words);
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->GetListeningPort(), test.listeningPort);
    EXPECT_EQ(Values(*config).GetInt(TransferSettings::kSocksServerPort), test.socksPort);
    EXPECT_EQ(Values(*config).GetInt(TransferSettings::kClientApiPort), test.apiPort);
    EXPECT_EQ(Values(*config).GetBool(TransferSettings::kProxyServerEnabled), test.proxy);
    EXPECT_EQ(IsProxyRole(), test.proxy);
  }
}

TEST_F(LoadConfigurationTest, TheInvokedPathOrTheFileMakesAProxy) {
  ASSERT_NE(Load({}, "/srv/Relay-Proxy/agent"), nullptr);
  EXPECT_TRUE(IsProxyRole());
  ASSERT_NE(Load({}, "./marlund-agent"), nullptr);
  EXPECT_FALSE(IsProxyRole());

  const std::string path = folder_.Write("proxy.conf", Conf(R"("proxy_server_enabled": true)"));
  ASSERT_NE(Load({"--config", path}), nullptr);
  EXPECT_TRUE(IsProxyRole());
}

TEST_F(LoadConfigurationTest, TheCommandLineOverridesTheFile) {
  const std::string path =
      folder_.Write("ports.conf", Conf(R"("listening_port": 1000, "socks_server_port": 1001)"));
  std::shared_ptr<SyncConfig> config = Load({"--config", path});
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->GetListeningPort(), 1000);
  EXPECT_EQ(Values(*config).GetInt(TransferSettings::kSocksServerPort), 1001);

  config = Load({"--config", path, "--bindport", "2000", "--socksport", "2001"});
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->GetListeningPort(), 2000);
  EXPECT_EQ(Values(*config).GetInt(TransferSettings::kSocksServerPort), 2001);
  EXPECT_TRUE(Values(*config).Find(TransferSettings::kSocksServerPort)->IsReadOnly());
}

TEST_F(LoadConfigurationTest, ConfigFilesLoadInOrderIntoOneRecord) {
  const std::string first =
      folder_.Write("first.conf", Conf(R"("device_name": "first", "listening_port": 1)"));
  const std::string second = folder_.Write("second.conf", Conf(R"("listening_port": 2)"));
  std::shared_ptr<SyncConfig> config = Load({"--config", first, "--config", second});
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->GetDeviceName(), "first");
  EXPECT_EQ(config->GetListeningPort(), 2);
  EXPECT_EQ(config->GetPath(), second);
}

TEST_F(LoadConfigurationTest, TheFirstFailingFileEndsTheSearch) {
  const std::string bad = folder_.Write("bad.conf", "{");
  const std::string good = folder_.Write("good.conf", Conf(R"("device_name": "good")"));
  LogCapture capture;
  testing::internal::CaptureStdout();
  EXPECT_EQ(Load({"--config", bad, "--config", good}), nullptr);
  const std::string output = testing::internal::GetCapturedStdout();
  const std::string error =
      "Error while parsing config file: Unexpected end of config file (are you missing '}') ?";
  EXPECT_EQ(output, error + "\n") << "a refusal ends its line";
  EXPECT_TRUE(capture.Contains("Can't parse config file \"" + bad + "\": \"" + error + "\""));
}

TEST_F(LoadConfigurationTest, WithoutConfigTheDefaultStorageFoldersFileIsRead) {
  folder_.Write(".sync/sync.conf", Conf(R"("device_name": "from storage")"));
  // The record points the default storage folder at ./.sync/ when it is made;
  // the tests run elsewhere, so start there, and go back after: the folder
  // is deleted with the test, and later tests of the program need a working
  // folder that exists.
  char* previous = getcwd(nullptr, 0);
  ASSERT_NE(previous, nullptr);
  struct WorkingFolderBack {
    char* path;
    ~WorkingFolderBack() {
      EXPECT_EQ(chdir(path), 0);
      free(path);
    }
  } back{previous};
  ASSERT_EQ(chdir(folder_.Path().c_str()), 0);
  std::shared_ptr<SyncConfig> config = Load({});
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->GetDeviceName(), "from storage");
  EXPECT_TRUE(config->IsLoadedFromStorageFolder());

  folder_.Write(".sync/sync.conf", "{]");
  LogCapture capture;
  testing::internal::CaptureStdout();
  EXPECT_EQ(Load({}), nullptr);
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_EQ(output.back(), '\n');
  EXPECT_TRUE(capture.Contains("Can't parse config file \"./.sync//sync.conf\""));
}

TEST_F(LoadConfigurationTest, SettingWordsSplitAtTheirFirstEquals) {
  LogCapture capture;
  std::shared_ptr<SyncConfig> config =
      Load({"--setting", "a=b=c", "=x", "noequals", "", "--setting", "later=1", "a=again"});
  ASSERT_NE(config, nullptr);
  // Every occurrence counts; a name given twice keeps its first value.
  const ByteVector bytes = config->GetCommandLineSettings().AsDict().Serialize();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "d0:1:x1:a3:b=c5:later1:1e");
  size_t refused = 0;
  for (const std::string& line : capture.Lines()) {
    refused += line.find("Can't parse setting") != std::string::npos;
  }
  EXPECT_EQ(refused, 2u);
  EXPECT_TRUE(capture.Contains("Can't parse setting noequals"));
}

TEST_F(LoadConfigurationTest, TheServerOptionGivesTheConsoleAddressUntilTheFileGivesOne) {
  std::shared_ptr<SyncConfig> config = Load({"--server", "10.0.0.1", "ignored"});
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(ManagedClient::GetCommandLineAddress(), "10.0.0.1:8444");
  EXPECT_EQ(config->GetORX()->host, "10.0.0.1:8444");

  const std::string path =
      folder_.Write("console.conf", R"({"management_server": {"host": "console:9000"}})");
  config = Load({"--server", "10.0.0.1", "--config", path});
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->GetORX()->host, "console:9000");

  config = Load({});
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(ManagedClient::GetCommandLineAddress(), "");
}

TEST_F(LoadConfigurationTest, QueuedStoreValuesAreDroppedFirst) {
  store_.AppendPending(1, "left over");
  ASSERT_NE(Load({}), nullptr);
  EXPECT_TRUE(store_.Pending().empty());
}

}  // namespace
