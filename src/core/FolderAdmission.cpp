#include "core/FolderAdmission.h"

#include <utility>

#include "api/ListenerList.h"
#include "core/CoreLock.h"
#include "core/FolderKey.h"
#include "core/FolderParams.h"
#include "core/PathAccess.h"
#include "core/PeerID.h"
#include "core/RunContext.h"
#include "core/Settings.h"
#include "core/TransferRegistry.h"
#include "core/TransferSettings.h"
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
  FormatString(message, "%s Conflicting job: %s", SyncErrorToMessage(code).c_str(),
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
  if (params.mode == kFolderModeVirtual) return ErrorInfo();
  const bool sameSecret = IsSameSecret(params, folder);
  const bool wide = params.mode != kFolderModeNoStorage;
  const bool samePath = params.path == folder.folderPath;
  // Two folders of one cluster may share a path while their secrets differ.
  const bool sharesPath =
      wide && samePath && (!params.IsClustered() || !folder.IsClustered() || sameSecret);
  const SyncFilesController* controller = folder.filesController.get();
  if (controller == nullptr) {
    // Not set up yet, or its secret no longer reads: the folder still keeps
    // its path, whose files are not another folder's to take. The rest is
    // judged once it is set up.
    return sharesPath && !folder.folderPath.empty() ? ConflictWith(SE_SM_DUPLICATE_FOLDER, folder)
                                                    : ErrorInfo();
  }
  if (controller->kind == kFolderModeVirtual) return ErrorInfo();
  bool checkNesting = false;
  if (wide && samePath) {
    if (sharesPath) return ConflictWith(SE_SM_DUPLICATE_FOLDER, folder);
    checkNesting = true;
  } else {
    if (sameSecret) return ConflictWith(SE_SM_DUPLICATE_FOLDER, folder);
    checkNesting = wide;
  }
  if (!checkNesting || controller->kind == kFolderModeMobileBackup ||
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

ErrorInfo RefusedLocation(SYNC_ERROR code, const char* reason) {
  std::string message;
  FormatString(message, "%s: %s", SyncErrorToMessage(code).c_str(), reason);
  return ErrorInfo(code, std::move(message));
}

bool GrantsWriteAccess(const Secrets::String& secret) {
  const std::shared_ptr<SyncSecret> folderSecret = CreateSyncSecret(secret);
  return folderSecret && folderSecret->IsReadWrite();
}

}  // namespace

ErrorInfo CheckFolderLocation(std::string_view path, bool pathRequired) {
  if (path.empty()) {
    return pathRequired ? RefusedLocation(SE_FS_NO_FOLDER, "the path is empty") : ErrorInfo();
  }
  if (path.find('\0') != std::string_view::npos) {
    return RefusedLocation(SE_FS_INVALID_PATH, "the path holds a NUL");
  }
  if (path.rfind("cloud:", 0) == 0) return ErrorInfo();
  // Resolved against the agent's working folder, a relative path would land
  // wherever the agent happened to be started.
  if (path[0] != '/') return RefusedLocation(SE_FS_INVALID_PATH, "the path is not absolute");
  const std::string& storage = Settings::GetStoragePath();
  if (storage.empty()) return ErrorInfo();
  const std::string given(path);
  const std::string normal = NormalizePath(given);
  const std::string storageNormal = NormalizePath(storage);
  for (const PathCheck check : {PathCheck::kText, PathCheck::kAccess}) {
    const bool text = check == PathCheck::kText;
    const char* candidate = text ? normal.c_str() : given.c_str();
    const char* own = text ? storageNormal.c_str() : storage.c_str();
    if (PathCompare(own, candidate, check)) {
      return RefusedLocation(SE_FS_RESTRICTED_AREA,
                             PathCompare(candidate, own, check)
                                 ? "it is the agent's storage folder"
                                 : "it lies inside the agent's storage folder");
    }
    if (PathCompare(candidate, own, check)) {
      return RefusedLocation(SE_FS_RESTRICTED_AREA, "it holds the agent's storage folder");
    }
  }
  return ErrorInfo();
}

FolderAdmission::FolderAdmission(TransferRegistry& transfers,
                                 const std::shared_ptr<RunContext>& runContext,
                                 const std::shared_ptr<DiskIO>& diskIO,
                                 const std::shared_ptr<ScriptLauncher>& scriptLauncher,
                                 std::function<void()> markDirty)
    : transfers_(transfers),
      runContext_(runContext),
      diskIO_(diskIO),
      scriptLauncher_(scriptLauncher),
      markDirty_(std::move(markDirty)) {}

ErrorInfo FolderAdmission::CheckFolderConflicts(const BaseTransfer* ignore,
                                                FolderParams& params) const {
  AssertCoreLockHeld();
  params.ResolvePath();
  const bool stores = params.mode != kFolderModeVirtual && params.mode != kFolderModeNoStorage;
  for (const std::string* path : {&params.givenPath, &params.path}) {
    ErrorInfo refused = CheckFolderLocation(*path, stores);
    if (refused.IsError()) return refused;
  }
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

ErrorInfo FolderAdmission::CheckPrefsFolderConflict(const ManagedClient::JobEntry& job,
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
    if (controller->GetFolderRootPath() == prefsPath) {
      return ConflictWith(SE_SM_DUPLICATE_FOLDER, *transfer);
    }
  }
  return ErrorInfo();
}

std::unique_ptr<BaseTransfer> FolderAdmission::CreateFolderObject(uint32_t kind, ErrorInfo& error) {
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

BaseTransfer* FolderAdmission::AddFolder(FolderParams& params, ErrorInfo& error,
                                         const BencodedDict* settings) {
  const int32_t bridgeType = FSBridge::GetBridgeType(*runContext_->settings, params.path);
  // A cloud path of no known provider has no storage to reach.
  if (bridgeType == FSBridge::kUnknownCloud) {
    error = ErrorInfo(SE_FS_MALFORMED_CLOUD_PATH);
    return nullptr;
  }
  error = ValidateFolderParams(params, FSBridge::CreateDefault(bridgeType).Get(), false);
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
  if (settings != nullptr) folder->ApplySettingsDict(*settings, nullptr);

  error = params.key ? AddFolderWithKey(folder.get(), params, settings)
                     : AddFolderWithSecret(folder.get(), params, settings);
  if (error.IsError()) return nullptr;
  return folder.release();
}

ErrorInfo FolderAdmission::AddFolderWithSecret(BaseTransfer* folder, FolderParams& params,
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

ErrorInfo FolderAdmission::AddFolderWithKey(BaseTransfer* folder, FolderParams& params,
                                            const BencodedDict* settings) {
  ScopedCoreLock lock;
  ErrorInfo result = CheckFolderConflicts(nullptr, params);
  if (result.IsError()) return result;
  // The folder speaks for this agent: its peers know it by the agent's own
  // id (a local copy has a random one of its own, set above).
  if (params.key && !params.keepKeyPeerId && params.sourceFolder == nullptr) {
    params.key->SetPeerID(PeerID::GetCurrent());
  }
  if (settings != nullptr) folder->ApplySettingsDict(*settings, nullptr);
  folder->InitFromParams(params, ListenerList<SyncCoreListener*>::Core(), diskIO_);
  result = folder->folderState->GetLastErrorInfo();
  if (result.IsError()) return result;
  transfers_.AddSyncFolder(folder);
  markDirty_();
  return ErrorInfo();
}

BaseTransfer* FolderAdmission::CreateTransferJob(int32_t type, std::shared_ptr<FolderKey> key,
                                                 const std::string& path, ErrorInfo& error,
                                                 const BencodedDict* settings, bool preMove) {
  // A slave writes what it receives into its destination and cleans it of
  // whatever the job lacks: it takes the place a folder would, judged as
  // given (its canonical form no longer shows a relative or a cut path).
  if (type == TransferJob::kSlave) {
    error = CheckFolderLocation(path);
    if (error.IsError()) {
      LogMessage(LogCategory::kCore,
                 "TRANSFER: a slave job needs a destination folder it may use: %s",
                 error.message.c_str());
      return nullptr;
    }
  }
  TransferJob::CreateParams params;
  params.preMove = preMove;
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
  transfers_.AddTransferJob(job.get());
  return job.release();
}
