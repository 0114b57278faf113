// Pointing a sync folder at a new path: the files controller moves its root
// when the new place holds the same share (its preferences folder and mutex
// file prove it); otherwise, when the caller forces it, a new controller is
// made for the new path and replaces the old one once it has started.

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include "api/SyncCoreListener.h"
#include "cloud/util/CloudPath.h"
#include "core/CoreLock.h"
#include "core/FolderAdmission.h"
#include "core/FolderParams.h"
#include "core/PathAccess.h"
#include "core/SyncError.h"
#include "core/SyncManager.h"
#include "fs/FSBridge.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/ShareContext.h"
#include "fs/SyncFilesController.h"
#include "fs/SyncMutexFile.h"
#include "fs/util/OsFile.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "torrent/TorrentController.h"
#include "transfer/SyncFolder.h"
#include "util/BencEntity.h"
#include "util/FormatArgs.h"
#include "util/linux/LinkFreeWalk.h"

namespace {

constexpr const char* kRelocationCloudPrefix = "cloud:";
// The errors a path change clears: the drive, the root and its access.
constexpr int32_t kRelocationClearedScopes[] = {3, 10, 11};
constexpr int kRelocationPathChanged = 2;

bool RelocationIsCloudPath(const std::string& path) {
  return path.rfind(kRelocationCloudPrefix, 0) == 0;
}

bool RelocationIsWellFormedCloudPath(const std::string& path) {
  // A valid path names one of CloudPath::kProviders.
  const CloudPath parsed(path, false);
  return parsed.IsValid() && parsed.GetRoot().count != 0 &&
         !parsed.GetRoot().GetComponent(0).empty();
}

}  // namespace

ErrorInfo SyncFolder::SetFolderPath(const std::string& newPath, bool force) {
  AssertCoreLockHeld();
  const ByteVector& tag = GetLogTag();
  // Checked on the path as given: resolved, a relative one would already
  // have become a place below the agent's working folder.
  if (ErrorInfo refused = CheckFolderLocation(newPath); refused.IsError()) {
    LogDebug(LogCategory::kCore, "SF[%R]: Unable to set folder path to \"%s\" - %s", &tag,
             newPath.c_str(), refused.GetMessage().c_str());
    return refused;
  }
  if (RelocationIsCloudPath(newPath) && !RelocationIsWellFormedCloudPath(newPath)) {
    LogDebug(LogCategory::kCore,
             "SF[%R]: Unable to set folder path to \"%s\" - cloud path is malformed", &tag,
             newPath.c_str());
    return ErrorInfo(SE_FS_MALFORMED_CLOUD_PATH);
  }
  // No placeholder folders are served here: their branch never applies.
  const std::string remembered = prettyPath_;
  ErrorInfo result(RelocateFolder(newPath));
  if (result.sync_error != SE_NO_ERROR && force) result = ReplaceFolderPath(newPath);
  if (!result.IsError() && prettyPath_ != remembered) {
    for (const int32_t scope : kRelocationClearedScopes) folderState->ClearErrorsOfScope(scope);
    GetListeners().Fire(&SyncCoreListener::OnTransferPathChanged, static_cast<BaseTransfer*>(this),
                        kRelocationPathChanged);
  }
  return result;
}

SYNC_ERROR SyncFolder::RelocateFolder(const std::string& newPath) {
  const ByteVector& tag = GetLogTag();
  LogDebug(LogCategory::kCore, "SF[%R]: Will try relocate folder \"%s\" path to \"%s\"", &tag,
           path_.c_str(), newPath.c_str());
  const std::shared_ptr<SyncFilesController> controller = filesController;
  if (controller == nullptr) {
    LogDebug(LogCategory::kCore, "SF[%R]: Unable to set folder path to \"%s\" - no fc", &tag,
             newPath.c_str());
    return SE_SM_INVALID_FOLDER_TYPE;
  }
  const FSBridgeImplBase* shareBridge = controller->GetShare().bridge.get();
  if (RelocationIsCloudPath(newPath) || (shareBridge != nullptr && shareBridge->IsCloud()) ||
      storageBridge == nullptr) {
    LogDebug(LogCategory::kCore,
             "SF[%R]: Unable to set folder \"%s\" path to \"%s\", not supported for cloud paths",
             &tag, path_.c_str(), newPath.c_str());
    return SE_FS_NO_FOLDER;
  }
  const std::string canonical =
      storageBridge->GetCanonicalPath(storageBridge->ToNativePath(newPath), false);
  if (controller->dbLocateInPrefsFolder) {
    LogDebug(LogCategory::kCore,
             "SF[%R]: Unable to set folder path to \"%s\" - relocate not supported for folders "
             "with db located inside .sync",
             &tag, canonical.c_str());
    return SE_SM_INVALID_FOLDER_TYPE;
  }
  if (!controller->CanChangeRootFolder()) {
    LogDebug(LogCategory::kCore,
             "SF[%R]: Unable to set folder path to \"%s\" - relocate not supported by FC", &tag,
             canonical.c_str());
    return SE_SM_INVALID_FOLDER_TYPE;
  }
  SyncManager* manager = SyncManager::Instance();
  if (const SYNC_ERROR conflict = CheckRelocationConflicts(canonical); conflict != SE_NO_ERROR) {
    LogDebug(LogCategory::kCore, "SF[%R]: Unable to set folder \"%s\" path to \"%s\", error %Ld",
             &tag, path_.c_str(), canonical.c_str(), static_cast<int64_t>(conflict));
    return conflict;
  }
  if (!storageBridge->IsDirectory(canonical)) {
    LogDebug(LogCategory::kCore,
             "SF[%R]: Unable to set folder \"%s\" path to nonexistent path \"%s\"", &tag,
             path_.c_str(), canonical.c_str());
    return SE_FS_NO_FOLDER;
  }
  if (manager != nullptr && !manager->CheckPathAccess(canonical, kPathAccessUse)) {
    LogDebug(LogCategory::kCore, "SF[%R]: Unable to set folder path to \"%s\" - restricted area",
             &tag, canonical.c_str());
    return SE_FS_RESTRICTED_AREA;
  }
  // The preferences folder keeps its place relative to the root.
  const std::string& oldRoot = controller->GetFolderRootPath();
  const std::string& oldPrefs = controller->GetPrefsFolderPath();
  const std::string prefs = oldPrefs.rfind(oldRoot, 0) == 0
                                ? canonical + oldPrefs.substr(oldRoot.size())
                                : canonical + "/" + controller->prefsFolderName;
  if (!storageBridge->IsDirectory(prefs)) {
    LogDebug(LogCategory::kCore, "SF[%R]: Prefs folder \"%s\" does not exists, relocate failed",
             &tag, prefs.c_str());
    return SE_FS_NOT_MOUNTED_FOLDER;
  }
  {
    BencEntity saved(BENC_DICT);
    saved.AsDict().InsertInt("mutex_file_initialized", 1);
    char suffix[8];
    const size_t size = shareId.size();
    const unsigned last = size >= 2 ? (static_cast<unsigned>(shareId[size - 2]) << 8) |
                                          static_cast<unsigned>(shareId[size - 1])
                                    : 0;
    snprintf(suffix, sizeof suffix, ".%04X", last);
    const std::shared_ptr<FSBridgeImplBase>& shareBridgePtr = controller->GetShare().bridge;
    const FSBridge bridge(shareBridgePtr != nullptr ? shareBridgePtr
                                                    : FSBridge::CreateDefault(0).Get());
    const std::shared_ptr<SyncMutexFile> mutex = SyncMutexFile::Load(
        settings, canonical, prefs, bridge, shareId, saved.AsDict(), suffix, folderState, false);
    const SYNC_ERROR code = mutex != nullptr ? mutex->GetError() : SE_NO_ERROR;
    if (code != SE_NO_ERROR && code != SE_SYNC_ID_DELETED) {
      LogDebug(LogCategory::kCore, "SF[%R]: shareID does not match for the share \"%s\", error %Lu",
               &tag, canonical.c_str(), static_cast<uint64_t>(code));
      return code;
    }
  }
  if (TorrentController* torrents = controller->GetTorrentController()) {
    torrents->RemoveTorrentsOfShare(shareId, "folder path changed (relocate)");
  }
  if (!controller->ChangeRootFolder(canonical)) return SE_SM_INVALID_FOLDER_TYPE;
  prettyPath_ = newPath;
  // The controller moves its root in its own job: the folder names the new
  // path from now on, so that its record never points back at the old one.
  path_ = canonical;
  folderPath = canonical;
  return SE_NO_ERROR;
}

SYNC_ERROR SyncFolder::CheckRelocationConflicts(const std::string& canonical) const {
  SyncManager* manager = SyncManager::Instance();
  if (manager == nullptr) return SE_NO_ERROR;
  FolderParams params;
  params.path = canonical;
  params.normalised = true;
  params.key = folderKey;
  params.kind = folderKind;
  params.mode = fcType_;
  params.selective = selectiveSync_;
  return manager->CheckFolderConflicts(this, params).sync_error;
}

namespace {

// The folder made as the path was checked: a local canonical path through
// the walk that follows no link, so that a link swapped in since the check
// fails it instead of leading it elsewhere.
bool MakeAsChecked(const std::string& canonical) {
  if (canonical.empty() || canonical[0] != '/') return OsFile::CreateDirectories(canonical + "/");
  const int made = OpenLinkFreeDirectory(canonical, true, 0777);
  CloseLinkFreeDirectory(made);
  return made >= 0;
}

}  // namespace

ErrorInfo SyncFolder::ReplaceFolderPath(const std::string& newPath) {
  const ByteVector& tag = GetLogTag();
  LogDebug(LogCategory::kCore, "SF[%R]: Will try to set folder \"%s\" path  to \"%s\"", &tag,
           path_.c_str(), newPath.c_str());
  const TransferSettings& level = SettingsLevel();
  if (FSBridge::GetBridgeType(level, path_) != FSBridge::GetBridgeType(level, newPath) ||
      storageBridge == nullptr) {
    LogDebug(LogCategory::kCore,
             "SF[%R]: Unable to set folder path to \"%s\" - can't switch between different fs "
             "types",
             &tag, newPath.c_str());
    return ErrorInfo(SE_FS_LOCAL_TO_CLOUD_PATH_SWITCH);
  }
  const std::string canonical =
      storageBridge->GetCanonicalPath(storageBridge->ToNativePath(newPath), false);
  SyncManager* manager = SyncManager::Instance();
  if (manager != nullptr && !manager->CheckPathAccess(canonical, kPathAccessUse)) {
    LogDebug(LogCategory::kCore, "SF[%R]: Unable to set folder path to \"%s\" - restricted area",
             &tag, canonical.c_str());
    return ErrorInfo(SE_FS_RESTRICTED_AREA);
  }
  if (manager != nullptr) {
    const BaseTransfer* other = manager->FindSyncFolderByPath(canonical);
    if (other != nullptr && other != this) {
      ErrorInfo duplicate(SE_SM_DUPLICATE_FOLDER);
      FormatString(duplicate.message, "%s Conflicting job: %s",
                   SyncErrorToMessage(SE_SM_DUPLICATE_FOLDER).c_str(),
                   other->GetEventLogName().c_str());
      return duplicate;
    }
  }
  // A folder inside or around another one is refused as relocation refuses
  // it, before anything is made on disk.
  if (const SYNC_ERROR conflict = CheckRelocationConflicts(canonical); conflict != SE_NO_ERROR) {
    LogDebug(LogCategory::kCore, "SF[%R]: Unable to set folder \"%s\" path to \"%s\", error %Ld",
             &tag, path_.c_str(), canonical.c_str(), static_cast<int64_t>(conflict));
    return ErrorInfo(conflict);
  }
  const bool existed = storageBridge->IsDirectory(canonical);
  if (!existed && !MakeAsChecked(canonical)) {
    const int error = errno;
    LogDebug(LogCategory::kCore,
             "SF[%R]: Unable to set folder path to \"%s\" - build path failed (%d)", &tag,
             canonical.c_str(), error);
    return ErrorInfo(SE_FS_NO_PERMISSIONS);
  }
  if (filesController == nullptr) {
    // Only an empty old root goes.
    OsFile::RemoveDirectory(path_.c_str());
    path_ = canonical;
    folderPath = canonical;
    prettyPath_ = newPath;
    return ErrorInfo();
  }

  // The new controller is made and proven before the old one goes: a
  // failure leaves the folder on its old controller, database and path.
  const std::string oldPath = path_;
  const std::shared_ptr<ShareContext> oldShare = GetShareContext();
  path_ = canonical;
  CreateShareContext();
  std::shared_ptr<SyncFilesController> replacement = CreateFilesController(0);
  const SYNC_ERROR storageError =
      replacement != nullptr ? replacement->GetStorageError(false) : SE_FS_NO_PERMISSIONS;
  if (storageError != SE_NO_ERROR) {
    LogDebug(LogCategory::kCore,
             "SF[%R]: Unable to set folder path to \"%s\" - fc init failed (%Ld)", &tag,
             newPath.c_str(), static_cast<int64_t>(storageError));
    if (replacement != nullptr) replacement->RemovePrefsFolder();
    replacement.reset();
    path_ = oldPath;
    shareContext_ = oldShare;
    if (!existed) OsFile::DeleteTree(canonical.c_str());
    return ErrorInfo(storageError);
  }
  filesController->RemovePrefsFolder();
  UnloadFilesController();
  DisableDiscovery(true);
  InstallFilesController(std::move(replacement));
  if (TorrentController* torrents = filesController->GetTorrentController()) {
    torrents->RemoveTorrentsOfShare(shareId, "folder path changed");
  }
  mergeController_->Clear();
  OnLocalTreeChanged();
  filesController->SetListener(this);
  path_ = filesController->GetFolderRootPath().empty() ? canonical
                                                       : filesController->GetFolderRootPath();
  folderPath = path_;
  prettyPath_ = newPath;
  return ErrorInfo();
}
