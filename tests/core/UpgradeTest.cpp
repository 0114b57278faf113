// The upgrade of stored state at load: the backup of the storage folder on a
// change of version, the settings moved out of settings.dat, and the
// version-dependent steps over the settings store and sync.dat.
#include "core/Upgrade.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/FolderConfig.h"
#include "core/LegacyUpgradeFlag.h"
#include "core/SettingsFixture.h"
#include "core/SettingsRecords.h"
#include "core/TransferEventsArchiveController.h"
#include "core/TransferSettings.h"
#include "fs/util/OsFile.h"
#include "support/LogCapture.h"
#include "support/SystemCallFilter.h"
#include "support/TestCertificates.h"
#include "support/TestTransfer.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"

namespace {

constexpr uint32_t kNow = 1700000000;
const std::string kNewBackup = "sync-v4.0.0.0-1700000000.backup";

class UpgradeTest : public SettingsFixture {
 protected:
  UpgradeTest() : log_(0xFFFFFFFFu) {}
  // The steps change process-wide values: every key goes back to its default.
  void TearDown() override {
    folder_.Write(Settings::kFileName, "de");
    EXPECT_EQ(Settings::Load(), kGuardedLoaded);
    SettingsFixture::TearDown();
  }

  // A storage folder as the agent leaves it, with an older backup.
  void FillStorage() {
    folder_.Write("sync.dat", "d7:version8:4.0.0.0e");
    folder_.Write("settings.dat", "de");
    folder_.Write("f.db", std::string(300000, 'd'));
    folder_.Write("f.db-wal", "wal");
    folder_.Write("f.db-shm", "shm");
    folder_.Write("history.dat", "history");
    folder_.Write("sync.dat.old", "old");
    folder_.Write("notdb", "x");
    folder_.Write("sub/g.db", "nested");
    folder_.Write("sync-v3.0.0.0-5.backup/sync.dat", "older backup");
    ASSERT_EQ(symlink(Path("history.dat").c_str(), Path("link.db").c_str()), 0);
  }

  std::vector<std::string> Backups() const {
    std::vector<std::string> backups;
    for (const std::string& name : ListNames(folder_.Path())) {
      if (name.size() > 7 && name.substr(name.size() - 7) == ".backup") backups.push_back(name);
    }
    return backups;
  }

  LogCapture log_;
};

TEST_F(UpgradeTest, BackupOnlyForAnotherOrAnUnreadableVersion) {
  struct Case {
    const char* name;
    Version found;
    bool unreadable;
    std::vector<std::string> backups;
  };
  const std::string older = "sync-v3.0.0.0-5.backup";
  const std::vector<Case> cases = {
      {"first start", Version(), false, {older}},
      {"same version", Version::Current(), false, {older}},
      {"older version", Version(4, 0, 0, 0), false, {kNewBackup}},
      {"newer version", Version(4, 1, 2, 0), false, {"sync-v4.1.2.0-1700000000.backup"}},
      {"no readable version", Version(), true, {"sync-v0.0.0.0-1700000000.backup"}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    folder_.Write("sync.dat", "d3:key5:valuee");
    folder_.Write(older + "/sync.dat", "older backup");
    Upgrade::BackupOnVersionChange(test.found, test.unreadable, kNow);
    EXPECT_EQ(Backups(), test.backups);
    if (test.backups.front() != older) {
      EXPECT_EQ(ReadFileText(folder_ / (test.backups.front() + "/sync.dat")), "d3:key5:valuee");
    }
    for (const std::string& backup : Backups()) OsFile::DeleteTree(Path(backup).c_str());
  }
}

TEST_F(UpgradeTest, BackupCopiesTheStateFilesAndRemovesOlderBackups) {
  FillStorage();
  Upgrade::BackupOnVersionChange(Version(4, 0, 0, 0), false, kNow);
  EXPECT_EQ(Backups(), std::vector<std::string>{kNewBackup});
  const std::string backup = Path(kNewBackup);
  EXPECT_EQ(PermissionBits(backup), 0700);
  const std::vector<std::string> copied = {"f.db", "f.db-shm", "f.db-wal", "settings.dat",
                                           "sync.dat"};
  EXPECT_EQ(ListNames(backup), copied);
  for (const std::string& name : copied) {
    EXPECT_EQ(ReadFileText(backup + "/" + name), ReadFileText(Path(name))) << name;
    EXPECT_EQ(PermissionBits(backup + "/" + name), 0600) << name;
  }
  EXPECT_TRUE(
      log_.Contains("Found config file of different version of sync: 4.0.0.0, will try to "
                    "create settings backup"));
  EXPECT_TRUE(log_.Contains("Will backup file f.db-wal"));
  EXPECT_TRUE(
      log_.Contains("Unable to obtain file size for file " + Path("link.db") + ", skip the file"));
  EXPECT_TRUE(
      log_.Contains("Found old backup settings, removing: " + Path("sync-v3.0.0.0-5.backup")));
  EXPECT_TRUE(log_.Contains("Backup completed, folder " + backup));
  // The link's target is left alone.
  EXPECT_EQ(ReadFileText(Path("history.dat")), "history");
}

TEST_F(UpgradeTest, ASecondBackupInTheSameSecondKeepsTheFirst) {
  FillStorage();
  Upgrade::BackupOnVersionChange(Version(4, 0, 0, 0), false, kNow);
  folder_.Write("sync.dat", "d7:version8:4.1.1.0e");
  log_.Clear();
  Upgrade::BackupOnVersionChange(Version(4, 0, 0, 0), false, kNow);
  EXPECT_TRUE(log_.Contains("Backup folder already exists, exiting"));
  EXPECT_TRUE(log_.Contains("Unable to create backup, skeep it."));
  EXPECT_EQ(Backups(), std::vector<std::string>{kNewBackup});
  EXPECT_EQ(ReadFileText(Path(kNewBackup + "/sync.dat")), "d7:version8:4.0.0.0e");
}

// Death-test child: every copy fails to reach the disk.
[[noreturn]] void BackUpWithoutFsync(const std::string& backup) {
  if (!RefuseSystemCalls({{SYS_fsync, EIO}})) _exit(2);
  const bool made = Upgrade::CreateSettingsBackup(backup);
  _exit(!made && !OsFile::Exists(backup.c_str()) ? 0 : 1);
}

TEST_F(UpgradeTest, AFailedCopyLeavesNoBackupFolder) {
  FillStorage();
  EXPECT_EXIT(BackUpWithoutFsync(Path(kNewBackup)), ::testing::ExitedWithCode(0), "");
}

// Death-test child: the new backup cannot reach the disk, so the older one is
// the only copy there is and must stay.
[[noreturn]] void UpgradeWithoutFsync(const std::string& older) {
  if (!RefuseSystemCalls({{SYS_fsync, EIO}})) _exit(2);
  Upgrade::BackupOnVersionChange(Version(4, 0, 0, 0), false, kNow);
  _exit(OsFile::Exists((older + "/sync.dat").c_str()) ? 0 : 1);
}

TEST_F(UpgradeTest, AFailedBackupKeepsTheOlderOnes) {
  FillStorage();
  EXPECT_EXIT(UpgradeWithoutFsync(Path("sync-v3.0.0.0-5.backup")), ::testing::ExitedWithCode(0),
              "");
}

class UpgradeSettingsTest : public UpgradeTest {
 protected:
  UpgradeSettingsTest() : root_(std::make_shared<TransferSettings>(nullptr)) {
    TransferSettings::RegisterDefaults(*root_);
    agent_ = std::make_shared<TransferSettings>(root_);
  }

  BencodedDict& Stored() { return Settings::GetDictionary().AsDict(); }

  std::shared_ptr<TransferSettings> root_;
  std::shared_ptr<TransferSettings> agent_;
};

TEST_F(UpgradeSettingsTest, RescanIntervalMovesWhenItIsAWritableInteger) {
  struct Case {
    const char* name;
    bool asText;
    bool readOnly;
    int interval;
    bool keyStays;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"integer", false, false, 3600, false,
       "Upgrade: move setting from settings.dat to sync.dat - \"folder_rescan_interval\"=3600 "
       "(type=0x3) - ok"},
      {"text", true, false, 86400, true,
       "Upgrade: move setting from settings.dat to sync.dat - \"folder_rescan_interval\" "
       "(type=0x5) - skipped - unexpected type (required type=0x3 (BENC_BIGINT))"},
      {"read-only", false, true, 86400, true,
       "Settings: \"folder_rescan_interval\" is RO, has not been changed"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    agent_->ResetValue(TransferSettings::kFolderRescanInterval, false);
    root_->ReserveSlot(TransferSettings::kFolderRescanInterval)->SetReadOnly(test.readOnly);
    Stored().Delete("folder_rescan_interval");
    if (test.asText) {
      Stored().InsertString("folder_rescan_interval", "3600");
    } else {
      Stored().InsertInt64("folder_rescan_interval", 3600);
    }
    log_.Clear();
    Upgrade::UpgradeSettingsStore(*agent_);
    EXPECT_EQ(agent_->GetInt(TransferSettings::kFolderRescanInterval), test.interval);
    EXPECT_EQ(agent_->Has(TransferSettings::kFolderRescanInterval), test.interval == 3600);
    EXPECT_EQ(Stored().Find("folder_rescan_interval") != nullptr, test.keyStays);
    EXPECT_TRUE(log_.Contains(test.line)) << test.line;
  }
}

TEST_F(UpgradeSettingsTest, OnlyATrashSwitchThatIsOffMoves) {
  struct Case {
    const char* name;
    int stored;
    bool readOnly;
    bool setting;
    bool keyStays;
  };
  const std::vector<Case> cases = {
      {"on", 1, false, true, true},
      {"off", 0, false, false, false},
      {"off, read-only", 0, true, true, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    agent_->ResetValue(TransferSettings::kUseSynctrashFolder, false);
    root_->ReserveSlot(TransferSettings::kUseSynctrashFolder)->SetReadOnly(test.readOnly);
    Stored().Delete("use_synctrash_folder");
    Stored().InsertInt64("use_synctrash_folder", test.stored);
    log_.Clear();
    Upgrade::UpgradeSettingsStore(*agent_);
    EXPECT_EQ(agent_->GetBool(TransferSettings::kUseSynctrashFolder), test.setting);
    EXPECT_EQ(Stored().Find("use_synctrash_folder") != nullptr, test.keyStays);
    EXPECT_EQ(log_.Contains("Settings: \"use_synctrash_folder\" is RO, has not been changed"),
              test.readOnly);
  }
}

class UpgradeStateTest : public UpgradeTest {
 protected:
  // Every value a step of the table changes, set so that the step shows.
  void PrepareState() {
    CoreSettings().share_link_server.Set("https://links.example/");
    CoreSettings().net_enable_utp2.store(false);
    LegacyUpgradeFlag::Set(false);
    CoreSettings().history_time_limit.store(0);
    CoreSettings().selfcert.Set(Secrets::Blob(ByteVector("not a bundle", 12)));
    state_ = BencEntity(BENC_DICT);
    BencodedDict& context =
        state_.AsDict().InsertDict("ORX")->AsDict().InsertDict("context")->AsDict();
    context.InsertString("management_server_address", "console.example:8443");
    log_.Clear();
  }
  const BencodedDict* Context() const {
    return &state_.AsDict().Find("ORX")->AsDict().Find("context")->AsDict();
  }

  BencEntity state_;
};

TEST_F(UpgradeStateTest, StepsRunBelowTheirThresholds) {
  struct Case {
    const char* stored;
    // Rows of the table: share link, connection history, default folder
    // configuration, utp2 and first server, history days, console address,
    // second server, certificate.
    std::vector<bool> rows;
  };
  const std::vector<Case> cases = {
      {"2.5.0", {true, true, true, true, false, true, true, true}},
      {"2.5", {true, true, true, true, false, true, true, true}},
      {"2.3.9.9", {true, true, true, true, true, true, true, true}},
      {"2.6.0.0", {false, false, false, false, false, true, true, true}},
      {"2.10.0.0", {false, false, false, false, false, true, false, false}},
      {"2.12.0.0", {false, false, false, false, false, false, false, false}},
      {"", {false, false, false, false, false, false, false, false}},
      {"4.1.1.2449", {false, false, false, false, false, false, false, false}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.stored);
    PrepareState();
    // A folder that moved data but never noted a connection, and one that
    // did nothing at all.
    TestTransfer active(BaseTransfer::kSyncFolder, 1, 0);
    active.downTransferred = 5;
    TestTransfer idle(BaseTransfer::kSyncFolder, 2, 0);
    const auto first = FolderConfig::Get(Upgrade::kRetiredConfigHosts[0]);
    const auto second = FolderConfig::Get(Upgrade::kRetiredConfigHosts[1]);
    Upgrade::UpgradeStoredState(test.stored, "4.1.1.2449", state_.AsDict(), {&active, &idle});
    EXPECT_EQ(CoreSettings().share_link_server.Get() != "https://links.example/", test.rows[0]);
    EXPECT_EQ(active.everConnected, test.rows[1]);
    EXPECT_FALSE(idle.everConnected);
    EXPECT_EQ(log_.Contains("Upgrade: default folder configuration server has empty lists"),
              test.rows[2]);
    EXPECT_EQ(CoreSettings().net_enable_utp2.load(), test.rows[3]);
    EXPECT_EQ(LegacyUpgradeFlag::Get(), test.rows[3]);
    EXPECT_EQ(FolderConfig::Get(Upgrade::kRetiredConfigHosts[0]) != first, test.rows[3]);
    EXPECT_EQ(CoreSettings().history_time_limit.load(), test.rows[4] ? 30 : 0);
    EXPECT_EQ(Context()->GetString("management_server_address_direct") == "console.example:8443",
              test.rows[5]);
    EXPECT_EQ(Context()->GetInt("mc_address_direct_verified", 0), test.rows[5] ? 1 : 0);
    EXPECT_EQ(FolderConfig::Get(Upgrade::kRetiredConfigHosts[1]) != second, test.rows[6]);
    EXPECT_EQ(log_.Contains("(read pkcs12)"), test.rows[7]);
    // A failed conversion keeps the stored bytes.
    EXPECT_EQ(CoreSettings().selfcert.Get().Bytes(), ByteVector("not a bundle", 12));
  }
}

TEST_F(UpgradeStateTest, StepsKeepWhatIsAlreadySet) {
  PrepareState();
  CoreSettings().history_time_limit.store(7);
  BencodedDict& context = state_.AsDict().Find("ORX")->AsDict().Find("context")->AsDict();
  context.InsertString("management_server_address_direct", "direct.example:8443");
  context.InsertInt("mc_address_direct_verified", 0);
  Upgrade::UpgradeStoredState("2.0.0.0", "4.1.1.2449", state_.AsDict(), {});
  EXPECT_EQ(CoreSettings().history_time_limit.load(), 7);
  EXPECT_EQ(Context()->GetString("management_server_address_direct"), "direct.example:8443");
  EXPECT_EQ(Context()->GetInt("mc_address_direct_verified", -1), 0);

  // A console section without an address gains nothing.
  state_ = BencEntity(BENC_DICT);
  state_.AsDict().InsertDict("ORX")->AsDict().InsertDict("context");
  Upgrade::UpgradeStoredState("2.0.0.0", "4.1.1.2449", state_.AsDict(), {});
  EXPECT_EQ(Context()->Find("management_server_address_direct"), nullptr);
}

TEST_F(UpgradeStateTest, TheOldCertificateFormBecomesPem) {
  TestCertificates certificates(folder_.Path());
  certificates.MakeKey("ui");
  certificates.MakeSelfSigned("ui", "/CN=webui", "ui");
  const std::string password =
      "pass:K:QZ;PR:MW;D:Oxbe Vantrelloq;G:Hmplorqa;GY:Wextanu Plme;DK:Wextanu Plme";
  certificates.OpenSsl({"pkcs12", "-export", "-in", "ui.crt", "-inkey", "ui.key", "-out", "ui.p12",
                        "-passout", password});
  certificates.OpenSsl({"pkcs12", "-export", "-in", "ui.crt", "-inkey", "ui.key", "-out",
                        "other.p12", "-passout", "pass:another"});
  struct Case {
    const char* name;
    std::string stored;
    std::string expected;
    const char* failedStep;
  };
  const std::string pem = ReadFileText(Path("ui.crt")) + ReadFileText(Path("ui.key"));
  const std::vector<Case> cases = {
      {"old form", ReadFileText(Path("ui.p12")), pem, nullptr},
      {"already PEM", pem, pem, "read pkcs12"},
      {"another password", ReadFileText(Path("other.p12")), ReadFileText(Path("other.p12")),
       "parse pkcs12"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ASSERT_FALSE(test.stored.empty());
    CoreSettings().selfcert.Set(Secrets::Blob(ByteVector(test.stored.data(), test.stored.size())));
    log_.Clear();
    Upgrade::UpgradeStoredState("2.8.0.0", "4.1.1.2449", state_.AsDict(), {});
    const ByteVector stored = CoreSettings().selfcert.Get().Bytes();
    EXPECT_EQ(std::string(stored.begin(), stored.end()), test.expected);
    if (test.failedStep != nullptr) {
      EXPECT_TRUE(log_.Contains("(" + std::string(test.failedStep) + ")")) << test.failedStep;
    } else {
      EXPECT_FALSE(log_.Contains("Upgrade webui err"));
    }
  }
}

}  // namespace

namespace {

// A bencoded text: its length, a colon and its bytes.
std::string S(const std::string& text) {
  return std::to_string(text.size()) + ":" + text;
}
std::string I(int64_t value) {
  return "i" + std::to_string(value) + "e";
}

// Records of sync.dat as older versions wrote them, upgraded in place.
class UpgradeRecordTest : public UpgradeSettingsTest {
 protected:
  static BencEntity Record(const std::string& body) {
    const std::string bytes = "d" + body + "e";
    BencEntity record = BencodedDict::FromBytes(bytes.data(), bytes.size());
    EXPECT_TRUE(record.IsDict()) << bytes;
    return record;
  }
  static std::string Bytes(const BencEntity& value) {
    const ByteVector bytes = value.AsDict().Serialize();
    return std::string(bytes.begin(), bytes.end());
  }
};

// The oldest folder record: the key's parts at the top, no "sett", flat
// settings that take their defaults when missing.
TEST_F(UpgradeRecordTest, OldestFolderRecordGainsKeyNameAndSettings) {
  BencEntity record = Record(S("path") + S("/data/Docs") + S("pub_key") + S("PUB") + S("secret") +
                             S("ABCDE") + S("use_relay") + I(0));
  Upgrade::UpgradeFolderRecord(record.AsDict(), *agent_);
  EXPECT_EQ(Bytes(record), "d" + S("key") + "d" + S("pub_key") + S("PUB") + S("secret") +
                               S("ABCDE") + "e" + S("path") + S("/data/Docs") + S("ui_name") +
                               S("Docs") + S("use_relay") + I(0) + "e");
  // Integer settings, then the flags.
  const std::pair<uint64_t, int32_t> kInts[] = {{TransferSettings::kOverwriteChanges, 0},
                                                {TransferSettings::kWindowsFsAclMode, 0},
                                                {TransferSettings::kPosixFsAclMode, 0}};
  for (const auto& [index, value] : kInts) {
    EXPECT_TRUE(agent_->Has(index)) << index;
    EXPECT_EQ(agent_->GetInt(index), value) << index;
  }
  const std::pair<uint64_t, bool> kFlags[] = {
      {TransferSettings::kFolderDefaultsDeleteUnknownFiles, false},
      {TransferSettings::kSyncExtendedAttributes, true},
      {TransferSettings::kFixConflictingPaths, true},
      {TransferSettings::kTransferJobSkipLockedFiles, false},
      {TransferSettings::kFolderDefaultsUseTracker, true},
      {TransferSettings::kFolderDefaultsUseRelay, false}};
  for (const auto& [index, value] : kFlags) {
    EXPECT_TRUE(agent_->Has(index)) << index;
    EXPECT_EQ(agent_->GetBool(index), value) << index;
  }

  // A record of today's form: nothing moves, no setting is written.
  const std::shared_ptr<TransferSettings> fresh = std::make_shared<TransferSettings>(root_);
  BencEntity current = Record(S("key") + "d" + S("secret") + S("ABCDE") + "e" + S("path") +
                              S("/data/Docs") + S("sett") + "de" + S("ui_name") + S("x"));
  const std::string before = Bytes(current);
  Upgrade::UpgradeFolderRecord(current.AsDict(), *fresh);
  EXPECT_EQ(Bytes(current), before);
  EXPECT_FALSE(fresh->Has(TransferSettings::kOverwriteChanges));
  EXPECT_FALSE(fresh->Has(TransferSettings::kFolderDefaultsLanDiscoveryMode));
}

TEST_F(UpgradeRecordTest, KnownHostsLanDiscoveryAndTheOldDownloadFolder) {
  const std::string home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
  const std::string oldFolder = (home.empty() ? "" : home + "/") + "Old Sync";
  Upgrade::SetPredecessorNames("Old Sync Full", "Old Sync");
  BencEntity record =
      Record(S("known_hosts") + "l" + "d" + S("host") + S("A") + S("port") + I(3839) + "e" + "d" +
             S("host") + S("B") + "e" + "e" + S("path") + S(oldFolder + "/Docs") + S("sett") +
             "de" + S("use_lan_broadcast") + I(0));
  Upgrade::UpgradeFolderRecord(record.AsDict(), *agent_);
  EXPECT_EQ(agent_->GetString(TransferSettings::kFolderDefaultsKnownHosts), "A:3839,B:0,");
  EXPECT_EQ(agent_->GetInt(TransferSettings::kFolderDefaultsLanDiscoveryMode), 0);
  const BencEntity* patterns = record.AsDict().Find("path_patterns");
  ASSERT_NE(patterns, nullptr);
  ASSERT_EQ(patterns->AsList().GetCount(), 1u);
  EXPECT_EQ(patterns->AsList().GetDict(0)->GetString("key"), "%DOWNLOADS%");
  EXPECT_EQ(patterns->AsList().GetDict(0)->GetString("path"), oldFolder);
  // The next load finds the pattern and adds none.
  Upgrade::UpgradeFolderRecord(record.AsDict(), *agent_);
  EXPECT_EQ(record.AsDict().Find("path_patterns")->AsList().GetCount(), 1u);
  Upgrade::SetPredecessorNames("", "");
}

TEST_F(UpgradeRecordTest, JobRecordsOfOlderForms) {
  const std::string window =
      S("script_execution_window_duration") + I(-1) + S("script_execution_window_start");
  struct Case {
    const char* name;
    std::string body;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"committed master", S("commited") + I(1),
       "d" + S("job_state") + I(3) + S("job_state_version") + I(18) + S("job_type") + I(0) +
           window + I(-1) + "e"},
      {"applied master", S("commit_applied") + I(1) + S("commited") + I(1),
       "d" + S("job_state") + I(13) + S("job_state_version") + I(18) + S("job_type") + I(0) +
           window + I(-1) + "e"},
      {"finished slave", S("completed") + I(1),
       "d" + S("job_state") + I(17) + S("job_state_version") + I(18) + S("job_type") + I(2) +
           window + I(-1) + S("stopped") + I(1) + "e"},
      {"version 15",
       S("job_state") + I(5) + S("job_state_version") + I(15) + S("job_type") + I(1) + window +
           I(0),
       "d" + S("job_state") + I(8) + S("job_state_version") + I(18) + S("job_type") + I(1) +
           window + I(0) + "e"},
      {"version 18",
       S("job_state") + I(5) + S("job_state_version") + I(18) + S("job_type") + I(1) + window +
           I(0),
       "d" + S("job_state") + I(5) + S("job_state_version") + I(18) + S("job_type") + I(1) +
           window + I(0) + "e"},
      {"unknown version with an old command",
       S("command") + S("echo") + S("job_state") + I(5) + S("job_state_version") + I(16) +
           S("job_type") + I(3) + window + I(0),
       "d" + S("command") + "d" + S("win") + "d" + S("ext") + S("cmd") + S("script") + S("echo") +
           S("shell") + S("cmd.exe /q /c") + "ee" + S("job_state") + I(5) + S("job_state_version") +
           I(16) + S("job_type") + I(3) + window + I(0) + "e"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    BencEntity record = Record(test.body);
    Upgrade::UpgradeJobRecord(record.AsDict());
    EXPECT_EQ(Bytes(record), test.expected);
  }
}

TEST_F(UpgradeRecordTest, OnlyAutomaticStatusTextsGo) {
  for (const char* status : {"seeding", "successfully finished", "empty status file"}) {
    BencEntity record = Record(S("status_str") + S(status));
    Upgrade::RemoveAutomaticJobStatus(record.AsDict());
    EXPECT_EQ(Bytes(record), "de") << status;
  }
  BencEntity own = Record(S("status_str") + S("my own note"));
  Upgrade::RemoveAutomaticJobStatus(own.AsDict());
  EXPECT_EQ(Bytes(own), "d" + S("status_str") + S("my own note") + "e");
}

TEST_F(UpgradeRecordTest, ArchivedLogsGoToTheArchive) {
  TransferEventsArchiveController archive;
  const BencEntity context =
      Record(S("archived_logs") + "l" + "d" + S("id") + S("a") + S("path") + S("/x") + "e" + "d" +
             S("id") + S("a") + S("path") + S("/y") + "e" + I(7) + "d" + S("id") + S("b") +
             S("path") + S("/z") + "e" + "e");
  Upgrade::MigrateArchivedLogs(context.AsDict(), archive);
  EXPECT_TRUE(log_.Contains("TransferEventsArchive: 2 archived script logs to migrate"));
}

}  // namespace
