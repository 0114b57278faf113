// Folder jobs of a policy ("sync", "storage", "cache", "hybrid"): the
// agent's folder made to match the job, created, re-keyed, re-created for
// another share or moved, with its preferences, file policy and event text;
// every failure reported to the console and, once a minute per job and
// code, as a history record.

#include <string>
#include <utility>

#include "core/CoreClock.h"
#include "core/FolderKey.h"
#include "core/FolderParams.h"
#include "core/FolderState.h"
#include "core/RunContext.h"
#include "core/SyncError.h"
#include "core/SyncManager.h"
#include "core/SyncSecret.h"
#include "fs/SyncFilesController.h"
#include "logging/Log.h"
#include "net/PeersPolicy.h"
#include "orx/HistoryReporter.h"
#include "orx/ManagedClient.h"
#include "transfer/BaseTransfer.h"
#include "transfer/SyncFolder.h"
#include "util/BencodedDict.h"
#include "util/FormatArgs.h"
#include "util/PathMacros.h"

namespace {

constexpr const char* kFolderJobOnlyStorage =
    "Only %FOLDERS_STORAGE% location is allowed by policy";
// History record kinds of a folder job's failure.
constexpr uint32_t kHistoryRelocateFailed = 7;
constexpr uint32_t kHistoryAddFailed = 8;
// The scope of a folder's critical transfer errors.
constexpr int32_t kCriticalScope = 3;

int AccessKind(const FolderKey& key) {
  return key.GetSecret() != nullptr && key.GetSecret()->IsReadWrite() ? SyncSecret::kReadWrite
                                                                      : SyncSecret::kReadOnly;
}

const char* AccessText(const FolderKey& key) {
  return AccessKind(key) == SyncSecret::kReadWrite ? "rw" : "ro";
}

BaseTransfer::MCInfo ConsoleInfo(const PolicyJobEntry& entry) {
  BaseTransfer::MCInfo info;
  const BencodedDict& item = entry.item.AsDict();
  info.startId = static_cast<uint64_t>(std::max<int64_t>(item.GetInt64("startId", 0), 0));
  info.jobId = entry.jid;
  info.jobRunId = entry.jrid;
  info.jobIdText = entry.JobId();
  return info;
}

}  // namespace

int ManagedClient::ApplyFolderJob(PolicyJobEntry& entry, int32_t origin) {
  SyncManager* manager = SyncManager::Instance();
  if (manager == nullptr) return APPLY_FAILED;
  const std::string prefix = Prefix();
  const std::string jobId = entry.JobId();
  const BencodedDict& item = entry.item.AsDict();
  BaseTransfer* folder = GetTransferByJobId(jobId);
  if (folder != nullptr && folder->GetKind() != BaseTransfer::kSyncFolder) {
    LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail28,
             "Transfer id=%S has type=%d, expected type=%d", jobId.c_str(), folder->GetKind(), 0);
    ASSERT_FAILED();
    return APPLY_FAILED;
  }
  const bool wantsPolicy = entry.type == "cache" || entry.type == "hybrid";
  const BencEntity* filePolicy = item.Find("file_policy");
  const bool hasPolicy = filePolicy != nullptr && filePolicy->IsDict();
  if (wantsPolicy != hasPolicy) return APPLY_FAILED;
  if (folder == nullptr) folder = manager->FindTransferByShareId(entry.key->GetShareId());
  if (folder != nullptr && folder->GetKind() != BaseTransfer::kSyncFolder) folder = nullptr;
  // The command processor moves, re-keys and removes its own folders only:
  // an ordinary folder of the share stays as the user or the policy made it.
  const uint32_t kind =
      origin == kOriginCommandProcessor ? kFolderKindScriptedCommands : kFolderKindSync;
  if (folder != nullptr && (folder->folderKind == kFolderKindScriptedCommands) !=
                               (kind == kFolderKindScriptedCommands)) {
    LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail28,
             "%sfolder of share %S is of another kind", prefix.c_str(),
             entry.key->GetHexID().c_str());
    return APPLY_FAILED;
  }
  // Whether a folder holds only what its file policy selects is fixed when
  // it is made.
  if (const auto* sync = dynamic_cast<const SyncFolder*>(folder); sync != nullptr) {
    const BencEntity& current = sync->GetFilePolicy();
    const bool cached = current.IsDict() && !current.GetMapUnchecked().empty();
    if (cached != wantsPolicy) return APPLY_FAILED;
  }
  if (folder != nullptr && folder->folderKey) {
    const int sameness = folder->folderKey->UpdateFrom(*entry.key);
    if (sameness == 1) {
      LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail28,
               "%schange folder permissions from %d to %d", prefix.c_str(),
               AccessKind(*folder->folderKey), AccessKind(*entry.key));
      folder->UpdateFolderKey(entry.key);
    } else if (sameness == 0) {
      LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail28,
               "%srecreate folder, old permissions: %d, new permissions: %d", prefix.c_str(),
               AccessKind(*folder->folderKey), AccessKind(*entry.key));
      if (!manager->RemoveTransfer(folder, false)) ASSERT_FAILED();
      folder = nullptr;
    }
  }
  if (RecreateOnNewStartId(folder, item)) folder = nullptr;

  const JobPath resolved = ResolveJobPath(entry, folder);
  const auto refuse = [&](SYNC_ERROR code, const std::string& text) {
    return RefuseJob(entry, jobId, code, text);
  };
  if (!resolved.error.empty()) {
    return refuse(resolved.error == kFolderJobOnlyStorage ? SE_FS_RESTRICTED_AREA : SE_FS_NO_FOLDER,
                  resolved.error);
  }
  if (resolved.kind == JobPath::kUserDefined && resolved.path.empty()) {
    return refuse(SE_FS_NO_FOLDER, "Macro %USERDEFINED% is not supported");
  }
  if (resolved.kind == JobPath::kGetFiles) {
    return refuse(SE_FS_NO_FOLDER, "Macro %GETFILES% is not supported");
  }
  static const std::map<std::string, std::string> kNoPatterns;
  const std::string path =
      ReplacePathMacros(resolved.path, folder != nullptr ? folder->GetPathPatterns() : kNoPatterns);
  if (CheckPathConflict(entry, folder, path)) return APPLY_FAILED;
  if (path.empty()) {
    LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail28,
             "%sempty path, seems like template needs active user", prefix.c_str());
    return APPLY_FAILED;
  }
  const bool userDefined = entry.path == "%USERDEFINED%";
  LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail28,
           "%sfolder info - shareid: %S, access: %S, path: \"%s\"", prefix.c_str(),
           entry.key->GetHexID().c_str(), AccessText(*entry.key), path.c_str());
  const BaseTransfer::MCInfo info = ConsoleInfo(entry);
  const BencodedDict* preferences = entry.Preferences();

  ErrorInfo error;
  int status = APPLY_FAILED;
  const bool isNew = folder == nullptr;
  if (isNew) {
    LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail28,
             "%sfolder %s doesn't exist, trying to create", prefix.c_str(), path.c_str());
    if (userDefined || IsJobPathAllowed(path)) {
      FolderParams params;
      params.path = path;
      params.key = entry.key;
      params.name = entry.name;
      params.eventMeta = item.GetString("eventMeta");
      params.selective = preferences != nullptr && preferences->GetInt64("sync_level", 1) != 0;
      params.userDefinedPath = userDefined;
      // No one is there to answer "Add anyway?": the console's job names a
      // place that may well hold files already.
      params.force = true;
      params.mode = AccessKind(*entry.key) == SyncSecret::kReadWrite ? kFolderModeReadWrite
                                                                     : kFolderModeReadOnly;
      if (item.GetInt64("virtual", 0) != 0) params.mode = kFolderModeVirtual;
      if (preferences != nullptr) {
        if (const BencEntity* cluster = preferences->Find("cluster_info");
            cluster != nullptr && cluster->IsDict()) {
          params.clusterInfo = *cluster;
        }
      }
      params.kind = kind;
      folder = manager->AddFolder(params, error, nullptr);
      if (folder != nullptr) {
        folder->SetMCInfo(info);
        transfersByJobId_[jobId] = folder;
        status = APPLY_DONE;
      }
    } else {
      error = ErrorInfo(SE_FS_RESTRICTED_AREA, kFolderJobOnlyStorage);
    }
  } else if (folder->IsDeletePending()) {
    LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail28,
             "%sfolder \"%S\" is awaiting removal", prefix.c_str(), entry.key->GetHexID().c_str());
    SendErrorMessage(entry.key.get(), jobId, SE_SM_SYNC_FOLDER_DELETE_PENDING, "");
    return APPLY_FAILED;
  } else if (folder->GetPath() == path || userDefined || IsJobPathAllowed(path)) {
    relocationError_ = ErrorInfo();
    status = RelocateFolder(folder, entry.key, path, preferences);
    folder->SetMetadata(item.GetString("eventMeta"));
    folder->SetMCInfo(info);
    transfersByJobId_[jobId] = folder;
    if (status == APPLY_DONE && !userDefined) folder->userDefinedPath = false;
    if (status != APPLY_DONE) error = relocationError_;
  } else {
    error = ErrorInfo(SE_FS_RESTRICTED_AREA, kFolderJobOnlyStorage);
  }

  if (status != APPLY_DONE) {
    SYNC_ERROR code = error.sync_error;
    // A move that failed without a code of its own left its code as the
    // folder's critical error.
    if (!isNew && code == SE_NO_ERROR) code = relocationCode_;
    const std::string message = error.Format(false);
    if (ShouldReportJobError(jobId, code)) {
      std::string text;
      if (isNew) {
        LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail28,
                 "%scan't add folder \"%S\": %s", prefix.c_str(), entry.key->GetHexID().c_str(),
                 message.c_str());
        text = "Failed to add folder: " + message;
      } else {
        LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail28,
                 "%sfailed to relocate folder \"%S\": %s", prefix.c_str(),
                 entry.key->GetHexID().c_str(), message.c_str());
        text = "Failed to relocate folder: " + message;
      }
      HistoryReporter::Instance().ReportEvent(
          HistoryReporter::MakeEvent(text, isNew ? kHistoryAddFailed : kHistoryRelocateFailed,
                                     HistoryEvent::kError, static_cast<uint64_t>(code), entry.name,
                                     item.GetString("eventMeta"), ByteVector("{}", 2)),
          0);
      RecordJobError(jobId, code);
      entry.SetLastError(code, text);
    } else {
      RecordJobError(jobId, code);
      entry.SetLastError(code, "");
    }
    SendErrorMessage(entry.key.get(), jobId, code, message);
    return APPLY_FAILED;
  }

  ApplyFolderPreferences(folder, preferences);
  if (hasPolicy) {
    if (auto* sync = dynamic_cast<SyncFolder*>(folder)) sync->SetFilePolicy(*filePolicy);
  }
  if (folder->userDefinedPath) {
    CustomPathEntry& remembered = context_.customPaths[static_cast<uint64_t>(entry.jid)];
    remembered.path = folder->GetPath();
    remembered.transferId = static_cast<int64_t>(folder->transferId);
    remembered.activeTime = CachedWallClockSeconds();
  }
  return APPLY_DONE;
}

int ManagedClient::RelocateFolder(BaseTransfer* folder, const std::shared_ptr<FolderKey>&,
                                  const std::string& path, const BencodedDict* preferences) {
  if (folder->GetPath() == path) return APPLY_DONE;
  if (preferences != nullptr) {
    uint32_t changes = 0;
    folder->ApplyClusterInfo(*preferences, &changes);
    if ((changes & 2) != 0) folder->RestartDiscovery(true);
  }
  LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail28,
           "%schanging folder path from \"%s\" to \"%s\"", Prefix().c_str(),
           folder->GetPath().c_str(), path.c_str());
  auto* sync = dynamic_cast<SyncFolder*>(folder);
  const ErrorInfo error =
      sync != nullptr ? sync->SetFolderPath(path, false) : ErrorInfo(SE_FS_NO_FOLDER);
  if (error.IsError()) {
    relocationError_ = error;
    relocationCode_ = error.sync_error != SE_NO_ERROR ? error.sync_error : SE_FS_NO_FOLDER;
    folder->ReportError(kCriticalScope, relocationCode_, false, error.message);
    LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail28,
             "%scan't relocate folder - code: %s", Prefix().c_str(), error.Format(true).c_str());
    return APPLY_FAILED;
  }
  return APPLY_DONE;
}

void ManagedClient::ApplyFolderPreferences(BaseTransfer* transfer,
                                           const BencodedDict* preferences) {
  if (transfer == nullptr || preferences == nullptr) return;
  if (const BencEntity* paused = preferences->Find("paused"); paused != nullptr) {
    if (paused->GetInt64(0) != 0) {
      transfer->Pause(FolderState::kPausedByUser, "console policy");
    } else {
      transfer->Unpause(FolderState::kPausedByUser, "console policy");
    }
  }
  if (preferences->Find("priority") != nullptr) {
    transfer->SetPriority(static_cast<int32_t>(preferences->GetInt64("priority", 5)));
  }
  if (preferences->Find("initial_syncing") != nullptr) {
    transfer->SetInitialSyncingState(
        static_cast<int32_t>(preferences->GetInt64("initial_syncing", 0)));
  }
  // What is left are the folder's own settings.
  BencEntity settings(preferences->AsEntity());
  for (const char* key : {"paused", "priority", "initial_syncing", "peers", "ignore_list",
                          "sync_level", "transfer_job_prefs_folder_name"}) {
    settings.AsDict().Delete(key);
  }
  uint32_t changes = 0;
  transfer->UpdateSettingsFromDict(settings.AsDict(), &changes);
  const BencEntity* peers = preferences->Find("peers");
  if (transfer->peersPolicy->SetFromConsole(peers != nullptr && peers->IsDict() ? peers
                                                                                : nullptr) ||
      (changes & 2) != 0) {
    transfer->RestartDiscovery(true);
  }
  if (transfer->GetKind() == BaseTransfer::kSyncFolder && transfer->filesController != nullptr) {
    transfer->filesController->ignoreList.SetManagementClientPatterns(
        preferences->GetStringView("ignore_list"));
  }
}

bool ManagedClient::CheckPathConflict(PolicyJobEntry& entry, const BaseTransfer* existing,
                                      const std::string& path) {
  SyncManager* manager = SyncManager::Instance();
  if (manager == nullptr || path.empty()) return false;
  for (BaseTransfer* other : manager->GetAllTransfers()) {
    if (other == existing || other->IsDeletePending()) continue;
    if (other->GetPath() != path) continue;
    std::string text =
        SyncErrorToMessage(SE_SM_DUPLICATE_FOLDER) + " Conflicting job: " + other->GetName();
    entry.SetLastError(SE_SM_DUPLICATE_FOLDER, text);
    SendErrorMessage(entry.key.get(), entry.JobId(), SE_SM_DUPLICATE_FOLDER, text);
    return true;
  }
  return false;
}
