// The core state file sync.dat and the agent's peer id: writing the state
// (periodically when it changed, unconditionally, forced), reading it at
// start with its version check, applying it to the fresh core, the start
// without usable state, and sync.peerid.
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/ErrorInfo.h"
#include "core/PeerID.h"
#include "core/RunContext.h"
#include "core/Settings.h"
#include "core/SettingsRecords.h"
#include "core/SyncError.h"
#include "core/SyncManager.h"
#include "core/Upgrade.h"
#include "crypto/AppSecrets.h"
#include "fs/util/GuardedFile.h"
#include "logging/Log.h"
#include "logging/LogGlobal.h"
#include "statistics/Stat.h"
#include "transfer/BaseTransfer.h"
#include "util/BencStreamWriter.h"
#include "util/BencodedDict.h"
#include "util/BencodedList.h"
#include "util/FormatArgs.h"
#include "util/ParseUtil.h"
#include "util/TimeBase.h"
#include "util/linux/SyncPlatformAPI.h"
#include "util/posix/WholeFile.h"

namespace {

// The oldest state the agent reads is the one after 1.0.89.
constexpr int32_t kOldestUnreadableState = (1 << 24) | 89;

constexpr const char* kNewerStateText =
    "Older version of Quorvex Marlund Agent is attempted to be launched. Version downgrade is not "
    "supported and the Marlund Agent won't start.";

// Sections whose owners are not built yet: kept as loaded and written back in
// their places, so that nothing a user stored is lost; without a loaded one,
// each is written in the form its owner writes when it holds nothing.
constexpr const char* kCloudKey = "cloud";
constexpr const char* kFolderConfigsKey = "folder_configs";
constexpr const char* kConsoleKey = "ORX";
constexpr const char* kSpeedScheduleKey = "speed_schedule";
constexpr const char* kArchiveControllerKey = "archive_controller";
constexpr const char* kStatisticsKey = "stat";

void LogNotBuilt(const char* operation) {
  LogDebug(LogCategory::kCore, "%s: not built yet", operation);
}

using Writer = BencStreamWriter;

// No credentials and no pending uploads: the uploads dictionary is always
// there.
void WriteEmptyCloud(Writer& writer) {
  writer.AddToken(Writer::kDictStart).AddString("uploads");
  writer.AddToken(Writer::kDictStart).AddToken(Writer::kDictEnd).AddToken(Writer::kDictEnd);
}

void WriteEmptyList(Writer& writer) {
  writer.AddToken(Writer::kListStart).AddToken(Writer::kListEnd);
}

// Both schedules off, without limits or rules; keys in the schedule's own
// order, which is not the sorted one.
void WriteDefaultSpeedSchedule(Writer& writer) {
  writer.AddToken(Writer::kDictStart);
  for (const char* schedule : {"user", "mc"}) {
    writer.AddString(schedule).AddToken(Writer::kDictStart);
    writer.AddString("enabled").AddInt(0);
    writer.AddString("global_up").AddInt(-1);
    writer.AddString("global_down").AddInt(-1);
    writer.AddString("rules");
    WriteEmptyList(writer);
    writer.AddToken(Writer::kDictEnd);
  }
  writer.AddToken(Writer::kDictEnd);
}

void WriteEmptyArchiveController(Writer& writer) {
  writer.AddToken(Writer::kDictStart).AddString("paths");
  WriteEmptyList(writer);
  writer.AddToken(Writer::kDictEnd);
}

const std::string& RunningVersionText() {
  static const std::string text = Version::Current().ToString(4);
  return text;
}

// Releases one hold of the caller's core lock, if it has one, for its scope.
class ScopedCoreUnlock {
 public:
  ScopedCoreUnlock() : held_(CoreLock::IsHeld()) {
    if (held_) CoreLock::Unlock();
  }
  ~ScopedCoreUnlock() {
    if (held_) CoreLock::Lock();
  }
  ScopedCoreUnlock(const ScopedCoreUnlock&) = delete;
  ScopedCoreUnlock& operator=(const ScopedCoreUnlock&) = delete;

 private:
  const bool held_;
};

// The text of a failed load or save: the failing call's own error, or the
// damage found in what was read.
std::string FileFailureText(int error) {
  if (error == 0) return "the file is damaged";
  return ErrorInfo::FromSystemError(error).Format(false);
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
  if (!WriteTransferList(writer, transfers_.GetSyncFolders(), keptFolderRecords_)) return false;
  writer.AddString("transfer_jobs");
  if (!WriteTransferList(writer, transfers_.GetTransferJobs(), keptJobRecords_)) return false;
  // The file counts of kept records are not known one by one: while every
  // record is kept, the loaded total is theirs.
  writer.AddString("total_entries").AddInt64(keptRecordEntries_);

  WriteSection(writer, kCloudKey, WriteEmptyCloud);
  WriteSection(writer, kFolderConfigsKey, WriteEmptyList);
  // Only while a console client exists: its kept section stands for it.
  WriteKeptSection(writer, kConsoleKey);
  WriteSection(writer, kSpeedScheduleKey, WriteDefaultSpeedSchedule);
  BencEntity settings(BENC_DICT);
  runContext_->settings->Serialize(settings.AsDict());
  writer.AddString("sett").AddEntity(settings);
  agentTags_.Serialize(writer);
  BencEntity secrets(BENC_DICT);
  AppSecrets::Instance().Save(secrets.AsDict());
  if (const BencEntity* section = secrets.AsDict().Find("dc")) {
    writer.AddString("dc").AddEntity(*section);
  }
  WriteSection(writer, kArchiveControllerKey, WriteEmptyArchiveController);
  return true;
}

bool SyncManager::WriteTransferList(BencStreamWriter& writer,
                                    const std::vector<BaseTransfer*>& transfers,
                                    const std::vector<KeptRecord>& kept) {
  writer.AddToken(BencStreamWriter::kListStart);
  size_t position = 0;
  auto nextKept = kept.begin();
  auto writeKeptUpTo = [&](size_t limit) {
    for (; nextKept != kept.end() && nextKept->position <= limit; ++nextKept, ++position) {
      writer.AddEntity(nextKept->record);
    }
  };
  for (const BaseTransfer* transfer : transfers) {
    writeKeptUpTo(position);
    if (!transfer->Serialize(writer)) return false;
    ++position;
  }
  writeKeptUpTo(SIZE_MAX);
  writer.AddToken(BencStreamWriter::kListEnd);
  return true;
}

bool SyncManager::WriteKeptSection(BencStreamWriter& writer, const char* key) const {
  const BencEntity* section = keptSections_.AsDict().Find(key);
  if (section == nullptr) return false;
  writer.AddString(key).AddEntity(*section);
  return true;
}

void SyncManager::WriteSection(BencStreamWriter& writer, const char* key,
                               void (*writeEmpty)(BencStreamWriter& writer)) const {
  if (WriteKeptSection(writer, key)) return;
  writer.AddString(key);
  writeEmpty(writer);
}

void SyncManager::KeepSection(const BencodedDict& state, const char* key) {
  const BencEntity* section = state.Find(key);
  if (section == nullptr) return;
  BencodedDict& kept = keptSections_.AsDict();
  kept.Delete(key);
  kept.InsertCopy(key, *section)->MakeOwned();
}

bool SyncManager::SaveStateIfChanged() {
  const int64_t now = CachedMonotonicSeconds();
  if (lastSavedStateDigest_.empty()) {
    BencStreamWriter writer;
    writer.AddToken(BencStreamWriter::kDictStart);
    if (!WriteState(writer)) return false;
    lastSavedStateDigest_ = writer.Sha1();
  }
  if (now - lastSaveCheck_ < CoreSettings().config_save_interval.load()) return true;
  lastSaveCheck_ = now;

  BencStreamWriter writer;
  writer.AddToken(BencStreamWriter::kDictStart);
  if (!WriteState(writer)) return false;
  // The digest leaves the usage statistics out: they change all the time.
  ByteVector digest = writer.Sha1();
  if (digest == lastSavedStateDigest_) return true;
  const bool saved = SaveWrittenState(writer, "Saving config %s");
  if (saved) lastSavedStateDigest_ = std::move(digest);
  return saved;
}

bool SyncManager::SaveState() {
  BencStreamWriter writer;
  writer.AddToken(BencStreamWriter::kDictStart);
  if (!WriteState(writer)) return false;
  return SaveWrittenState(writer, "Saving config to %s");
}

bool SyncManager::SaveWrittenState(BencStreamWriter& writer, const char* logFormat) {
  AssertCoreLockHeld();
  if (!WriteKeptSection(writer, kStatisticsKey)) Stat::Instance().Save(writer);
  writer.AddToken(BencStreamWriter::kDictEnd);
  LogDebug(LogCategory::kCore, logFormat, kStateFileName);
  int error = 0;
  const bool saved = writer.SaveToFile(Settings::GetStorageFilePath(kStateFileName), &error);
  ReportStateFileStatus(saved, error);
  return saved;
}

bool SyncManager::SaveSettings() {
  int error = 0;
  const bool saved = Settings::Save(&error);
  if (SyncManager* manager = Instance()) {
    manager->coreState_.SetSettingsFileStatus(Settings::kFileName, saved, error);
  }
  return saved;
}

void SyncManager::ReportStateFileStatus(bool ok, int error) {
  coreState_.SetSettingsFileStatus(kStateFileName, ok, error);
  if (ok) return;
  LogAlways("%s %s: %s", SyncErrorToMessage(SE_SETTINGS_NO_ACCESS), kStateFileName,
            FileFailureText(error).c_str());
}

void SyncManager::ForceSaveState(const char* reason, bool commitInBackground) {
  SyncManager* manager = Instance();
  if (manager == nullptr || !manager->IsStarted()) return;
  AssertCoreLockHeld();
  LogDebug(LogCategory::kCore, "force save state, reason: %s", reason);
  LogNotBuilt(commitInBackground ? "GlobalFileStorage::CommitTransaction in background"
                                 : "GlobalFileStorage::CommitTransaction");
  manager->MarkConfigDirty();
  manager->SaveStateIfChanged();
  SaveSettings();
}

// ---- Reading

bool SyncManager::LoadStateFile() {
  const std::string path = Settings::GetStorageFilePath(kStateFileName);
  BencEntity loaded(BENC_DICT);
  int error = 0;
  const int status = LoadGuardedStateFile(path, loaded, &error);
  AppSecrets& secrets = AppSecrets::Instance();
  if (status == kGuardedLoaded || status == kGuardedLoadedCopy) {
    storedVersion_ = Version();
    if (const BencEntity* version = loaded.AsDict().Find("version");
        version != nullptr && version->IsString()) {
      storedVersion_.Parse(version->GetStringView());
    }
    if (storedVersion_ > Version::Current()) {
      LogMessage(LogCategory::kCore, "%s", kNewerStateText);
      return false;
    }
    secrets.Load(loaded.AsDict());
    loadedState_ = std::make_shared<BencEntity>(std::move(loaded));
  } else if (status == kGuardedNoFile) {
    BencEntity empty(BENC_DICT);
    secrets.Load(empty.AsDict());
  } else {
    const std::string text = FileFailureText(error);
    LogDebug(LogCategory::kCore, "Failed to load %s file. Error - %s", path.c_str(), text.c_str());
    PrintToStdout("Failed to load %s file. Error - %s\n", path.c_str(), text.c_str());
    LogFlush();
    exit(-1);
  }
  // A load from the kept copy is no failure to report: the loader has logged
  // what it used and where the damaged file went, and a restart would change
  // nothing.
  coreState_.SetSettingsFileStatus(kStateFileName, true, 0);
  return true;
}

// ---- Applying

void SyncManager::ApplyState() {
  AssertCoreLockHeld();
  LogNotBuilt("Stat::ReportStartupTimes");
  {
    // The backup copies files that may be large; the core thread goes on.
    ScopedCoreUnlock unlock;
    const bool loaded = loadedState_ != nullptr;
    Upgrade::BackupOnVersionChange(storedVersion_, loaded && storedVersion_ == Version());
  }
  if (stopping_.load()) return;

  static const BencEntity kEmptyState(BENC_DICT);
  const BencodedDict& state = loadedState_ != nullptr ? *loadedState_ : kEmptyState.AsDict();
  const std::string storedText = state.GetString("version");
  if (!state.AsEntity().GetMapUnchecked().empty()) {
    LogAlways("Loading sync.dat version %s, current version %s", storedText.c_str(),
              RunningVersionText().c_str());
  }
  if (storedText != RunningVersionText()) LogNotBuilt("Stat::ReportUpgrade");
  Upgrade::MigrateSettings(*runContext_->settings);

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
    KeepSection(state, kStatisticsKey);
    LogNotBuilt("SessionStatController::RegisterListener");
    KeepSection(state, kCloudKey);
    KeepSection(state, kFolderConfigsKey);
    LoadTransferRecords(state);
    const BencEntity* tags = state.Find("tags");
    if (tags != nullptr && tags->IsList()) LoadAgentTags(tags);
    if (jobActivityMonitor_ == nullptr) CreateJobActivityMonitor();
  }
  if (!transfersLoadingAnnounced_) {
    transfersLoadingAnnounced_ = true;
    FireCoreEvent(&SyncCoreListener::OnTransfersLoading);
  }
  if (!storedText.empty() && storedText != RunningVersionText() && loadedState_ != nullptr) {
    Upgrade::MigrateState(storedText, RunningVersionText(), *loadedState_);
  }
  KeepSection(state, kSpeedScheduleKey);
  KeepSection(state, kArchiveControllerKey);

  startSecond_ = CachedMonotonicSeconds();
  started_.store(true);
  LogNotBuilt("Stat::ReportStartupTimes");
  FireCoreEvent(&SyncCoreListener::OnCoreStarted);
  WritePeerIdFile();
  KeepSection(state, kConsoleKey);
  const BencEntity* console = state.Find(kConsoleKey);
  InitManagedClient(console != nullptr && console->IsDict() ? console : nullptr);
  loadedState_.reset();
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
    const char* reason = type == 0   ? "sync folders are not built yet"
                         : type == 1 ? "scripted command folders are not built yet"
                                     : "not a folder record of a known type";
    KeepRecord(keptFolderRecords_, i, record, "folder", reason);
  }
  for (size_t i = 0; i < jobRecords.size(); ++i) {
    KeepRecord(keptJobRecords_, i, jobRecords[i], "job", "transfer jobs are not built yet");
  }
  const size_t kept = keptFolderRecords_.size() + keptJobRecords_.size();
  if (kept != 0) {
    keptRecordEntries_ = state.GetInt64("total_entries", 0);
    char text[160];
    FormatToBuffer(text, sizeof(text), "%z folder and job records of %s could not be loaded",
                   static_cast<uint64_t>(kept), kStateFileName);
    coreState_.AddError(BaseCoreError::kError, SE_SM_NOT_INITIALIZED, text, 0, 0);
  }
}

void SyncManager::KeepRecord(std::vector<KeptRecord>& kept, size_t position,
                             const BencEntity& record, const char* kind, const char* reason) {
  kept.push_back(KeptRecord{position, record});
  kept.back().record.MakeOwned();
  loadProgress_.transfersTotal.fetch_sub(1);
  LogMessage(LogCategory::kCore, "Failed to load %s record %z of %s (%s): kept unchanged", kind,
             static_cast<uint64_t>(position), kStateFileName, reason);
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
  deviceName_ = SyncPlatformAPI::GetHostName();
  LogNotBuilt("SessionStatController::RegisterListener");
  ScopedCoreLock lock;
  SaveSettings();
  if (!SaveState()) {
    LogMessage(LogCategory::kCore,
               "SyncManager::StartWithEmptyConfig: failed to save configuration file");
  }
}

void SyncManager::InitManagedClient(const BencEntity* consoleSection) {
  if (config_ == nullptr) return;
  // Until the console client exists, its saved section stays as loaded.
  LogNotBuilt(consoleSection != nullptr ? "ManagedClient::Init with the saved section"
                                        : "ManagedClient::Init");
}
