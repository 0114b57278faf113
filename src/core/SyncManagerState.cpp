// The core manager's side of sync.dat (core/SyncStateFile.h holds the file)
// and the agent's peer id: the state's body, the forced save, applying the
// loaded state to the fresh core, the start without usable state, and
// sync.peerid.
#include <algorithm>
#include <ctime>
#include <string>
#include <string_view>

#include "api/ListenerList.h"
#include "cloud/util/CloudStorage.h"
#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/FolderConfigCache.h"
#include "core/FolderParams.h"
#include "core/PeerID.h"
#include "core/RunContext.h"
#include "core/Settings.h"
#include "core/SettingsRecords.h"
#include "core/SyncError.h"
#include "core/SyncManager.h"
#include "core/TransferSize.h"
#include "core/Upgrade.h"
#include "crypto/AppSecrets.h"
#include "fs/ArchiveCleanupController.h"
#include "fs/ShareContext.h"
#include "fs/SyncFilesController.h"
#include "fs/storage/GlobalFileStorage.h"
#include "logging/Log.h"
#include "logging/LogGlobal.h"
#include "statistics/Stat.h"
#include "transfer/BaseTransfer.h"
#include "transfer/SyncFolder.h"
#include "transfer/TransferJob.h"
#include "util/BencStreamWriter.h"
#include "util/BencodedDict.h"
#include "util/BencodedList.h"
#include "util/FormatArgs.h"
#include "util/ParseUtil.h"
#include "util/linux/SyncPlatformAPI.h"
#include "util/posix/WholeFile.h"

namespace {

// The oldest state the agent reads is the one after 1.0.89.
constexpr int32_t kOldestUnreadableState = (1 << 24) | 89;

const std::string& RunningVersionText() {
  static const std::string text = Version::Current().ToString(4);
  return text;
}

}  // namespace

// ---- Writing

bool SyncManager::WriteState(BencStreamWriter& writer) {
  AssertCoreLockHeld();
  writer.AddString("version").AddString(RunningVersionText().c_str());
  writer.AddString("volume_id").AddString(volumeId_.c_str());
  writer.AddString("device").AddString(deviceName_.c_str());
  writer.AddString("next_event_id").AddUInt64(eventIds_.GetSavedState());
  writer.AddString("paused").AddInt(pauseState_.IsSuspended(SuspendState::kUser) ? 1 : 0);

  writer.AddString("folders");
  if (!stateFile_.WriteTransferList(writer, SyncStateFile::kFolderRecords,
                                    transfers_.GetSyncFolders())) {
    return false;
  }
  writer.AddString("transfer_jobs");
  if (!stateFile_.WriteTransferList(writer, SyncStateFile::kJobRecords,
                                    transfers_.GetTransferJobs())) {
    return false;
  }
  int64_t totalEntries = stateFile_.GetKeptRecordEntries();
  for (const std::vector<BaseTransfer*>* list :
       {&transfers_.GetSyncFolders(), &transfers_.GetTransferJobs()}) {
    for (BaseTransfer* transfer : *list) totalEntries += TransferFileCount(*transfer);
  }
  writer.AddString("total_entries").AddInt64(totalEntries);

  BencEntity cloud(BENC_DICT);
  CloudStorage::Instance().Save(cloud.AsDict());
  writer.AddString("cloud").AddEntity(cloud);
  FolderConfigCache::Save(writer);
  if (managedClient_ != nullptr) {
    writer.AddString("ORX").AddToken(BencStreamWriter::kDictStart);
    managedClient_->Save(writer);
    writer.AddToken(BencStreamWriter::kDictEnd);
  } else {
    // Without a console client its kept section stands for it.
    stateFile_.WriteSection(writer, SyncStateFile::kConsole);
  }
  writer.AddString("speed_schedule");
  bandwidthSchedule_.Save(writer);
  BencEntity settings(BENC_DICT);
  runContext_->settings->Serialize(settings.AsDict());
  writer.AddString("sett").AddEntity(settings);
  agentTags_.WriteTo(writer);
  BencEntity secrets(BENC_DICT);
  AppSecrets::Instance().Save(secrets.AsDict());
  if (const BencEntity* section = secrets.AsDict().Find("dc")) {
    writer.AddString("dc").AddEntity(*section);
  }
  writer.AddString("archive_controller").AddToken(BencStreamWriter::kDictStart);
  if (archiveCleanup_ != nullptr) {
    archiveCleanup_->Save(writer);
  } else {
    writer.AddString("paths").AddToken(BencStreamWriter::kListStart);
    writer.AddToken(BencStreamWriter::kListEnd);
  }
  writer.AddToken(BencStreamWriter::kDictEnd);
  return true;
}

bool SyncManager::SaveStateIfChanged() {
  return stateFile_.SaveIfChanged([this](BencStreamWriter& writer) { return WriteState(writer); });
}

bool SyncManager::SaveState(int* error) {
  return stateFile_.Save([this](BencStreamWriter& writer) { return WriteState(writer); }, error);
}

bool SyncManager::SaveSettings(int* error) {
  int failure = 0;
  const bool saved = Settings::Save(&failure);
  if (SyncManager* manager = Instance()) {
    manager->coreState_.SetSettingsFileStatus(Settings::kFileName, saved, failure);
    // What was changed is only in memory until a write succeeds.
    manager->settingsSaveRetryAt_.store(
        saved ? 0 : CachedMonotonicSeconds() + SyncStateFile::kFailedSaveRetrySeconds);
  }
  if (error != nullptr) *error = failure;
  return saved;
}

void SyncManager::ForceSaveState(const char* reason, bool commitInBackground) {
  SyncManager* manager = Instance();
  if (manager == nullptr || !manager->IsStarted()) return;
  AssertCoreLockHeld();
  LogDebug(LogCategory::kCore, "force save state, reason: %s", reason);
  if (const std::shared_ptr<GlobalFileStorage> index = manager->globalFileStorage_) {
    if (commitInBackground) {
      index->QueueJob([index] { index->Flush(); }, nullptr);
    } else {
      index->Flush();
    }
  }
  for (BaseTransfer* transfer : manager->transfers_.GetAll()) {
    if (const std::shared_ptr<SyncFilesController> controller = transfer->filesController) {
      controller->SaveFiles(true, commitInBackground);
    }
  }
  manager->MarkConfigDirty();
  manager->SaveStateIfChanged();
  SaveSettings();
}

// ---- Applying

void SyncManager::ApplyState() {
  AssertCoreLockHeld();
  Stat::Instance().SetStartupTime(Stat::StartupMark::kStateLoadStart, time(nullptr));
  {
    // The backup copies files that may be large; the core thread goes on.
    ScopedCoreUnlock unlock;
    const Version& storedVersion = stateFile_.GetStoredVersion();
    const bool loaded = stateFile_.GetLoadedState() != nullptr;
    Upgrade::BackupOnVersionChange(storedVersion, loaded && storedVersion == Version());
  }
  if (stopping_.load()) return;

  static const BencEntity kEmptyState(BENC_DICT);
  BencodedDict* loadedState = stateFile_.GetLoadedState();
  const BencodedDict& state = loadedState != nullptr ? *loadedState : kEmptyState.AsDict();
  const std::string storedText = state.GetString("version");
  if (!state.AsEntity().GetMapUnchecked().empty()) {
    LogAlways("Loading sync.dat version %s, current version %s", storedText.c_str(),
              RunningVersionText().c_str());
  }
  if (storedText != RunningVersionText()) Stat::Instance().OnUpgrade(storedText);
  Upgrade::UpgradeSettingsStore(*runContext_->settings);

  if (storedText.empty() || ParseVersionString(storedText) <= kOldestUnreadableState) {
    LogMessage(LogCategory::kCore, "Unsupported or empty sync.dat file");
    StartWithEmptyConfig();
  } else {
    const Secrets::Blob storedPeerId = CoreSettings().peer_id.Get();
    if (storedPeerId.size() == PeerID::kSize) {
      const PeerID id = PeerID::FromBytes(storedPeerId.Bytes());
      PeerID::SetCurrent(id);
      LogHeaderValue("My PeerID", "%s", id.ToHex().c_str());
    } else {
      NewPeerID();
    }
    deviceName_ = state.GetString("device");
    eventIds_.LoadSavedState(static_cast<uint64_t>(state.GetInt64("next_event_id", 0)));
    if (state.GetInt64("paused", 0) != 0 &&
        runContext_->settings->GetBool(TransferSettings::kAllowPauseFromUi)) {
      pauseState_.Add(SuspendState::kUser, 0, nullptr);
    }
    Stat::Instance().Load(state);
    sessionStatController_.Start();
    // Before the folders and jobs, whose connections look their credentials up.
    const BencEntity* cloud = state.Find("cloud");
    if (cloud != nullptr && cloud->IsDict()) CloudStorage::Instance().Load(cloud->AsDict());
    FolderConfigCache::Load(state);
    LoadTransferRecords(state);
    const BencEntity* tags = state.Find("tags");
    if (tags != nullptr && tags->IsList()) LoadAgentTags(tags);
    if (jobActivityMonitor_ == nullptr) CreateJobActivityMonitor();
  }
  if (!transfersLoadingAnnounced_) {
    transfersLoadingAnnounced_ = true;
    FireCoreEvent(&SyncCoreListener::OnTransfersLoading);
  }
  if (!storedText.empty() && storedText != RunningVersionText() && loadedState != nullptr) {
    Upgrade::UpgradeStoredState(storedText, RunningVersionText(), *loadedState, GetAllTransfers());
  }
  const BencEntity* schedule = state.Find("speed_schedule");
  bandwidthSchedule_.Load(schedule != nullptr && schedule->IsDict() ? schedule : nullptr);
  const BencEntity* archive = state.Find("archive_controller");
  static const BencEntity kNoArchive(BENC_DICT);
  archiveCleanup_->Load(archive != nullptr && archive->IsDict() ? archive->AsDict()
                                                                : kNoArchive.AsDict());

  startSecond_ = CachedMonotonicSeconds();
  started_.store(true);
  Stat::Instance().SetStartupTime(Stat::StartupMark::kStateLoaded, time(nullptr));
  FireCoreEvent(&SyncCoreListener::OnCoreStarted);
  WritePeerIdFile();
  stateFile_.KeepSection(state, SyncStateFile::kConsole);
  const BencEntity* console = state.Find("ORX");
  InitManagedClient(console != nullptr && console->IsDict() ? console : nullptr);
  stateFile_.ReleaseLoadedState();
  if (AppSecrets::Instance().LoadAndSaveKey()) SaveState();
}

void SyncManager::LoadTransferRecords(const BencodedDict& state) {
  const BencEntity* folders = state.Find("folders");
  const BencEntity* jobs = state.Find("transfer_jobs");
  const BencVector noRecords;
  const BencVector& folderRecords =
      folders != nullptr && folders->IsList() ? folders->GetVectorUnchecked() : noRecords;
  const BencVector& jobRecords =
      jobs != nullptr && jobs->IsList() ? jobs->GetVectorUnchecked() : noRecords;
  const auto recordCount = static_cast<int64_t>(folderRecords.size() + jobRecords.size());
  loadProgress_.start = loadProgress_.Now();
  loadProgress_.transfersTotal.store(recordCount);
  loadProgress_.entriesTotal.store(state.GetInt64("total_entries", 0));

  for (size_t i = 0; i < folderRecords.size(); ++i) {
    const BencEntity& record = folderRecords[i];
    const int64_t type = record.IsDict() ? record.AsDict().GetInt64("folder_type", 0) : -1;
    if (!transfersLoadingAnnounced_ && type == 0) {
      transfersLoadingAnnounced_ = true;
      FireCoreEvent(&SyncCoreListener::OnTransfersLoading);
    }
    bool gone = false;
    if (LoadFolderRecord(record, type, gone)) continue;
    loadProgress_.transfersTotal.fetch_sub(1);
    if (!gone) KeepFolderRecord(i, record, type);
  }
  for (size_t i = 0; i < jobRecords.size(); ++i) {
    if (jobRecords[i].IsDict()) {
      ErrorInfo error;
      std::unique_ptr<TransferJob> job = TransferJob::CreateFromRecord(
          runContext_, jobRecords[i].AsDict(), true, diskIO_, scriptLauncher_, error);
      if (job) {
        RegisterTransferJob(job.release());
        continue;
      }
      LogDebug(LogCategory::kCore, "SM: job record %z is not loaded: %s", static_cast<uint64_t>(i),
               error.Format(false).c_str());
    }
    // A kind not built yet, or a damaged record: kept as it was read.
    loadProgress_.transfersTotal.fetch_sub(1);
    stateFile_.KeepRecord(SyncStateFile::kJobRecords, i, jobRecords[i], "job",
                          "transfer jobs are not built yet");
  }
  const size_t kept = stateFile_.GetKeptRecordCount();
  if (kept != 0) {
    // The kept records' share of the loaded total: what the loaded ones do
    // not count.
    int64_t loaded = 0;
    for (BaseTransfer* transfer : transfers_.GetAll()) loaded += TransferFileCount(*transfer);
    stateFile_.SetKeptRecordEntries(
        std::max<int64_t>(0, state.GetInt64("total_entries", 0) - loaded));
    char text[160];
    FormatToBuffer(text, sizeof(text), "%z folder and job records of %s could not be loaded",
                   static_cast<uint64_t>(kept), kStateFileName);
    coreState_.AddError(BaseCoreError::kError, SE_SM_NOT_INITIALIZED, text, 0, 0);
  }
}

bool SyncManager::LoadFolderRecord(const BencEntity& record, int64_t type, bool& gone) {
  if (type != kFolderKindSync && type != kFolderKindScriptedCommands) return false;
  ErrorInfo error;
  std::unique_ptr<BaseTransfer> created = CreateFolderObject(static_cast<uint32_t>(type), error);
  if (!created) return false;
  auto* folder = static_cast<SyncFolder*>(created.get());
  const bool loaded =
      folder->LoadFolder(record.AsDict(), true, ListenerList<SyncCoreListener*>::Core(), diskIO_);
  // Whether or not the load succeeded: what an earlier run left in the
  // folder's temporary files goes.
  if (folder->filesController) folder->filesController->QueueCleanTempFiles(true);
  if (!loaded) {
    // A folder whose pending deletion ended at this load is gone for good.
    gone = folder->IsDeletePending();
    return false;
  }
  folder->AddCoreListeners();
  const int64_t entries = TransferFileCount(*folder);
  transfers_.AddSyncFolder(created.release());
  loadProgress_.AddLoadedTransfer(entries);
  return true;
}

int64_t SyncManager::TransferFileCount(BaseTransfer& transfer) {
  // Only folders count their files yet: jobs are not built.
  const auto* folder = dynamic_cast<const SyncFolder*>(&transfer);
  return folder != nullptr ? folder->GetFileCount() : 0;
}

void SyncManager::KeepFolderRecord(size_t position, const BencEntity& record, int64_t type) {
  const char* reason = type == kFolderKindSync || type == kFolderKindScriptedCommands
                           ? "the folder could not be loaded"
                           : "not a folder record of a known type";
  stateFile_.KeepRecord(SyncStateFile::kFolderRecords, position, record, "folder", reason);
}

void SyncManager::WritePeerIdFile() const {
  // Read by nothing in the core; a failure is silent.
  ReplaceWholeFile(Settings::GetStorageFilePath(kPeerIdFileName), PeerID::GetCurrent().ToBase32());
}

// ---- Identity

void SyncManager::NewPeerID() {
  const PeerID id = PeerID::NewRandom();
  CoreSettings().peer_id.Set(Secrets::Blob(id.ToByteVector()));
  PeerID::SetCurrent(id);
  LogHeaderValue("My new PeerID", "%s", id.ToHex().c_str());
}

void SyncManager::StartWithEmptyConfig() {
  NewPeerID();
  const BencEntity empty(BENC_DICT);
  Stat::Instance().Load(empty.AsDict());
  deviceName_ = SyncPlatformAPI::GetHostName();
  sessionStatController_.Start();
  ScopedCoreLock lock;
  SaveSettings();
  if (!SaveState()) {
    LogMessage(LogCategory::kCore,
               "SyncManager::StartWithEmptyConfig: failed to save configuration file");
  }
}

void SyncManager::InitManagedClient(const BencEntity* consoleSection) {
  if (config_ == nullptr || config_->GetORX() == nullptr) return;
  ScopedCoreLock lock;
  if (managedClient_ == nullptr) managedClient_ = std::make_shared<ManagedClient>(runContext_);
  managedClient_->Init(consoleSection, config_->GetORX());
  managedClient_->ScheduleConnectionCheck(true);
}
