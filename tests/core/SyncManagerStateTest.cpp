// The core state file through the core manager: sync.dat written at a first
// start and read at the next, its version check, the records and sections
// that are kept as stored, the periodic save, and the peer id in sync.peerid.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "api/ListenerList.h"
#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/FolderKey.h"
#include "core/PeerID.h"
#include "core/RunContext.h"
#include "core/SettingsFixture.h"
#include "core/SettingsRecords.h"
#include "core/SyncError.h"
#include "core/SyncManager.h"
#include "core/SyncManagerTestPeer.h"
#include "core/SyncMessageThread.h"
#include "core/SyncSecret.h"
#include "core/TransferSettings.h"
#include "fs/ArchiveCleanupController.h"
#include "fs/util/OsFile.h"
#include "support/LogCapture.h"
#include "transfer/TransferJob.h"
#include "util/Base32.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"
#include "util/Bencoding.h"
#include "util/linux/SyncPlatformAPI.h"

namespace {

constexpr const char* kNewerRefusal =
    "Older version of Quorvex Marlund Agent is attempted to be launched. Version downgrade is not "
    "supported and the Marlund Agent won't start.";

class StartListener final : public SyncCoreListener {
 public:
  void OnTransfersLoading() override { ++transfersLoading; }
  void OnCoreStarted() override { ++coreStarted; }
  int transfersLoading = 0;
  int coreStarted = 0;
};

// The keys of a bencoded dictionary's top level in the order they are stored.
std::vector<std::string> TopLevelKeys(const std::string& bytes) {
  std::vector<std::string> keys;
  if (bytes.empty() || bytes[0] != 'd') return keys;
  const char* at = bytes.data() + 1;
  const char* const end = bytes.data() + bytes.size();
  while (at < end && *at != 'e') {
    BencEntity key;
    BencEntity value;
    at = Bencoding::Parse(at, key, end);
    if (at == nullptr || !key.IsString()) return {};
    keys.push_back(key.GetString());
    at = Bencoding::Parse(at, value, end);
    if (at == nullptr) return {};
  }
  return keys;
}

// The 40 hexadecimal digits logged after label, or "".
std::string LoggedPeerId(const LogCapture& log, const std::string& label) {
  for (const std::string& line : log.Lines()) {
    const size_t at = line.find(label + ": ");
    if (at != std::string::npos) return line.substr(at + label.size() + 2);
  }
  return "";
}

class SyncManagerStateTest : public SettingsFixture {
 protected:
  SyncManagerStateTest() : log_(0xFFFFFFFFu) {}

  void SetUp() override {
    SettingsFixture::SetUp();
    Settings::MarkLoaded();
    // The core thread keeps the core clock; here no core thread runs.
    UpdateCachedClocks();
    savedPeerId_ = PeerID::GetCurrent();
    PeerID::SetCurrent(PeerID());
  }
  void TearDown() override {
    SyncManager::Destroy();
    PeerID::SetCurrent(savedPeerId_);
    folder_.Write(Settings::kFileName, "de");
    EXPECT_EQ(Settings::Load(), kGuardedLoaded);
    SettingsFixture::TearDown();
  }

  // A core manager that has read and applied the storage folder's state, as
  // the start does; false when the state refused the start.
  bool Start() {
    SyncManager::Destroy();
    manager_ = SyncManager::Create();
    EXPECT_TRUE(listener_.Register());
    if (!manager_->LoadStateFile()) return false;
    ScopedCoreLock lock;
    manager_->ApplyState();
    return true;
  }
  // The start after a restart: the settings store read again from its file.
  bool Restart() {
    SyncManager::Destroy();
    EXPECT_EQ(Settings::Load(), kGuardedLoaded);
    PeerID::SetCurrent(PeerID());
    return Start();
  }

  void WriteState(const std::string& body) {
    const std::string bytes = "d" + body + "e";
    ASSERT_TRUE(SaveGuardedBencodedFile(Path("sync.dat"), bytes.data(), bytes.size()));
  }
  BencEntity LoadState() const {
    BencEntity state(BENC_DICT);
    EXPECT_EQ(LoadGuardedBencodedFile(Path("sync.dat"), state), kGuardedLoaded);
    return state;
  }
  size_t CountLines(const std::string& text) const {
    size_t count = 0;
    for (const std::string& line : log_.Lines()) count += line.find(text) != std::string::npos;
    return count;
  }

  LogCapture log_;
  StartListener listenerObject_;
  ListenerList<SyncCoreListener*>::Entry listener_{&listenerObject_, "StartListener"};
  SyncManager* manager_ = nullptr;
  PeerID savedPeerId_;
};

TEST_F(SyncManagerStateTest, AFirstStartMakesThePeerIdAndWritesTheStateAtOnce) {
  ASSERT_TRUE(Start());
  const std::string hex = LoggedPeerId(log_, "My new PeerID");
  ASSERT_EQ(hex.size(), 40u);
  EXPECT_EQ(hex, PeerID::GetCurrent().ToHex());
  EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_EQ(PeerID::GetCurrent().data()[0], PeerID::kKindAgent);
  EXPECT_EQ(CoreSettings().peer_id.Get().Bytes(), PeerID::GetCurrent().ToByteVector());
  EXPECT_EQ(manager_->GetDeviceName(), SyncPlatformAPI::GetHostName());
  EXPECT_EQ(listenerObject_.transfersLoading, 1);
  EXPECT_EQ(listenerObject_.coreStarted, 1);
  EXPECT_TRUE(manager_->IsStarted());
  EXPECT_TRUE(log_.Contains("Unsupported or empty sync.dat file"));

  // sync.peerid: the 32 Base32 characters of the same 20 bytes.
  const std::string base32 = ReadFileText(Path("sync.peerid"));
  ASSERT_EQ(base32.size(), 32u);
  unsigned char decoded[PeerID::kSize];
  ASSERT_TRUE(DecodeBase32(decoded, sizeof(decoded), base32.data(), base32.size()));
  EXPECT_EQ(PeerID::FromBytes(decoded, sizeof(decoded)), PeerID::GetCurrent());

  const std::string bytes = ReadFileText(Path("sync.dat"));
  EXPECT_EQ(bytes.substr(0, 17), "d10:.fileguard40:");
  EXPECT_EQ(bytes.substr(57, 22), "7:version10:4.1.1.2449");
  EXPECT_EQ(PermissionBits(Path("sync.dat")), 0600);
  const BencEntity state = LoadState();
  EXPECT_EQ(TopLevelKeys("d" + bytes.substr(57)),
            (std::vector<std::string>{"version", "volume_id", "device", "next_event_id", "paused",
                                      "folders", "transfer_jobs", "total_entries", "cloud",
                                      "folder_configs", "speed_schedule", "sett", "tags", "dc",
                                      "archive_controller", "stat"}));
  // Sections whose owners hold nothing yet, each in the form its owner
  // writes: no console client, so no "ORX".
  const std::string userSchedule =
      "d7:enabledi0e9:global_upi-1e11:global_downi-1e5:rulesle"
      "e";
  EXPECT_NE(bytes.find("5:cloudd7:uploadsdee14:folder_configsle14:speed_scheduled4:user" +
                       userSchedule + "2:mc" + userSchedule + "e4:sett"),
            std::string::npos)
      << bytes;
  EXPECT_NE(bytes.find("18:archive_controllerd5:pathslee4:statd"), std::string::npos) << bytes;
  const BencEntity* stat = state.AsDict().Find("stat");
  ASSERT_NE(stat, nullptr);
  ASSERT_TRUE(stat->IsDict());
  EXPECT_EQ(TopLevelKeys(bytes.substr(bytes.find("4:statd") + 6)),
            (std::vector<std::string>{"direct",
                                      "relay",
                                      "tpr",
                                      "ppr",
                                      "fr",
                                      "enf",
                                      "eaf",
                                      "ti",
                                      "l",
                                      "la",
                                      "ssfs",
                                      "ssfd",
                                      "ssfc",
                                      "lastDataTrasferredTime",
                                      "firstEngagementTime",
                                      "dataTotalUpBytes",
                                      "dataTotalDownBytes",
                                      "netTotalUpBytes",
                                      "netTotalDownBytes",
                                      "randomNumber",
                                      "refs"}));
  const int64_t randomNumber = stat->AsDict().GetInt64("randomNumber", -1);
  EXPECT_GE(randomNumber, 0);
  EXPECT_LT(randomNumber, 100);
  EXPECT_EQ(state.AsDict().GetString("device"), SyncPlatformAPI::GetHostName());
  // Nothing was stored before: no backup.
  for (const std::string& name : ListNames(folder_.Path())) {
    EXPECT_EQ(name.find(".backup"), std::string::npos) << name;
  }
}

TEST_F(SyncManagerStateTest, ARestartKeepsThePeerIdAndItsFile) {
  ASSERT_TRUE(Start());
  const std::string firstId = PeerID::GetCurrent().ToHex();
  const std::string peerIdFile = ReadFileText(Path("sync.peerid"));
  const std::string device = manager_->GetDeviceName();
  log_.Clear();
  ASSERT_TRUE(Restart());
  EXPECT_EQ(LoggedPeerId(log_, "My PeerID"), firstId);
  EXPECT_EQ(LoggedPeerId(log_, "My new PeerID"), "");
  EXPECT_EQ(PeerID::GetCurrent().ToHex(), firstId);
  EXPECT_EQ(ReadFileText(Path("sync.peerid")), peerIdFile);
  EXPECT_EQ(manager_->GetDeviceName(), device);
  EXPECT_TRUE(log_.Contains("Loading sync.dat version 4.1.1.2449, current version 4.1.1.2449"));
  EXPECT_FALSE(log_.Contains("Unsupported or empty sync.dat file"));
}

TEST_F(SyncManagerStateTest, PendingArchiveCleanUpsSurviveARestart) {
  ASSERT_TRUE(Start());
  const int64_t time = CachedWallClockSeconds() + 40 * 86400;
  {
    ScopedCoreLock lock;
    manager_->GetArchiveCleanupController()->AddPath(0, "/runs/Archive.1A2B-run.3", time, 2, false);
    ASSERT_TRUE(manager_->SaveState());
  }
  const std::string saved = "18:archive_controllerd5:pathsld4:timei" + std::to_string(time) +
                            "e4:path24:/runs/Archive.1A2B-run.312:fs_bridge_idi0e16:worker_pool_"
                            "sizei2eeee";
  EXPECT_NE(ReadFileText(Path("sync.dat")).find(saved), std::string::npos);
  ASSERT_TRUE(Restart());
  ScopedCoreLock lock;
  const auto& requests = manager_->GetArchiveCleanupController()->GetRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/runs/Archive.1A2B-run.3");
  EXPECT_EQ(requests[0].time, time);
  EXPECT_FALSE(requests[0].running);
}

TEST_F(SyncManagerStateTest, AStoredScriptJobComesBackAfterARestartInItsState) {
  ASSERT_TRUE(Start());
  {
    ScopedCoreLock lock;
    ErrorInfo error;
    BaseTransfer* job = manager_->CreateTransferJob(
        TransferJob::kScriptOnly, FolderKey::FromSecretString(SyncSecret::GenerateNew(), 1),
        Path("job"), error, nullptr);
    ASSERT_NE(job, nullptr) << error.Format(true);
    static_cast<TransferJob*>(job)->SetJobState(TransferJob::kWaitingScriptExecution);
    ASSERT_TRUE(manager_->SaveState());
    // The manager's transfers go with their removal, not with the manager.
    manager_->RemoveTransfer(job, false);
  }
  ASSERT_TRUE(Restart());
  ScopedCoreLock lock;
  ASSERT_EQ(manager_->GetTransferJobs().size(), 1u);
  const auto* job = dynamic_cast<const TransferJob*>(manager_->GetTransferJobs()[0]);
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(job->GetJobType(), TransferJob::kScriptOnly);
  EXPECT_EQ(job->GetJobState(), TransferJob::kWaitingScriptExecution);
  EXPECT_EQ(job->GetPath(), Path("job"));
  EXPECT_EQ(manager_->GetCoreState().GetError(SE_SM_NOT_INITIALIZED), nullptr)
      << "nothing was kept unloaded";
  manager_->RemoveTransfer(manager_->GetTransferJobs()[0], false);
}

TEST_F(SyncManagerStateTest, TheStoredVersionDecidesHowTheStateIsTaken) {
  struct Case {
    const char* name;
    std::string versionEntry;  // bencoded key and value, or nothing
    bool starts;
    bool used;           // the stored device name is taken
    std::string backup;  // the backup folder's name up to its time
  };
  const std::vector<Case> cases = {
      {"newer", "7:version7:4.1.2.0", false, false, ""},
      {"same", "7:version10:4.1.1.2449", true, true, ""},
      {"older", "7:version7:4.0.0.0", true, true, "sync-v4.0.0.0-"},
      {"too old", "7:version6:1.0.89", true, false, "sync-v1.0.89.0-"},
      {"empty", "7:version0:", true, false, "sync-v0.0.0.0-"},
      {"not a version", "7:version5:draft", true, false, "sync-v0.0.0.0-"},
      {"missing", "", true, false, "sync-v0.0.0.0-"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    for (const std::string& name : ListNames(folder_.Path())) {
      if (name != Settings::kFileName) OsFile::DeleteTree(Path(name).c_str());
    }
    WriteState("6:device6:stored" + test.versionEntry);
    const std::string before = ReadFileText(Path("sync.dat"));
    log_.Clear();
    EXPECT_EQ(Start(), test.starts);
    if (!test.starts) {
      EXPECT_TRUE(log_.Contains(kNewerRefusal));
      EXPECT_EQ(ReadFileText(Path("sync.dat")), before);
      for (const std::string& name : ListNames(folder_.Path())) {
        EXPECT_TRUE(name == "sync.dat" || name == Settings::kFileName) << name;
      }
      continue;
    }
    EXPECT_EQ(manager_->GetDeviceName() == "stored", test.used);
    EXPECT_EQ(log_.Contains("Unsupported or empty sync.dat file"), !test.used);
    std::string backup;
    for (const std::string& name : ListNames(folder_.Path())) {
      if (name.size() > 7 && name.substr(name.size() - 7) == ".backup") backup = name;
    }
    EXPECT_EQ(backup.substr(0, test.backup.size()), test.backup);
    EXPECT_EQ(backup.empty(), test.backup.empty());
    // The file as it was before the start replaced it.
    if (!backup.empty()) {
      EXPECT_EQ(ReadFileText(Path(backup + "/sync.dat")), before);
    }
  }
}

TEST_F(SyncManagerStateTest, RecordsAndSectionsThatCannotBeLoadedAreWrittenBackUnchanged) {
  const std::string folders =
      "7:foldersld11:folder_typei0e4:path3:/a1ed11:folder_typei2e4:path3:/b1ei7ee";
  const std::string jobs = "13:transfer_jobsld8:job_typei1e3:jidi9eee";
  const std::string sections =
      "5:cloudd2:s3d3:keyi1eee14:folder_configsl3:onee3:ORXd7:contextd1:xi1eee"
      "14:speed_scheduled4:userle2:mclee4:tagsld4:name4:site5:value4:lab18:modifiedi7eee"
      "18:archive_controllerd5:pathslee4:statd3:runi5ee";
  WriteState("7:version10:4.1.1.2449" + folders + jobs + "13:total_entriesi42e" + sections);
  ASSERT_TRUE(Start());
  EXPECT_TRUE(log_.Contains("Failed to load folder record 1 of sync.dat"));
  EXPECT_TRUE(log_.Contains("Failed to load job record 0 of sync.dat"));
  {
    ScopedCoreLock lock;
    const std::shared_ptr<BaseCoreError> error =
        manager_->GetCoreState().GetError(SE_SM_NOT_INITIALIZED);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->GetMessage(), "4 folder and job records of sync.dat could not be loaded");
    ASSERT_TRUE(manager_->SaveState());
  }
  const BencEntity stored = LoadState();
  const std::string bytes = ReadFileText(Path("sync.dat"));
  // Kept records and sections go back in their places.
  EXPECT_EQ(TopLevelKeys("d" + bytes.substr(57)),
            (std::vector<std::string>{"version", "volume_id", "device", "next_event_id", "paused",
                                      "folders", "transfer_jobs", "total_entries", "cloud",
                                      "folder_configs", "ORX", "speed_schedule", "sett", "tags",
                                      "dc", "archive_controller", "stat"}));
  BencEntity original(BENC_DICT);
  const std::string originalBytes = "d" + folders + jobs + sections + "e";
  ASSERT_TRUE(Bencoding::ParseAll(originalBytes.data(), originalBytes.size(), original));
  // The bandwidth schedule, the cloud store and the usage statistics read
  // their own sections and write their own forms.
  for (const char* key : {"folders", "transfer_jobs", "ORX", "tags", "archive_controller"}) {
    SCOPED_TRACE(key);
    ASSERT_NE(stored.AsDict().Find(key), nullptr);
    EXPECT_TRUE(stored.AsDict().Find(key)->Equals(*original.AsDict().Find(key)));
  }
  // The cloud store reads and writes its own section: an "s3" key that is
  // no credentials list is not kept.
  const BencEntity* cloud = stored.AsDict().Find("cloud");
  ASSERT_NE(cloud, nullptr);
  EXPECT_EQ(cloud->AsDict().Find("s3"), nullptr);
  EXPECT_NE(cloud->AsDict().Find("uploads"), nullptr);
  // The folder configuration cache reads its own section: an entry that is
  // no dictionary is dropped.
  const BencEntity* configs = stored.AsDict().Find("folder_configs");
  ASSERT_NE(configs, nullptr);
  ASSERT_TRUE(configs->IsList());
  EXPECT_TRUE(configs->GetVectorUnchecked().empty());
  EXPECT_EQ(stored.AsDict().GetInt64("total_entries", 0), 42);
}

TEST_F(SyncManagerStateTest, StoredPeerIdAndPauseAreTakenOnlyWhenTheyHold) {
  struct Case {
    const char* name;
    size_t peerIdSize;
    int paused;
    bool pauseAllowed;
    bool newPeerId;
    bool pausedAfter;
  };
  const std::vector<Case> cases = {
      {"whole id, paused, pause allowed", 20, 1, true, false, true},
      {"whole id, paused, pause not allowed", 20, 1, false, false, false},
      {"short id, not paused", 19, 0, true, true, false},
      {"long id", 21, 0, false, true, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const ByteVector stored(std::string(test.peerIdSize, '\x21').data(), test.peerIdSize);
    CoreSettings().peer_id.Set(Secrets::Blob(ByteVector(stored)));
    WriteState("7:version10:4.1.1.24496:pausedi" + std::to_string(test.paused) + "e");
    SyncManager::Destroy();
    manager_ = SyncManager::Create();
    ASSERT_TRUE(manager_->LoadStateFile());
    manager_->GetRunContext()->settings->SetValueFromText(TransferSettings::kAllowPauseFromUi,
                                                          test.pauseAllowed ? "true" : "false");
    log_.Clear();
    {
      ScopedCoreLock lock;
      manager_->ApplyState();
    }
    EXPECT_EQ(LoggedPeerId(log_, "My new PeerID").empty(), !test.newPeerId);
    EXPECT_EQ(PeerID::GetCurrent().ToByteVector() == stored, !test.newPeerId);
    EXPECT_EQ(manager_->IsPaused(), test.pausedAfter);
  }
}

// The shutdown saves what changed since the last write, with the core
// thread running, and the settings store saved after it loads again; a
// manager whose start was refused saves nothing.
TEST_F(SyncManagerStateTest, TheShutdownSavesAStartedStateAndOnlyThat) {
  ASSERT_TRUE(Start());
  manager_->SetDeviceName("renamed at last");
  SyncMessageThread::Instance().SetStopFlag(false);
  SyncMessageThread::Instance().Start(SyncManagerTestPeer::CoreThread(*manager_),
                                      manager_->GetRunContext());
  SyncManager::Destroy();
  SyncMessageThread::Instance().SetStopFlag(false);
  EXPECT_TRUE(log_.Contains("Saving config to sync.dat"));
  EXPECT_EQ(LoadState().AsDict().GetString("device"), "renamed at last");
  ASSERT_TRUE(Settings::Save());
  EXPECT_EQ(Settings::Load(), kGuardedLoaded);

  WriteState("6:device4:else7:version7:4.1.2.0");
  const std::string newer = ReadFileText(Path("sync.dat"));
  EXPECT_FALSE(Start());
  SyncManager::Destroy();
  EXPECT_EQ(ReadFileText(Path("sync.dat")), newer);
}

TEST_F(SyncManagerStateTest, ThePeriodicSaveWritesOnlyAChangedState) {
  ASSERT_TRUE(Start());
  ScopedCoreLock lock;
  log_.Clear();
  // The first check takes the digest of the state as saved.
  EXPECT_TRUE(manager_->SaveStateIfChanged());
  EXPECT_EQ(CountLines("Saving config sync.dat"), 0u);

  manager_->GetPauseState().Add(SuspendState::kUser, 0, nullptr);
  // Not due before the interval.
  EXPECT_TRUE(manager_->SaveStateIfChanged());
  EXPECT_EQ(CountLines("Saving config sync.dat"), 0u);
  for (int save = 0; save < 2; ++save) {
    manager_->MarkConfigDirty();
    EXPECT_TRUE(manager_->SaveStateIfChanged());
  }
  EXPECT_EQ(CountLines("Saving config sync.dat"), 1u);
  EXPECT_EQ(LoadState().AsDict().GetInt("paused", 0), 1);

  // A forced save compares at once too.
  manager_->GetPauseState().Remove(SuspendState::kUser);
  SyncManager::ForceSaveState("new error", true);
  EXPECT_TRUE(log_.Contains("force save state, reason: new error"));
  EXPECT_EQ(CountLines("Saving config sync.dat"), 2u);
  EXPECT_EQ(LoadState().AsDict().GetInt("paused", -1), 0);
}

TEST_F(SyncManagerStateTest, NothingIsForcedBeforeTheStart) {
  manager_ = SyncManager::Create();
  ScopedCoreLock lock;
  SyncManager::ForceSaveState("update scope", true);
  EXPECT_FALSE(log_.Contains("force save state"));
  EXPECT_FALSE(OsFile::Exists(Path("sync.dat").c_str()));
}

// Death-test child: loads sync.dat with standard output sent to standard
// error, where the test reads it.
void LoadWithOutputOnStderr() {
  dup2(STDERR_FILENO, STDOUT_FILENO);
  SyncManager::Create()->LoadStateFile();
}

TEST_F(SyncManagerStateTest, AStateThatCannotBeReadEndsTheProcessWithItsOwnError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"damaged", "the file is damaged"},
      // The folder's own error, not that of the missing copies.
      {"a folder", "Invalid argument"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    OsFile::DeleteTree(Path("sync.dat").c_str());
    if (std::string(test.name) == "damaged") {
      folder_.Write("sync.dat", "d10:.fileguard40:0000000000000000000000000000000000000000e");
    } else {
      folder_.Write("sync.dat/inside", "x");
    }
    EXPECT_EXIT(LoadWithOutputOnStderr(), ::testing::ExitedWithCode(255),
                // The child makes a storage folder of its own.
                std::string("Failed to load /.*/sync.dat file. Error - ") + test.reason);
  }
}

}  // namespace

namespace {

// A stored tag list with one damaged element: the start keeps the good tags
// (it used to drop them all, and the next save made that for good), and a
// save and restart keep them still.
TEST_F(SyncManagerStateTest, ADamagedTagCostsOnlyItselfAcrossARestart) {
  WriteState(
      "4:tagsld8:modifiedi5e4:name3:ENV5:value4:proded4:name0:5:value1:xe"
      "d8:modifiedi6e4:name4:ZONE5:value2:eue"
      "e7:version10:4.1.1.2449");
  ASSERT_TRUE(Start());
  const std::string kept =
      "[{\"modified\":5,\"name\":\"ENV\",\"value\":\"prod\"},"
      "{\"modified\":6,\"name\":\"ZONE\",\"value\":\"eu\"}]";
  EXPECT_EQ(manager_->GetAgentTags().ToJsonText(), kept);
  EXPECT_TRUE(log_.Contains("AgentTags: invalid agent tags: {\"name\":\"\",\"value\":\"x\"}"));
  {
    ScopedCoreLock lock;
    ASSERT_TRUE(manager_->SaveState());
  }
  const BencEntity state = LoadState();
  const BencEntity* stored = state.AsDict().Find("tags");
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->ToJsonString(), kept) << "the save writes the kept tags";
  ASSERT_TRUE(Settings::Save());
  ASSERT_TRUE(Restart());
  EXPECT_EQ(manager_->GetAgentTags().ToJsonText(), kept);
}

}  // namespace
