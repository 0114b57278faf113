// A loaded configuration applied to the settings store, the web UI values and
// the core manager, at a first start and on reloads.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <memory>
#include <string>
#include <vector>

#include "api/ApiSettingsKeys.h"
#include "core/CommandLineSettings.h"
#include "core/ConfigTransferSettings.h"
#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/ErrorInfo.h"
#include "core/FolderConfig.h"
#include "core/FolderKey.h"
#include "core/ReloadConfigFile.h"
#include "core/RunContext.h"
#include "core/Settings.h"
#include "core/SettingsFixture.h"
#include "core/SyncConfig.h"
#include "core/SyncManager.h"
#include "core/SyncSecret.h"
#include "core/TransferSettings.h"
#include "core/TransferSettingsValue.h"
#include "core/WebuiListen.h"
#include "net/http/WebUIOptions.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"
#include "support/TestTransfer.h"
#include "util/BencEntity.h"

namespace {

class SyncConfigApplyTest : public SettingsFixture {
 protected:
  SyncConfigApplyTest() {
    Settings::MarkLoaded();
    WebuiListen::Set("");
  }
  ~SyncConfigApplyTest() override {
    ApiSettingsKeys::Instance().ClearPending();
    Settings::SetStorageFolder("");
  }

  // A record loaded from a file holding the management section and members,
  // the members of the top-level object (empty, or starting with a comma).
  std::shared_ptr<SyncConfig> Load(const std::string& members = "") {
    ApiSettingsKeys::Instance().ClearPending();
    auto config = std::make_shared<SyncConfig>(std::make_unique<ConfigTransferSettings>(),
                                               ApiSettingsKeys::Instance());
    EXPECT_TRUE(LoadConfigFile(*config, WriteFile(members))) << config->GetError();
    return config;
  }
  // The file that Load reads, with those members.
  std::string WriteFile(const std::string& members) {
    return files_.Write("sync.conf",
                        R"({"management_server": {"host": "console:8443"})" + members + "}");
  }

  static std::string Value(const char* key) { return Settings::GetValueText(Id(key)); }

  TempFolder files_;
};

TEST_F(SyncConfigApplyTest, AFirstStartTakesTheFileOrTheFirstStartDefaults) {
  struct Case {
    const char* members;
    const char* key;
    const char* value;
  };
  const Case cases[] = {
      {"", "bind_port", "0"},
      {R"(, "proxy_server_enabled": true)", "bind_port", "3328"},
      {R"(, "listening_port": 4000)", "bind_port", "4000"},
      {"", "max_ul_rate", "0"},
      {R"(, "upload_limit": 300, "download_limit": 200)", "max_ul_rate", "300"},
      {R"(, "upload_limit": 300, "download_limit": 200)", "max_dl_rate", "200"},
      {"", "upnp", "true"},
      {R"(, "use_upnp": false)", "upnp", "false"},
      {"", "display_new_version", "true"},
      {R"(, "check_for_updates": true)", "check_update", "false"},
      {"", "is_webui_credentials_set", "true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    ASSERT_TRUE(Settings::SetValue(Id("max_ul_rate"), "77"));
    ASSERT_TRUE(Settings::SetValue(Id("upnp"), "false"));
    ASSERT_TRUE(Settings::SetValue(Id("display_new_version"), "false"));
    Load(c.members)->ApplySettings(true);
    EXPECT_EQ(Value(c.key), c.value) << c.key;
    Settings::SetReadOnly("bind_port", false);
  }
}

TEST_F(SyncConfigApplyTest, AReloadLeavesWhatTheFileDoesNotGive) {
  Load(R"(, "listening_port": 4000, "upload_limit": 300, "use_upnp": false)")->ApplySettings(true);
  Settings::SetReadOnly("bind_port", false);
  ASSERT_TRUE(Settings::SetValue(Id("bind_port"), "5000"));  // as the network start picks one

  Load()->ApplySettings(false);
  EXPECT_EQ(Value("bind_port"), "5000");
  EXPECT_EQ(Value("max_ul_rate"), "300");
  EXPECT_EQ(Value("upnp"), "false");
  EXPECT_FALSE(Settings::IsReadOnly("bind_port"));
}

TEST_F(SyncConfigApplyTest, AListeningPortFromTheFileIsReadOnlyForPolicies) {
  Load(R"(, "listening_port": 4000)")->ApplySettings(false);
  EXPECT_TRUE(Settings::IsReadOnly("bind_port"));
  LogCapture capture(0x80008000);
  BencEntity policy(BENC_DICT);
  policy.InsertInt("bind_port", 5000);
  Settings::ApplyPolicy(policy, nullptr, false);
  EXPECT_EQ(Value("bind_port"), "4000");
  EXPECT_TRUE(capture.Contains(
      "Settings: \"bind_port\" is RO, has not been changed from \"4000\" to \"5000\""));

  // A port the key's check refuses is logged and neither stored nor marked.
  Settings::SetReadOnly("bind_port", false);
  Load(R"(, "listening_port": 80)")->ApplySettings(false);
  EXPECT_EQ(Value("bind_port"), "4000");
  EXPECT_FALSE(Settings::IsReadOnly("bind_port"));
  EXPECT_TRUE(capture.Contains(
      "AdvancedSettings: Ignored invalid value \"80\" for \"bind_port\". Current value is "
      "\"4000\""));
}

TEST_F(SyncConfigApplyTest, OnlyAnExactYesAcceptsTheTerms) {
  for (const char* answer : {"Yes", "YES", "no", "yes"}) {
    SCOPED_TRACE(answer);
    Load(std::string(R"(, "agree_to_EULA": ")") + answer + "\"")->ApplySettings(false);
    const bool accepted = std::string(answer) == "yes";
    EXPECT_EQ(Value("is_firstrun_window_shown"), accepted ? "true" : "false");
    EXPECT_EQ(Value("agreed_userterms_version"), accepted ? "1" : "0");
  }
}

TEST_F(SyncConfigApplyTest, SharedFoldersInTheFileTurnTheWebUIOffUnlessTheDebugFeatureKeepsIt) {
  const std::string folders = R"(, "shared_folders": [{"secret": "AXXX", "dir": "/tmp/x"}])";
  const std::string listen = R"(, "webui": {"listen": "0.0.0.0:9999"})";
  struct Case {
    std::string members;
    uint32_t features;
    bool enabled;
  };
  const Case cases[] = {
      {listen, 0, true},     {listen + folders, 0, false}, {listen + folders, 128, true},
      {folders, 128, false},  // no listen address
      {"", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members + " features " + std::to_string(c.features));
    LogCapture features(0x80000000u, c.features);
    const std::shared_ptr<SyncConfig> config = Load(c.members);
    EXPECT_EQ(config->IsWebUIEnabled(), c.enabled);
    config->ApplySettings(false);
    EXPECT_EQ(Value("webui.enable"), c.enabled ? "1" : "0");
  }
}

TEST_F(SyncConfigApplyTest, TheWebUIValuesComeFromTheFileWithADefaultAddress) {
  Load()->ApplySettings(false);
  EXPECT_EQ(WebuiListen::Get(), "127.0.0.1:8888");
  WebuiListen::Set("10.0.0.1:7000");
  Load()->ApplySettings(false);
  EXPECT_EQ(WebuiListen::Get(), "10.0.0.1:7000");  // an address already set stays

  Load(R"(, "webui": {"listen": "0.0.0.0:9999", "ssl_certificate": "/c.pem",)"
       R"( "ssl_private_key": "/k.pem", "force_https": true, "autostart": false})")
      ->ApplySettings(false);
  EXPECT_EQ(WebuiListen::Get(), "0.0.0.0:9999");
  WebUIOptions::Values options = WebUIOptions::Get();
  EXPECT_EQ(options.certificateFile, "/c.pem");
  EXPECT_EQ(options.privateKeyFile, "/k.pem");
  EXPECT_TRUE(options.forceHttps);
  EXPECT_FALSE(options.autostart);

  Load()->ApplySettings(false);  // given empty and false by the file
  options = WebUIOptions::Get();
  EXPECT_EQ(options.certificateFile, "");
  EXPECT_FALSE(options.forceHttps);
  EXPECT_TRUE(options.autostart);
  EXPECT_EQ(WebuiListen::Get(), "0.0.0.0:9999");
}

// The file's servers stand for every folder's and outrank the console's.
TEST_F(SyncConfigApplyTest, TheFilesServersBecomeTheDefaultFolderConfiguration) {
  FolderConfig::ClearAll();
  Load()->ApplySettings(false);
  EXPECT_EQ(FolderConfig::Get("h.example")->GetSource(), FolderConfig::kSourceHost);

  LogCapture capture(0xFFFFFFFF);
  Load(
      R"(, "folder_config": {"trackers": [{"addr": "t1:3000"}, {"addr": "t2:3000"}],)"
      R"( "relays": [{"addrs": ["r1:3000", "r2:3000"]}], "mobile_push_proxies": [{"addr": "m:443"}]})")
      ->ApplySettings(false);
  const std::shared_ptr<FolderConfig> servers = FolderConfig::Get("h.example");
  EXPECT_EQ(servers->GetSource(), FolderConfig::kSourceFile);
  EXPECT_EQ(servers->GetRefreshInterval(), 0);
  EXPECT_EQ(servers->GetTrackers().GetGroups().size(), 2u);
  ASSERT_EQ(servers->GetRelays().GetGroups().size(), 1u);
  EXPECT_EQ(servers->GetRelays().GetGroups()[0].addresses[1].HostString(), "r2:3000");
  ASSERT_EQ(servers->GetMobilePushProxies().GetGroups().size(), 1u);
  EXPECT_EQ(servers->GetMobilePushProxies().GetGroups()[0].addresses[0].HostString(), "m:443");

  auto console = std::make_shared<FolderConfig>(FolderConfig::kSourceConsole);
  console->SetLists({{ConfigAddress("c:1")}}, {}, {});
  EXPECT_FALSE(FolderConfig::SetDefault(console));
  EXPECT_TRUE(capture.Contains("FolderConfig: Skip setting new default folder config"));
  EXPECT_FALSE(FolderConfig::SetDefault(nullptr));
  EXPECT_TRUE(capture.Contains(
      "FolderConfig: don't allow to reset FolderConfig from the configuration file"));
  EXPECT_EQ(FolderConfig::Get("h.example"), servers);
  FolderConfig::ClearAll();
}

TEST_F(SyncConfigApplyTest, QueuedStoreValuesAreAppliedReadOnlyAndAgainAfterOtherWriters) {
  const std::string members = R"(, "tracker_mode": "ha", "net.utp2_congestion": "fast")";
  LogCapture capture;
  const std::shared_ptr<SyncConfig> config = Load(members);
  config->ApplySettings(false);
  EXPECT_EQ(Value("tracker_mode"), "ha");
  EXPECT_TRUE(Settings::IsReadOnly("tracker_mode"));
  EXPECT_EQ(Value("net.utp2_congestion"), "wan");
  EXPECT_FALSE(Settings::IsReadOnly("net.utp2_congestion"));
  EXPECT_TRUE(capture.Contains(
      "AdvancedSettings: Ignored invalid value \"fast\" for \"net.utp2_congestion\". Current "
      "value is \"wan\""));

  // Another writer changes the key; the queue, still in place, wins again.
  ASSERT_TRUE(Settings::SetValue(Id("tracker_mode"), "lb"));
  ApiSettingsKeys::Instance().ApplyPending();
  EXPECT_EQ(Value("tracker_mode"), "ha");

  // A second load of the same file leaves the same settings, saved.
  Load(members)->ApplySettings(false);
  EXPECT_EQ(Value("tracker_mode"), "ha");
  EXPECT_NE(ReadFileText(Path()).find("12:tracker_mode2:ha"), std::string::npos);
  EXPECT_EQ(PermissionBits(Path()), 0600);
}

// The core manager's part. Its start applies the configuration, then listens
// to its settings node (Listen).
class SyncConfigApplyToManagerTest : public SyncConfigApplyTest {
 protected:
  SyncConfigApplyToManagerTest() : manager_(SyncManager::Create()) {}
  ~SyncConfigApplyToManagerTest() override {
    manager_->GetRunContext()->settings->RemoveListener(manager_);
    SyncManager::Destroy();
  }

  TransferSettings& Agent() { return *manager_->GetRunContext()->settings; }
  void Listen() { Agent().AddListener(manager_); }

  SyncManager* manager_;
  TempFolder roots_;
};

TEST_F(SyncConfigApplyToManagerTest, TheDirectoryRootIsMadeAndResolved) {
  ASSERT_EQ(symlink(roots_.Path().c_str(), (roots_ / "link").c_str()), 0);
  const std::string given = roots_ / "link/data/../shares";
  Load(R"(, "directory_root": ")" + given +
       R"(", "directory_root_policy": "belowroot", "webui": {"dir_whitelist": ["a", "b"]})")
      ->ApplyToManager(false, *manager_);
  EXPECT_EQ(manager_->GetDefaultFolderLocation(false), roots_ / "shares");
  struct stat info {};
  EXPECT_EQ(stat((roots_ / "shares").c_str(), &info), 0);
  EXPECT_EQ(manager_->GetDirectoryRootPolicy(), 1);
  EXPECT_EQ(manager_->GetDirectoryWhitelist(), (std::vector<std::string>{"a", "b"}));

  // A reload without them leaves them; a first start clears them.
  Load()->ApplyToManager(false, *manager_);
  EXPECT_EQ(manager_->GetDefaultFolderLocation(false), roots_ / "shares");
  EXPECT_EQ(manager_->GetDirectoryRootPolicy(), 1);
  EXPECT_EQ(manager_->GetDirectoryWhitelist().size(), 2u);
  Load()->ApplyToManager(true, *manager_);
  EXPECT_EQ(manager_->GetDefaultFolderLocation(false), "");
  EXPECT_EQ(manager_->GetDirectoryRootPolicy(), 0);
  EXPECT_TRUE(manager_->GetDirectoryWhitelist().empty());
}

TEST_F(SyncConfigApplyToManagerTest, AnUnusableDirectoryRootLeavesTheManagerAsItWas) {
  Load(R"(, "directory_root": ")" + roots_.Path() +
       R"(", "webui": {"dir_whitelist": ["a"]}, "disk_max_parallel_io": 3)")
      ->ApplyToManager(true, *manager_);
  const std::shared_ptr<TransferSettings> node = manager_->GetRunContext()->settings;
  const std::string blocked = roots_.Write("file", "x") + "/below";
  LogCapture capture(0x80008000);
  Load(R"(, "directory_root": ")" + blocked +
       R"(", "directory_root_policy": "belowroot", "webui": {"dir_whitelist": ["b"]})")
      ->ApplyToManager(false, *manager_);
  EXPECT_TRUE(capture.Contains("Specified the invalid directory root \"" + blocked +
                               "\". The process hasn't permissions to access this folder."));
  EXPECT_EQ(manager_->GetDefaultFolderLocation(false), roots_.Path());
  EXPECT_EQ(manager_->GetDirectoryRootPolicy(), 0);
  EXPECT_EQ(manager_->GetDirectoryWhitelist(), std::vector<std::string>{"a"});
  EXPECT_EQ(manager_->GetRunContext()->settings, node);
}

TEST_F(SyncConfigApplyToManagerTest, TheFilesTypedSettingsStandAboveTheAgentsAcrossReloads) {
  constexpr auto kParallel = TransferSettings::kDiskMaxParallelIo;  // needs a core restart
  constexpr auto kStuck = TransferSettings::kDetectStuckJobsTimeout;
  Load(R"(, "disk_max_parallel_io": 3)")->ApplyToManager(true, *manager_);
  Listen();
  EXPECT_EQ(Agent().GetInt(kParallel), 3);
  EXPECT_FALSE(Agent().SetValueFromText(kParallel, "9"));  // read-only
  ASSERT_TRUE(Agent().SetValueFromText(kStuck, "42"));     // the agent's own value
  EXPECT_FALSE(manager_->IsCoreRestartRequired());

  // A reload: the agent's own values stay, the file's new value applies and
  // waits for a restart; the manager hears the new node's changes.
  Load(R"(, "disk_max_parallel_io": 5)")->ApplyToManager(false, *manager_);
  EXPECT_EQ(Agent().GetInt(kParallel), 5);
  EXPECT_EQ(Agent().GetInt(kStuck), 42);
  EXPECT_EQ(manager_->GetRestartRequiredSettings(),
            std::vector<std::string>{"disk_max_parallel_io"});
  EXPECT_TRUE(Agent().HasListener(manager_));

  // A file that no longer gives the value gives the agent's node back its say.
  Load()->ApplyToManager(false, *manager_);
  EXPECT_EQ(Agent().GetInt(kParallel), 8);
  ASSERT_TRUE(Agent().SetValueFromText(kParallel, "3"));
  EXPECT_FALSE(manager_->IsCoreRestartRequired());
}

TEST_F(SyncConfigApplyToManagerTest, TheCoreStartGivesTheAgentTheFilesDeviceName) {
  manager_->SetDeviceName("host");
  manager_->SetConfig(Load(R"(, "device_name": "office")"));
  SyncManager::FireCoreEvent(&SyncCoreListener::OnCoreStarted);
  EXPECT_EQ(manager_->GetDeviceName(), "office");

  const std::shared_ptr<SyncConfig> renamed = Load(R"(, "device_name": "lab")");
  renamed->ApplyOnReload(false);
  EXPECT_EQ(manager_->GetDeviceName(), "office");
  renamed->ApplyOnReload(true);
  EXPECT_EQ(manager_->GetDeviceName(), "lab");
  Load()->ApplyOnReload(true);  // a file without a name leaves it
  EXPECT_EQ(manager_->GetDeviceName(), "lab");
}

TEST_F(SyncConfigApplyToManagerTest, AReloadAppliesTheNewFileAndKeepsTheOldOneWhenItFails) {
  LogCapture capture;
  ReloadConfigFile();  // no configuration yet: nothing to reload
  EXPECT_FALSE(capture.Contains("Reloading config file..."));

  const std::shared_ptr<SyncConfig> first =
      Load(R"(, "device_name": "office", "upload_limit": 100, "tracker_mode": "ha")");
  first->ApplySettings(true);
  manager_->SetConfig(first);
  first->ApplyToManager(true, *manager_);

  WriteFile(R"(, "device_name": "lab", "upload_limit": 200, "pex": false)");
  ReloadConfigFile();
  EXPECT_TRUE(capture.Contains("Reloading config file..."));
  const std::shared_ptr<SyncConfig> second = manager_->GetConfig();
  EXPECT_NE(second, first);
  EXPECT_EQ(Value("max_ul_rate"), "200");
  EXPECT_EQ(manager_->GetDeviceName(), "lab");
  // Only what the new file gives is queued; a key an earlier file set keeps
  // its value and its mark.
  const auto queued = ApiSettingsKeys::Instance().GetPending();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].first, static_cast<int32_t>(Id("pex")));
  EXPECT_EQ(Value("pex"), "false");
  EXPECT_EQ(Value("tracker_mode"), "ha");
  EXPECT_TRUE(Settings::IsReadOnly("tracker_mode"));

  ASSERT_TRUE(WriteFileText(second->GetPath(), "{"));
  ReloadConfigFile();
  EXPECT_TRUE(
      capture.Contains("Error while reloading config: Error while parsing config file: Unexpected "
                       "end of config file (are you missing '}') ?"));
  EXPECT_EQ(manager_->GetConfig(), second);
  EXPECT_EQ(Value("max_ul_rate"), "200");
  EXPECT_EQ(ApiSettingsKeys::Instance().GetPending(), queued);
}

// The start lays the command line over the file; a reload lays it over the
// new file the same way.
TEST_F(SyncConfigApplyToManagerTest, AReloadKeepsWhatTheCommandLineGaveOverTheNewFile) {
  constexpr auto kApiPort = TransferSettings::kClientApiPort;
  constexpr auto kStuck = TransferSettings::kDetectStuckJobsTimeout;
  const std::shared_ptr<SyncConfig> first =
      Load(R"(, "listening_port": 5000, "client_api_port": 3000, "disk_max_parallel_io": 3)");
  first->SetCommandLineListeningPort(6000);
  first->SetCommandLineIntSetting(kApiPort, 4000);
  first->SetCommandLineBoolSetting(TransferSettings::kProxyServerEnabled, true);
  first->AddCommandLineSetting("detect_stuck_jobs_timeout", "77");
  first->ApplySettings(true);
  manager_->SetConfig(first);
  first->ApplyToManager(true, *manager_);
  ApplyCommandLineSettings(first->GetCommandLineSettings(), Agent());

  struct Expected {
    const char* bindPort;
    int32_t apiPort;
    int32_t stuck;
    int32_t parallel;
  };
  auto check = [&](const Expected& expected) {
    EXPECT_EQ(Value("bind_port"), expected.bindPort);
    EXPECT_EQ(Agent().GetInt(kApiPort), expected.apiPort);
    EXPECT_TRUE(Agent().GetBool(TransferSettings::kProxyServerEnabled));
    EXPECT_EQ(Agent().GetInt(kStuck), expected.stuck);
    EXPECT_EQ(Agent().GetInt(TransferSettings::kDiskMaxParallelIo), expected.parallel);
  };
  check({"6000", 4000, 77, 3});

  // A `setting` pair yields to a value the file gives, as at a start, and
  // comes back once the file no longer gives it.
  const struct {
    const char* members;
    int32_t stuck;
  } reloads[] = {
      {R"(, "listening_port": 5001, "client_api_port": 3001, "detect_stuck_jobs_timeout": 9,
          "disk_max_parallel_io": 5)",
       9},
      {R"(, "disk_max_parallel_io": 5)", 77},
  };
  for (const auto& reload : reloads) {
    SCOPED_TRACE(reload.members);
    WriteFile(reload.members);
    ReloadConfigFile();
    ASSERT_NE(manager_->GetConfig(), first);
    check({"6000", 4000, reload.stuck, 5});
    EXPECT_EQ(manager_->GetConfig()->GetCommandLineSettings().ToJson(),
              first->GetCommandLineSettings().ToJson());
  }
}

// The file's shared folders against the agent's transfers: the share a
// folder's secret names keeps its transfer and takes its switches.
class SyncConfigFoldersTest : public SyncConfigApplyToManagerTest {
 protected:
  // A folder's error is stamped with the core's wall clock, which start-up
  // sets.
  SyncConfigFoldersTest() { UpdateCachedClocks(); }
  ~SyncConfigFoldersTest() override {
    while (!manager_->GetAllTransfers().empty()) {
      manager_->RemoveTransfer(manager_->GetAllTransfers().front(), false);
    }
  }

  // A registered folder of the share of secret.
  TestTransfer* Register(const std::string& secret, uint64_t id) {
    auto* folder = new TestTransfer(BaseTransfer::kSyncFolder, id, 0);
    folder->folderKey = FolderKey::FromSecretString(Secrets::String(secret), 1);
    folder->shareId = folder->folderKey->GetShareId();
    folder->settings = std::make_shared<TransferSettings>(manager_->GetRunContext()->settings);
    manager_->RegisterSyncFolder(folder);
    return folder;
  }
  std::vector<uint64_t> Ids() const {
    std::vector<uint64_t> ids;
    for (const BaseTransfer* transfer : manager_->GetAllTransfers()) {
      ids.push_back(transfer->transferId);
    }
    return ids;
  }
  // The members of a file listing these folders (dir and secret, then the
  // object's further members).
  static std::string Folders(const std::vector<std::pair<std::string, std::string>>& folders,
                             const std::string& more = "") {
    std::string members = R"(, "shared_folders": [)";
    for (size_t i = 0; i < folders.size(); ++i) {
      members += (i == 0 ? "" : ", ") + std::string(R"({"dir": ")") + folders[i].first +
                 R"(", "secret": ")" + folders[i].second + "\"" + more + "}";
    }
    return members + "]";
  }

  const std::string listed_ = SyncSecret::GenerateNew().Text();
  const std::string unlisted_ = SyncSecret::GenerateNew().Text();
  const std::string pending_ = SyncSecret::GenerateNew().Text();
};

TEST_F(SyncConfigFoldersTest, TransfersOfSharesTheFileDoesNotListAreRemovedWithTheirFilesKept) {
  Register(listed_, 1);
  TestTransfer* unlisted = Register(unlisted_, 2);
  Register(pending_, 3)->SetDeletePending(true);
  bool destroyed = false;
  unlisted->destroyed = &destroyed;

  // A file without shared folders removes nothing.
  Load()->ApplyOnReload(true);
  EXPECT_EQ(Ids(), (std::vector<uint64_t>{1, 2, 3}));

  // An invalid secret matches no transfer.
  ScopedCoreLock lock;
  const std::shared_ptr<SyncConfig> config =
      Load(Folders({{files_ / "a", listed_}, {files_ / "bad", "not a secret"}}));
  config->RemoveUnlistedTransfers(*manager_);
  EXPECT_EQ(Ids(), (std::vector<uint64_t>{1, 3}));
  EXPECT_TRUE(destroyed);
}

TEST_F(SyncConfigFoldersTest, AFolderThatCannotBeAddedIsLoggedAndTheNextOneFollows) {
  const std::string blocked = files_.Write("file", "x") + "/b";
  {
    LogCapture standard(0x80000000u);
    Load(Folders({{files_ / "bad", "not a secret"}}))->AddSharedFolders(*manager_);
    EXPECT_TRUE(standard.Contains("Error while adding folder " + (files_ / "bad") + ": "))
        << "not at the standard mask";
  }
  LogCapture capture(0x20008000);
  // As a reload calls it, on a thread without the core lock: the adding
  // takes it itself.
  Load(Folders({{files_ / "bad", "not a secret"}, {blocked, listed_}}))
      ->AddSharedFolders(*manager_);
  EXPECT_FALSE(capture.Contains("assert failed"));
  ScopedCoreLock lock;
  // One line: the message's line break is a space.
  std::string message = ErrorInfo(SE_SM_INVALID_SECRET).GetMessage();
  ASSERT_NE(message.find('\n'), std::string::npos);
  std::replace(message.begin(), message.end(), '\n', ' ');
  EXPECT_TRUE(capture.Contains("Error while adding folder " + (files_ / "bad") + ": " + message))
      << testing::PrintToString(capture.Lines());
  EXPECT_TRUE(capture.Contains("Error while adding folder " + blocked +
                               ": Failed to create root folder \"" + blocked +
                               "\" - Not a directory(20)"))
      << testing::PrintToString(capture.Lines());
  EXPECT_TRUE(manager_->GetAllTransfers().empty());
}

TEST_F(SyncConfigFoldersTest, EachListedFolderSwitchesReachTheTransferOfItsShare) {
  TestTransfer* folder = Register(listed_, 1);
  TestTransfer* other = Register(unlisted_, 2);
  folder->BuildDiscoverySettings();
  other->BuildDiscoverySettings();
  ScopedCoreLock lock;
  ASSERT_TRUE(folder->GetDiscoverySettings()->GetSearchLan());
  Load(Folders({{files_ / "a", listed_}},
               R"(, "use_relay_server": false, "use_tracker": false, "search_lan": false)"))
      ->ApplyFolderOptions(*manager_);
  EXPECT_FALSE(folder->settings->GetBool(TransferSettings::kFolderDefaultsUseRelay));
  EXPECT_FALSE(folder->settings->GetBool(TransferSettings::kFolderDefaultsUseTracker));
  EXPECT_FALSE(folder->GetDiscoverySettings()->GetSearchLan());
  EXPECT_EQ(folder->settings->GetInt(TransferSettings::kFolderDefaultsLanDiscoveryMode), 0);
  EXPECT_TRUE(other->GetDiscoverySettings()->GetSearchLan());
  Load(Folders({{files_ / "a", listed_}}, R"(, "search_lan": true)"))
      ->ApplyFolderOptions(*manager_);
  EXPECT_EQ(folder->settings->GetInt(TransferSettings::kFolderDefaultsLanDiscoveryMode), 3);
  EXPECT_FALSE(folder->settings->Find(TransferSettings::kFolderDefaultsUseRelay)->IsReadOnly());
  EXPECT_FALSE(other->settings->Has(TransferSettings::kFolderDefaultsUseRelay));

  // A value fixed above the folder stays, and says so.
  Agent().ReserveSlot(TransferSettings::kFolderDefaultsUseTracker)->SetReadOnly(true);
  folder->settings->ResetValue(TransferSettings::kFolderDefaultsUseTracker, false);
  LogCapture capture(0x8000);
  Load(Folders({{files_ / "a", listed_}}, R"(, "use_tracker": false)"))
      ->ApplyFolderOptions(*manager_);
  EXPECT_TRUE(
      capture.Contains("Settings: \"folder_defaults.use_tracker\" is RO, has not been changed"));
  EXPECT_TRUE(folder->settings->GetBool(TransferSettings::kFolderDefaultsUseTracker));
}

}  // namespace
