// The core manager's admission of folders and transfer jobs: the path policy,
// the checks of a folder description against the folders it has, and the
// creation and registration of new folders and jobs.

#include <algorithm>
#include <utility>

#include "core/FolderKey.h"
#include "core/FolderParams.h"
#include "core/PathAccess.h"
#include "core/PeerID.h"
#include "core/RunContext.h"
#include "core/SyncManager.h"
#include "fs/FSBridge.h"
#include "fs/SyncFilesController.h"
#include "fs/util/NormalizePath.h"
#include "logging/Log.h"
#include "orx/marlund-cpu/MarlundCpuSyncFolder.h"
#include "transfer/SyncFolder.h"
#include "transfer/TransferJob.h"
#include "util/FormatArgs.h"
#include "util/PathRelation.h"

namespace {

constexpr const char* kDefaultPrefsFolderName = ".sync";

ErrorInfo ConflictWith(SYNC_ERROR code, const BaseTransfer& folder) {
  std::string message;
  FormatString(message, "%s Conflicting job: %s", SyncErrorToMessage(code),
               folder.GetDisplayName().c_str());
  return ErrorInfo(code, std::move(message));
}

bool HasReadWriteKey(const BaseTransfer& folder) {
  return folder.folderKey && folder.folderKey->GetSecret()->IsReadWrite();
}

// Both keys are there and their secrets, host part included, are the same
// bytes. A description or folder without a key has no secret to compare, so
// it is never the same secret as another folder's.
bool IsSameSecret(const FolderParams& params, const BaseTransfer& folder) {
  if (params.sourceFolder != nullptr || !params.key || !folder.folderKey) return false;
  return params.key->GetSecret()->GetSecretWithHost() ==
         folder.folderKey->GetSecret()->GetSecretWithHost();
}

bool IsSameShare(const FolderParams& params, const BaseTransfer& folder) {
  if (params.sourceFolder != nullptr || !params.checkSharedIdentity || !params.key) return false;
  const ByteVector& shareId = params.key->GetShareId();
  return !shareId.empty() && shareId == folder.shareId;
}

// One folder against the description; an error that is no error when they
// do not conflict.
ErrorInfo CheckFolderConflict(const FolderParams& params, const BaseTransfer& folder) {
  if (IsSameShare(params, folder)) return ConflictWith(SE_SM_DUPLICATE_FOLDER, folder);
  if (!folder.filesController || folder.filesController->kind == kFolderModeVirtual ||
      params.mode == kFolderModeVirtual) {
    return ErrorInfo();
  }
  const bool sameSecret = IsSameSecret(params, folder);
  const bool wide = params.mode != kFolderModeVirtual && params.mode != kFolderModeNoStorage;
  const bool samePath = params.path == folder.folderPath;
  bool checkNesting = false;
  if (wide && samePath) {
    // Two folders of one cluster may share a path while their secrets differ.
    if (!params.IsClustered() || !folder.IsClustered() || sameSecret) {
      return ConflictWith(SE_SM_DUPLICATE_FOLDER, folder);
    }
    checkNesting = true;
  } else {
    if (sameSecret) return ConflictWith(SE_SM_DUPLICATE_FOLDER, folder);
    checkNesting = wide;
  }
  if (!checkNesting || folder.filesController->kind == kFolderModeMobileBackup ||
      params.mode == kFolderModeMobileBackup) {
    return ErrorInfo();
  }
  // Selective folders may not nest; whole read-write folders may.
  const bool bothReadWrite = HasReadWriteKey(folder) && params.mode == kFolderModeReadWrite;
  const bool anySelective = folder.selective || params.selective;
  if (IsSubPath(params.path, folder.folderPath)) {
    if (!bothReadWrite) return ConflictWith(SE_SM_SYNC_FOLDER_INSIDE_FOLDER, folder);
    if (anySelective) return ConflictWith(SE_SM_CHILD_NESTED_FOLDER, folder);
  } else if (IsSubPath(folder.folderPath, params.path)) {
    if (!bothReadWrite) return ConflictWith(SE_SM_FOLDER_INSIDE_SYNC_FOLDER, folder);
    if (anySelective) return ConflictWith(SE_SM_PARENT_NESTED_FOLDER, folder);
  }
  return ErrorInfo();
}

bool GrantsWriteAccess(const Secrets::String& secret) {
  const std::shared_ptr<SyncSecret> folderSecret = CreateSyncSecret(secret);
  return folderSecret && folderSecret->IsReadWrite();
}

}  // namespace

bool SyncManager::CheckPathAccess(const std::string& path, int32_t mode,
                                  std::string* canonical) const {
  return ::CheckPathAccess(directoryRoot_, directoryRootPolicy_, directoryRootAllowed_, path, mode,
                           canonical);
}

ErrorInfo SyncManager::CheckFolderConflicts(const BaseTransfer* ignore,
                                            FolderParams& params) const {
  AssertCoreLockHeld();
  params.ResolvePath();
  for (const BaseTransfer* folder : transfers_.GetSyncFolders()) {
    if (folder == ignore) continue;
    ErrorInfo conflict = CheckFolderConflict(params, *folder);
    if (conflict.IsError()) return conflict;
  }
  const BaseTransfer* source = params.sourceFolder;
  if (source != nullptr && !params.path.empty()) {
    if (IsSubPath(source->folderPath, params.path)) {
      return ErrorInfo(SE_SM_FOLDER_INSIDE_SYNC_FOLDER);
    }
    if (IsSubPath(params.path, source->folderPath)) {
      return ErrorInfo(SE_SM_SYNC_FOLDER_INSIDE_FOLDER);
    }
  }
  return ErrorInfo();
}

ErrorInfo SyncManager::CheckPrefsFolderConflict(const ManagedClient::JobEntry& job,
                                                const ManagedClient::JobPathEntry& path,
                                                const std::string& prefsFolderName) const {
  AssertCoreLockHeld();
  if (job.type == "script" || (job.type == "transfer" && GrantsWriteAccess(job.secret)) ||
      path.kind == ManagedClient::JobPathEntry::kGetFiles) {
    return ErrorInfo();
  }
  const std::string prefsPath = NormalizePath(AppendPathComponent(
      path.path, prefsFolderName.empty() ? kDefaultPrefsFolderName : prefsFolderName));
  for (const BaseTransfer* transfer : transfers_.GetAll()) {
    const SyncFilesController* controller = transfer->filesController.get();
    if (controller == nullptr || controller->kind == kFolderModeVirtual ||
        (transfer->storageBridge && transfer->storageBridge->IsCloud())) {
      continue;
    }
    if (controller->GetRootPath() == prefsPath) {
      return ConflictWith(SE_SM_DUPLICATE_FOLDER, *transfer);
    }
  }
  return ErrorInfo();
}

std::unique_ptr<BaseTransfer> SyncManager::CreateFolderObject(uint32_t kind, ErrorInfo& error) {
  switch (kind) {
    case kFolderKindSync:
      return SyncFolder::Create(runContext_, error);
    case kFolderKindScriptedCommands:
      return MarlundCpuSyncFolder::Create(runContext_, error);
  }
  ASSERT_FAILED();
  error = ErrorInfo(SE_SM_INVALID_FOLDER_TYPE);
  return nullptr;
}

BaseTransfer* SyncManager::AddFolder(FolderParams& params, ErrorInfo& error,
                                     const BencodedDict* settings) {
  const int32_t bridgeType = FSBridge::GetBridgeType(*runContext_->settings, params.path);
  error = ValidateFolderParams(params, FSBridge::CreateDefault(bridgeType), false);
  if (error.IsError()) return nullptr;
  error = CheckFolderConflicts(nullptr, params);
  if (error.IsError()) return nullptr;
  std::unique_ptr<BaseTransfer> folder = CreateFolderObject(params.kind, error);
  if (!folder) return nullptr;

  folder->folderKind = params.kind;
  folder->SetName(params.name);
  folder->SetPath(params.eventMeta);
  folder->userDefinedPath = params.userDefinedPath;
  if (const BaseTransfer* source = params.sourceFolder) {
    params.localCopy = true;
    // The copy gets a key of its own: a new peer id must not change the
    // source's key, even when the caller handed that very key in.
    const bool sharesSourceKey = params.key == source->folderKey && !params.keepKeyPeerId;
    if ((!params.key || sharesSourceKey) && source->folderKey) {
      params.key = FolderKey::CreateWithSecret(*source->folderKey, source->folderKey->GetSecret());
    }
    if (params.key && !params.keepKeyPeerId) params.key->SetPeerID(PeerID::NewRandom());
  }
  if (params.localCopy) folder->EnableLocalSync();
  if (settings != nullptr) folder->ReplaceSettings(*settings);

  error = params.key ? AddFolderWithKey(folder.get(), params, settings)
                     : AddFolderWithSecret(folder.get(), params, settings);
  if (error.IsError()) return nullptr;
  return folder.release();
}

ErrorInfo SyncManager::AddFolderWithSecret(BaseTransfer* folder, FolderParams& params,
                                           const BencodedDict* settings) {
  const Secrets::String secret = params.secret.Trimmed();
  if (secret.empty()) params.secretGenerated = true;
  const TransferSettings& level = folder->settings ? *folder->settings : *runContext_->settings;
  const int32_t algorithm = level.GetInt(TransferSettings::kTransferJobHashingAlgo);
  std::shared_ptr<FolderKey> key =
      FolderKey::FromSecretString(secret.empty() ? SyncSecret::GenerateNew() : secret, algorithm);
  if (!key) return ErrorInfo(SE_SM_INVALID_SECRET);
  if (params.mode == kFolderModeReadWrite && !key->GetSecret()->IsReadWrite()) {
    params.mode = kFolderModeReadOnly;
  }
  params.key = std::move(key);
  return AddFolderWithKey(folder, params, settings);
}

ErrorInfo SyncManager::AddFolderWithKey(BaseTransfer* folder, FolderParams& params,
                                        const BencodedDict* settings) {
  ScopedCoreLock lock;
  ErrorInfo result = CheckFolderConflicts(nullptr, params);
  if (result.IsError()) return result;
  if (settings != nullptr) folder->UpdateSettingsFromDict(*settings);
  folder->InitFromParams(params, ListenerList::Core(), diskIO_);
  result = folder->folderState->GetLastErrorInfo();
  if (result.IsError()) return result;
  RegisterSyncFolder(folder);
  MarkConfigDirty();
  return ErrorInfo();
}

BaseTransfer* SyncManager::CreateTransferJob(int32_t type, std::shared_ptr<FolderKey> key,
                                             const std::string& path, ErrorInfo& error,
                                             const BencodedDict* settings) {
  TransferJob::Params params;
  params.runContext = runContext_;
  params.type = type;
  params.key = std::move(key);
  params.diskIO = diskIO_;
  params.path = path;
  params.scriptLauncher = scriptLauncher_;
  params.settings = settings;
  std::unique_ptr<TransferJob> job = TransferJob::Create(params, error);
  if (!job) return nullptr;
  error = job->folderState->GetLastErrorInfo();
  if (error.IsError()) return nullptr;
  RegisterTransferJob(job.get());
  return job.release();
}

void SyncManager::PruneExpiredTransferJobs() {
  std::vector<TransferJob*> expired;
  for (BaseTransfer* transfer : transfers_.GetTransferJobs()) {
    auto* job = dynamic_cast<TransferJob*>(transfer);
    if (job != nullptr && job->jobState == BaseTransfer::kJobStateExpired) expired.push_back(job);
  }
  const int32_t keep = runContext_->settings->GetInt(TransferSettings::kKeepExpiredTransferNum);
  if (keep <= 0 || expired.size() <= static_cast<size_t>(keep)) return;
  std::sort(expired.begin(), expired.end(), [](const TransferJob* a, const TransferJob* b) {
    return a->GetExpiration() < b->GetExpiration();
  });
  expired.resize(expired.size() - static_cast<size_t>(keep));
  for (TransferJob* job : expired) RemoveTransfer(job, false);
}

std::vector<std::string> SyncManager::RemoveFolderWithLocalCopies(BaseTransfer* folder,
                                                                  bool deleteFiles) {
  ScopedCoreLock lock;
  std::vector<std::string> removed;
  if (folder == nullptr) {
    ASSERT_FAILED();
    return removed;
  }
  std::vector<BaseTransfer*> candidates = {folder};
  if (!folder->localSync && !folder->shareId.empty()) {
    for (BaseTransfer* copy : transfers_.GetSyncFolders()) {
      if (copy != folder && copy->localSync && copy->shareId == folder->shareId) {
        candidates.push_back(copy);
      }
    }
  }
  for (BaseTransfer* candidate : candidates) {
    std::string path = candidate->folderPath;
    if (RemoveSyncFolder(candidate, deleteFiles)) removed.push_back(std::move(path));
  }
  return removed;
}

void SyncManager::AttachCoreListeners(BaseTransfer* folder) {
  ListenerList& core = ListenerList::Core();
  core.Notify([&core, folder](SyncCoreListener* listener) {
    for (const ListenerList::Entry& entry : core.GetEntries()) {
      if (entry.Get() == listener) folder->AddListener(entry);
    }
    if (!IsDefaultOperation(listener, &SyncCoreListener::OnTransferJobRegistered)) {
      listener->OnTransferJobRegistered(folder);
    }
  });
}
