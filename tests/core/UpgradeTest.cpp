// The upgrade of stored state at load: the backup of the storage folder on a
// change of version, the settings moved out of settings.dat, and the
// version-dependent steps over the settings store and sync.dat.
#include "core/Upgrade.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "core/SettingsFixture.h"
#include "core/SettingsRecords.h"
#include "core/TransferSettings.h"
#include "fs/util/OsFile.h"
#include "support/LogCapture.h"
#include "support/SystemCallFilter.h"
#include "support/TestCertificates.h"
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
    Upgrade::MigrateSettings(*agent_);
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
    Upgrade::MigrateSettings(*agent_);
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
    Upgrade::MigrateState(test.stored, "4.1.1.2449", state_.AsDict());
    EXPECT_EQ(CoreSettings().share_link_server.Get() != "https://links.example/", test.rows[0]);
    EXPECT_EQ(log_.Contains("Upgrade: transfers' connection history: nothing to migrate"),
              test.rows[1]);
    EXPECT_EQ(log_.Contains("Upgrade: default folder configuration server: nothing to migrate"),
              test.rows[2]);
    EXPECT_EQ(CoreSettings().net_enable_utp2.load(), test.rows[3]);
    EXPECT_EQ(CoreSettings().history_time_limit.load(), test.rows[4] ? 30 : 0);
    EXPECT_EQ(Context()->GetString("management_server_address_direct") == "console.example:8443",
              test.rows[5]);
    EXPECT_EQ(Context()->GetInt("mc_address_direct_verified", 0), test.rows[5] ? 1 : 0);
    EXPECT_EQ(
        log_.Contains("Upgrade: second retired folder configuration server: nothing to migrate"),
        test.rows[6]);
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
  Upgrade::MigrateState("2.0.0.0", "4.1.1.2449", state_.AsDict());
  EXPECT_EQ(CoreSettings().history_time_limit.load(), 7);
  EXPECT_EQ(Context()->GetString("management_server_address_direct"), "direct.example:8443");
  EXPECT_EQ(Context()->GetInt("mc_address_direct_verified", -1), 0);

  // A console section without an address gains nothing.
  state_ = BencEntity(BENC_DICT);
  state_.AsDict().InsertDict("ORX")->AsDict().InsertDict("context");
  Upgrade::MigrateState("2.0.0.0", "4.1.1.2449", state_.AsDict());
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
    Upgrade::MigrateState("2.8.0.0", "4.1.1.2449", state_.AsDict());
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
