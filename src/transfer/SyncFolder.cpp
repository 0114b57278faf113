#include "transfer/SyncFolder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/FolderKey.h"
#include "core/FolderParams.h"
#include "core/FolderState.h"
#include "core/FolderUIData.h"
#include "core/PathAccess.h"
#include "core/PeerID.h"
#include "core/RunContext.h"
#include "core/SyncError.h"
#include "core/SyncManager.h"
#include "core/SyncSecret.h"
#include "core/TransferError.h"
#include "core/TransferSettings.h"
#include "core/TransferSettingsValue.h"
#include "core/TransferSize.h"
#include "fs/FSBridge.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileInfo.h"
#include "fs/SyncFilesController.h"
#include "fs/SyncMutexFile.h"
#include "fs/SyncTrashFolder.h"
#include "fs/posix/FSBridgeImpl.h"
#include "fs/util/OsFile.h"
#include "logging/Log.h"
#include "net/KnownHosts.h"
#include "shared-locks/SharedLockNode.h"
#include "util/BencStreamWriter.h"
#include "util/BencodedDict.h"
#include "util/FormatArgs.h"
#include "util/linux/FolderRoots.h"

namespace {

// Scopes of the folder's errors.
constexpr int32_t kScopeDeletePending = 1;
constexpr int32_t kScopeRootCreation = 3;
constexpr int32_t kScopeFolder = 6;
// The preferences folder that holds a folder's mutex files.
constexpr const char* kPrefsFolderName = "/.sync";

}  // namespace

std::unique_ptr<SyncFolder> SyncFolder::Create(const std::shared_ptr<RunContext>& runContext,
                                               ErrorInfo&) {
  return std::make_unique<SyncFolder>(runContext);
}

SyncFolder::SyncFolder(const std::shared_ptr<RunContext>& runContext)
    : BaseTransfer(kSyncFolder, runContext) {}

SyncFolder::~SyncFolder() {
  Shutdown();
  GetListeners().Fire(&SyncCoreListener::OnSyncFolderDestroyed, this);
}

void SyncFolder::RaiseTransferError(int32_t scope, SYNC_ERROR code, const std::string& text) {
  // Under the core lock the error is on the folder state at once, where the
  // creator reads it; elsewhere it travels through the core thread.
  if (CoreLock::IsHeld()) {
    folderState->HandleTransferError(std::make_shared<TransferCriticalError>(scope, code, text));
  } else {
    ReportError(scope, code, false, text);
  }
}

bool SyncFolder::MakeStorageBridge(const std::string& kindPath) {
  const int32_t kind = FSBridge::GetBridgeType(SettingsLevel(), kindPath);
  storageBridge = FSBridge::Create(kind, path_, FSBridgeOptions()).Get();
  return storageBridge != nullptr;
}

// ---- Creation

void SyncFolder::InitFromParams(FolderParams& params,
                                ListenerList<SyncCoreListener*>& coreListeners,
                                const std::shared_ptr<DiskIO>& diskIO) {
  params.ResolvePath();
  if (!CreateFolder(params, coreListeners, diskIO) && !folderState->GetLastErrorInfo().IsError()) {
    RaiseTransferError(kScopeFolder, SE_SM_NOT_INITIALIZED, std::string());
  }
}

bool SyncFolder::CreateFolder(FolderParams& description, ListenerList<SyncCoreListener*>& listeners,
                              const std::shared_ptr<DiskIO>& diskIO) {
  SetFolderKey(description.key);
  path_ = description.path;
  if (!MakeStorageBridge(description.GetGivenPath())) {
    RaiseTransferError(kScopeFolder, SE_FS_NO_FOLDER, std::string());
    return false;
  }
  if (description.normalised) path_ = storageBridge->ToNativePath(path_);
  prettyPath_ = description.GetGivenPath().empty() ? path_ : description.GetGivenPath();
  fcType_ = description.mode;
  selectiveSync_ = description.selective;
  selective = description.selective;

  if (storageBridge->IsCloud()) {
    path_ = storageBridge->GetCanonicalPath(path_, false);
  } else {
    bool existed = false;
    if (!CreateRootFolder(path_, true, existed)) return false;
    if (existed && !CheckExistingRoot(description)) return false;
  }
  folderPath = path_;
  lastModified_ = CachedWallClockSeconds();
  // The folder joins the cluster its description names.
  const BencodedDict* cluster =
      description.IsClustered() ? &description.clusterInfo.AsDict() : nullptr;
  if (!Init(diskIO, &listeners, description.force ? 1 : 0, cluster, mcInfo)) return false;
  listeners.Fire(&SyncCoreListener::OnTransferJobRemoved, static_cast<BaseTransfer*>(this));
  return true;
}

bool SyncFolder::CheckExistingRoot(const FolderParams& description) {
  SyncManager* manager = Manager();
  if (!IsDeletePending() && manager != nullptr &&
      !manager->CheckPathAccess(path_, kPathAccessUse)) {
    RaiseTransferError(kScopeFolder, SE_FS_RESTRICTED_AREA, std::string());
    return false;
  }
  if (description.force || description.secretGenerated) return true;
  ErrorInfo check;
  const bool empty = storageBridge->IsDirectoryEmpty(path_, &check);
  if (check.sync_error != SE_NO_ERROR || check.system_error != 0 ||
      static_cast<uint32_t>(check.http_code - 200) > 99) {
    RaiseTransferError(kScopeFolder, SE_FS_NO_PERMISSIONS, std::string());
    return false;
  }
  if (empty) return true;
  RaiseTransferError(kScopeFolder,
                     IsReadWrite() ? SE_FS_FOLDER_NOT_EMPTY : SE_FS_RO_FOLDER_NOT_EMPTY,
                     std::string());
  return false;
}

void SyncFolder::ReportRootNotMade(const std::string& path, int systemError) {
  const ErrorInfo reason = ErrorInfo::FromSystemError(systemError);
  std::string text;
  FormatString(text, "Failed to create root folder \"%s\" - %O", path.c_str(),
               static_cast<const StringSerializable*>(&reason));
  LogMessage(LogCategory::kCore, "SF[%R]: %s", &GetLogTag(), text.c_str());
  RaiseTransferError(kScopeRootCreation, SE_FS_NO_FOLDER, text);
}

bool SyncFolder::CreateRootFolder(std::string& path, bool report, bool& existed) {
  existed = storageBridge->IsDirectory(path);
  if (!existed && !path.empty() && path[0] == '/' && Manager() != nullptr &&
      dynamic_cast<const FSBridgeImpl*>(storageBridge.get()) != nullptr) {
    // Made as judged: the canonical path the directory root's check passed,
    // through a walk that follows no link, and kept as that path and as the
    // directory the walk reached (held for the folder's life, never opened
    // again by name), so that a link swapped in before, during or after the
    // walk makes nothing outside and leads the root nowhere else.
    std::string checked;
    if (!Manager()->CheckPathAccess(path, kPathAccessUse, &checked) || checked.empty()) {
      RaiseTransferError(kScopeFolder, SE_FS_RESTRICTED_AREA, std::string());
      return false;
    }
    if (checked != path) {
      storageBridge = FSBridge::Create(storageBridge->GetType(), checked, FSBridgeOptions()).Get();
    }
    if (FolderRoots::TakeCheckedRoot(checked, true) != 0) {
      const int error = errno;
      if (report) ReportRootNotMade(path, error);
      return false;
    }
    path = checked;
    return true;
  }
  if (!existed) {
    ErrorInfo error;
    if (!storageBridge->CreateDirectory(path, &error) && report) {
      ReportRootNotMade(path, error.system_error != 0 ? error.system_error : errno);
      return false;
    }
  }
  path = storageBridge->GetCanonicalPath(path, false);
  return true;
}

// ---- Loading

bool SyncFolder::LoadFolder(const BencodedDict& record, bool allowJobIdSecret,
                            ListenerList<SyncCoreListener*>& listeners,
                            const std::shared_ptr<DiskIO>& diskIO) {
  BencEntity copy = record.AsEntity();
  copy.MakeOwned();
  const BencodedDict& dict = copy.AsDict();
  path_ = dict.GetString("path");
  virtualFolder_ = dict.GetString("virtual_folder");
  prettyPath_ = dict.GetString("pretty_path");
  if (prettyPath_.empty()) prettyPath_ = path_;
  if (path_.empty()) {
    RaiseTransferError(kScopeFolder, SE_FS_NO_FOLDER, std::string());
    return false;
  }
  folderPath = path_;
  lastModified_ = dict.GetInt64("last_modified", 0);
  selectiveSync_ = dict.GetIntAsBool("selective_sync", false);
  selective = selectiveSync_;
  deletePending_ = dict.GetIntAsBool("delete_pending", false);
  fcType_ = static_cast<uint8_t>(dict.GetInt("fc_type", 0));
  const BencEntity* policy = dict.Find("file_policy");
  if (policy != nullptr && policy->IsDict()) SetFilePolicy(*policy);

  if (!Load(dict, allowJobIdSecret, &listeners, diskIO)) return false;
  MakeStorageBridge(path_);
  if (lastModified_ == 0 || dateAdded_ == 0) TakeRootTimes();
  NotifyFolderLoaded(listeners);
  if (deletePending_ && !RetryPendingDeletion(dict)) return false;

  const BencEntity* uiData = dict.Find("folderExData");
  if (uiData != nullptr && uiData->IsDict()) {
    uiData_ = std::make_shared<FolderUIData>(uiData->AsDict(), this);
  }
  LogMessage(LogCategory::kCore,
             "SF[%R]: Loaded folder %s, selective_sync = %d, delete_pending = %d", &GetLogTag(),
             path_.c_str(), selectiveSync_ ? 1 : 0, deletePending_ ? 1 : 0);
  return true;
}

void SyncFolder::TakeRootTimes() {
  // The files controller's bridge when there is one; the folder's own when
  // it has none (pending deletion, or a key that cannot open the folder).
  std::shared_ptr<FSBridgeImplBase> bridge = storageBridge;
  if (filesController && filesController->GetShare().bridge) {
    bridge = filesController->GetShare().bridge;
  }
  if (!bridge) return;
  const SyncFileInfo info = bridge->CreateFileInfo(path_, 0);
  if (!info.Exists()) return;
  if (lastModified_ == 0) lastModified_ = info.GetMTime();
  if (dateAdded_ == 0) dateAdded_ = static_cast<uint64_t>(info.GetCreationTime());
}

bool SyncFolder::RetryPendingDeletion(const BencodedDict& record) {
  RaiseTransferError(kScopeDeletePending, SE_SM_SYNC_FOLDER_DELETE_PENDING, std::string());
  // The folder has no files controller: the mutex files its record names
  // are checked on the root and the key's share.
  const BencEntity* fc = record.Find("fc");
  static const BencEntity kNoConfig(BENC_DICT);
  const std::shared_ptr<SyncMutexFile> mutex = SyncMutexFile::Load(
      settings, path_, path_ + kPrefsFolderName, FSBridge(storageBridge), shareId,
      fc != nullptr && fc->IsDict() ? fc->AsDict() : kNoConfig.AsDict(),
      SyncMutexFile::FormatSuffix(PeerID::GetCurrent().ToByteVector()), folderState, false);
  if (!mutex || mutex->GetError() != SE_NO_ERROR) {
    LogMessage(LogCategory::kCore,
               "SF[%R]: Won't delete shared folder \"%s\", mutex file check failed", &GetLogTag(),
               path_.c_str());
    return false;
  }
  if (OsFile::DeleteTree(path_.c_str())) return false;
  RestoreFolderRoot();
  return true;
}

void SyncFolder::NotifyFolderLoaded(ListenerList<SyncCoreListener*>& listeners) {
  ScopedCoreLock lock;
  listeners.Fire(&SyncCoreListener::OnSyncFolderFileEvent, static_cast<BaseTransfer*>(this), path_);
}

// ---- Record

bool SyncFolder::SerializeFields(BencStreamWriter& writer) const {
  if (!BaseTransfer::SerializeFields(writer)) return false;
  writer.AddString("path").AddString(path_.c_str());
  writer.AddString("folder_type").AddInt(folderType_);
  if (!virtualFolder_.empty()) {
    writer.AddString("virtual_folder").AddString(virtualFolder_.c_str());
  }
  writer.AddString("pretty_path").AddString(prettyPath_.c_str());
  writer.AddString("last_modified").AddInt64(lastModified_);
  writer.AddString("selective_sync").AddInt(selectiveSync_ ? 1 : 0);
  writer.AddString("fc_type").AddInt(fcType_);
  if (uiData_) {
    writer.AddString("folderExData");
    uiData_->Save(writer);
  }
  writer.AddString("service_folder").AddInt(folderType_ == kTypeService ? 1 : 0);
  writer.AddString("delete_pending").AddInt(deletePending_ ? 1 : 0);
  if (filePolicy_.IsDict() && !filePolicy_.GetMapUnchecked().empty()) {
    writer.AddString("file_policy").AddEntity(filePolicy_);
  }
  return writer.GetError() == 0;
}

// ---- Files controller

bool SyncFolder::InitDiscovery() {
  // The folder's own mark, not IsDeletePending: a service folder answers
  // true there to stay out of the user's lists, and still meets its peers.
  if (deletePending_) return false;
  return BaseTransfer::InitDiscovery();
}

std::shared_ptr<SyncFilesController> SyncFolder::MakeFilesController(
    SyncFilesController::InitParams& params) {
  // The folder's own mark, as for discovery.
  if (!folderKey || deletePending_) return nullptr;
  std::shared_ptr<ShareContext> share = GetShareContext();
  std::shared_ptr<SyncFilesController> controller =
      SyncFilesController::Create(settings, std::move(share), fcType_);
  if (!controller) return nullptr;
  controller->runContext = GetRunContext();
  // The controller's jobs report to the transfer's monitor, which the
  // console's activity feed and the stuck-job check read.
  controller->jobActivityMonitor = GetJobActivityMonitor();
  params.folderPath = path_;
  params.folderKey = folderKey;
  params.selectiveSync = selectiveSync_;
  params.cluster = SyncFilesController::ClusterObject::ForGateway(GetGatewayClusterId());
  return controller;
}

std::shared_ptr<SyncFilesController> SyncFolder::CreateFilesController(uint32_t fcFlags) {
  SyncFilesController::InitParams params;
  std::shared_ptr<SyncFilesController> controller = MakeFilesController(params);
  if (!controller) return nullptr;
  newFolderInitPending_ = true;
  controller->SetupNewFolder(params, fcFlags, this, diskIO_, folderState, nullptr);
  // A new folder's first scan is its initial indexing.
  controller->initialScanPending = true;
  return controller;
}

std::shared_ptr<SyncFilesController> SyncFolder::LoadFilesController(const BencodedDict& record) {
  SyncFilesController::InitParams params;
  std::shared_ptr<SyncFilesController> controller = MakeFilesController(params);
  if (!controller) return nullptr;
  const BencEntity* fc = record.Find("fc");
  static const BencEntity kNoConfig(BENC_DICT);
  controller->LoadConfig(params, fc != nullptr && fc->IsDict() ? fc->AsDict() : kNoConfig.AsDict(),
                         this, diskIO_, folderState, nullptr, !IsDeletePending());
  return controller;
}

void SyncFolder::OnFilesControllerInitialized(SyncFilesController* controller) {
  BaseTransfer::OnFilesControllerInitialized(controller);
  if (!IsDeletePending() && controller != nullptr && controller->QueryStrategyFlag()) {
    GetListeners().Fire(&SyncCoreListener::OnFilesControllerReady, static_cast<BaseTransfer*>(this),
                        controller);
  }
  if (!newFolderInitPending_) return;
  newFolderInitPending_ = false;
  // From now on the folder's record names its database: it is saved at once,
  // so that no row is ever committed to a database sync.dat does not name
  // (a restart would set the folder up anew beside it).
  SyncManager* manager = Manager();
  if (manager == nullptr) return;
  if (manager->IsStarted() && manager->FindTransferPosition(transferId, nullptr) == this) {
    manager->SaveState();
  } else {
    manager->MarkConfigDirty();
  }
}

// ---- Settings and key

void SyncFolder::OnSettingsLoaded() {
  BaseTransfer::OnSettingsLoaded();
  if (!settings) return;
  BencEntity no;
  no.SetBool(false);
  FixOwnSetting(TransferSettings::kTransferJobSkipLockedFiles, no);
  FixOwnSetting(TransferSettings::kTransferJobRemovePrefsFolder, no);
}

void SyncFolder::SetFolderKey(std::shared_ptr<FolderKey> key) {
  if (!folderKey && key) readWriteAtKeyInstall_ = key->GetSecret()->IsReadWrite();
  BaseTransfer::SetFolderKey(std::move(key));
}

void SyncFolder::OnTransferSettingsChanged(uint64_t index,
                                           const TransferSettings::BaseVal* newValue,
                                           const TransferSettings::BaseVal* oldValue) {
  if (index == TransferSettings::kUseSynctrashFolder) {
    useTrash = SettingsLevel().GetBool(TransferSettings::kUseSynctrashFolder);
  }
  BaseTransfer::OnTransferSettingsChanged(index, newValue, oldValue);
}

void SyncFolder::ApplyPriorityPeers() {
  useTrash = SettingsLevel().GetBool(TransferSettings::kUseSynctrashFolder);
  if (filesController && filesController->trashFolder) {
    filesController->trashFolder->SetUseTrash(useTrash);
  }
}

void SyncFolder::UpdateFolderKey(const std::shared_ptr<FolderKey>& key) {
  const bool readWrite = key && key->GetSecret()->IsReadWrite();
  if (readWrite != readWriteAtKeyInstall_ && filesController &&
      filesController->QueryStrategyFlag()) {
    // A change of write access of a placeholder folder waits for a restart.
    restartPendingSettings_["folder_key"].reset();
  } else {
    if (!filesController) {
      LogMessage(LogCategory::kCore,
                 "SF[%R]: Trying to check that fuse is in use, but fc isn't initialized",
                 &GetLogTag());
    }
    restartPendingSettings_.erase("folder_key");
  }
  BaseTransfer::UpdateFolderKey(key);
}

bool SyncFolder::IsReadWrite() const {
  return folderKey && folderKey->GetSecret() && folderKey->GetSecret()->IsReadWrite();
}

void SyncFolder::SetKnownHosts(const std::vector<std::string>& hosts) {
  knownHosts_->Clear();
  for (const std::string& entry : hosts) knownHosts_->AddEntry(entry);
  knownHosts_->SetUsed(!hosts.empty());
}

// ---- Removal

bool SyncFolder::Remove(bool deleteFiles) {
  const std::shared_ptr<SyncFilesController> controller = filesController;
  BaseTransfer::Remove(deleteFiles);
  if (!controller || !deleteFiles) return true;
  if (OsFile::DeleteTree(path_.c_str())) return true;
  LogMessage(LogCategory::kCore, "SF[%R]: could not remove all of \"%s\": %s", &GetLogTag(),
             path_.c_str(), strerror(errno));
  RestoreFolderRoot();
  deletePending_ = true;
  RaiseTransferError(kScopeDeletePending, SE_SM_SYNC_FOLDER_DELETE_PENDING, std::string());
  Shutdown();
  return false;
}

void SyncFolder::RestoreFolderRoot() {
  const std::string root = filesController ? filesController->GetFolderRootPath() : path_;
  OsFile::CreateDirectories(root + "/");
  // The folder keeps its identity marker.
  std::make_shared<SyncMutexFile>(settings, root, root + kPrefsFolderName, FSBridge(storageBridge),
                                  shareId, transferId, true, folderState,
                                  SyncMutexFile::FormatSuffix(PeerID::GetCurrent().ToByteVector()),
                                  std::nullopt, true, false);
}

// ---- Queries

std::string SyncFolder::GetName() const {
  return name.empty() ? GetFolderDisplayName() : name;
}

std::string SyncFolder::GetEventLogName() const {
  const std::string logName = BaseTransfer::GetEventLogName();
  return logName.empty() ? GetFolderDisplayName() : logName;
}

std::string SyncFolder::GetFolderDisplayName() const {
  const size_t slash = path_.rfind('/');
  return slash == std::string::npos ? path_ : path_.substr(slash + 1);
}

std::string SyncFolder::GetVirtualFolder() const {
  if (!filesController) {
    LogMessage(LogCategory::kCore,
               "SF[%R]: Trying to get a virtual folder, but fc isn't initialized", &GetLogTag());
  }
  // Placeholder views do not exist on this platform.
  return std::string();
}

bool SyncFolder::IsFuseInUse() const {
  if (!filesController) {
    LogMessage(LogCategory::kCore,
               "SF[%R]: Trying to check that fuse is in use, but fc isn't initialized",
               &GetLogTag());
    return false;
  }
  return filesController->QueryStrategyFlag();
}

std::string SyncFolder::GetArchiveFolderPath() const {
  if (!filesController) return std::string();
  return filesController->GetFolderRootPath() + "/Archive";
}

const std::shared_ptr<FolderUIData>& SyncFolder::GetFolderUIData() {
  if (!uiData_) uiData_ = std::make_shared<FolderUIData>(this);
  return uiData_;
}

void SyncFolder::SetFilePolicy(const BencEntity& policy) {
  filePolicy_ = policy;
  filePolicy_.MakeOwned();
}

void SyncFolder::SetSelectiveSyncMode(int32_t mode) {
  if (!filesController) return;
  filesController->selectiveSync = mode != 0;
  GetListeners().Fire(&SyncCoreListener::OnSelectiveSyncChanged, static_cast<BaseTransfer*>(this));
}

void SyncFolder::CheckFutureModificationTime(const SyncFileEntry& entry) {
  // How far ahead of the clock a modification time may be: not at all.
  constexpr int64_t kFutureTolerance = 0;
  if (entry.GetMTime() - kFutureTolerance > CachedWallClockSeconds()) {
    GetListeners().Fire(&SyncCoreListener::OnFileFutureModificationTime, entry,
                        static_cast<BaseTransfer*>(this));
  }
}

int64_t SyncFolder::GetFileCount() const {
  return transferSize_ ? transferSize_->TreeSize().GetFiles() : 0;
}

bool SyncFolder::KeepsLocalOnlyFiles() const {
  // A read-write folder indexes and sends what is made in it.
  const bool readOnly = folderKey != nullptr && folderKey->GetSecret() != nullptr &&
                        !folderKey->GetSecret()->HasSigningKey();
  return readOnly && filesController != nullptr && filesController->HoldsLocalOnlyFiles();
}

std::string SyncFolder::GetStatus() const {
  std::string base = BaseTransfer::GetStatus();
  if (!base.empty()) return base;
  if (peersOnline == 0) return "no peers";
  // What the peers hold would replace the kept files, so the folder is not
  // in sync, however long it waits.
  if (folderState->KeepsLocalChanges() || KeepsLocalOnlyFiles()) return "local changes kept";
  const bool synced =
      bytesLeftDown == 0 && transferSize_ &&
      transferSize_->SelectedSizeOnPeer().GetSize() == transferSize_->PayloadSizeOnDisk().GetSize();
  // A peer still receiving from this folder is a sync under way too.
  if (synced && upRate == 0) return "synced";
  // Nothing moves and what is left cannot be written: waiting is no sync
  // under way, and the warnings name the files and why.
  if (downRate == 0 && folderState->HoldsUnwritableFiles()) return "cannot write files";
  return "syncing";
}

// ---- The files controller's notices

void SyncFolder::TakeEntryTime(const SyncFileEntry* entry) {
  if (entry != nullptr) lastModified_ = std::max(lastModified_, entry->GetTime());
}

void SyncFolder::TakeLocalEntryTime(const SyncFileEntry* entry) {
  if (entry == nullptr) return;
  TakeEntryTime(entry);
  CheckFutureModificationTime(*entry);
}

void SyncFolder::OnLocalFileAdded(SyncFileEntry* entry) {
  BaseTransfer::OnLocalFileAdded(entry);
  TakeLocalEntryTime(entry);
}

void SyncFolder::OnFileEntryChanged(SyncFileEntry* entry, uint32_t oldState, uint32_t newState) {
  BaseTransfer::OnFileEntryChanged(entry, oldState, newState);
  if (entry != nullptr) {
    GetListeners().Fire(&SyncCoreListener::OnFileEntryChanged, *entry,
                        static_cast<BaseTransfer*>(this));
  }
}

void SyncFolder::OnLocalFileUpdated(SyncFileEntry* entry) {
  BaseTransfer::OnLocalFileUpdated(entry);
  TakeLocalEntryTime(entry);
}

void SyncFolder::OnFileDeletedNotSynced(SyncFileEntry* entry) {
  BaseTransfer::OnFileDeletedNotSynced(entry);
  TakeLocalEntryTime(entry);
}

void SyncFolder::OnLocalFileDeleted(SyncFileEntry* entry) {
  BaseTransfer::OnLocalFileDeleted(entry);
  TakeLocalEntryTime(entry);
}

void SyncFolder::OnFileRenamed(SyncFileEntry* entry, const std::string& oldPath) {
  BaseTransfer::OnFileRenamed(entry, oldPath);
  TakeLocalEntryTime(entry);
}

void SyncFolder::OnFileMoved(SyncFileEntry* entry) {
  BaseTransfer::OnFileMoved(entry);
  TakeLocalEntryTime(entry);
}

void SyncFolder::OnRemoteFileAdded(SyncFileEntry* entry) {
  BaseTransfer::OnRemoteFileAdded(entry);
  TakeEntryTime(entry);
}

void SyncFolder::OnEntryReplaced(const SyncFileEntry* oldEntry, SyncFileEntry* newEntry) {
  BaseTransfer::OnEntryReplaced(oldEntry, newEntry);
  TakeEntryTime(newEntry);
  if (newEntry == nullptr || !filesController) return;
  // The listeners hear both forms; the owner, as the files controller's
  // share names it, is the peer that made the change.
  const PeerID* owner = newEntry->GetOwnerPeerID(filesController->GetShare());
  GetListeners().Fire(&SyncCoreListener::OnRemoteFileChanged,
                      oldEntry != nullptr ? *oldEntry : *newEntry, *newEntry,
                      static_cast<BaseTransfer*>(this), owner != nullptr ? *owner : PeerID());
}

void SyncFolder::OnRemoteFileDeleted(SyncFileEntry* entry) {
  BaseTransfer::OnRemoteFileDeleted(entry);
  TakeEntryTime(entry);
}

void SyncFolder::OnSyncFolderStateChanged() {
  BaseTransfer::OnSyncFolderStateChanged();
  GetListeners().Fire(&SyncCoreListener::OnSyncFolderStateChanged,
                      static_cast<BaseTransfer*>(this));
}

void SyncFolder::OnSyncFolderFlagChanged(uint32_t flag, bool value) {
  BaseTransfer::OnSyncFolderFlagChanged(flag, value);
  GetListeners().Fire(&SyncCoreListener::OnSyncFolderFlagChanged, static_cast<uint64_t>(flag),
                      static_cast<BaseTransfer*>(this), value);
}

void SyncFolder::OnInvalidatedFileCountChanged() {
  BaseTransfer::OnInvalidatedFileCountChanged();
  if (statsTask_) statsTask_->Schedule("OnInvalidatedFileCountChanged");
  const int count = filesController ? static_cast<int>(filesController->invalidatedFileCount) : 0;
  GetListeners().Fire(&SyncCoreListener::OnInvalidatedFileCountChanged,
                      static_cast<BaseTransfer*>(this), count);
}

void SyncFolder::OnSyncFolderStarted() {
  BaseTransfer::OnSyncFolderStarted();
  GetListeners().Fire(&SyncCoreListener::OnSyncFolderStarted, static_cast<BaseTransfer*>(this));
}

void SyncFolder::OnSyncFolderStopped() {
  BaseTransfer::OnSyncFolderStopped();
  GetListeners().Fire(&SyncCoreListener::OnSyncFolderStopped, static_cast<BaseTransfer*>(this));
}

void SyncFolder::OnSharedLockRevoked(SyncFileEntry* entry, const PathVector& path,
                                     uint64_t accessShare, bool byTimeout) {
  const SharedLockPathNode node(path);
  GetListeners().Fire(&SyncCoreListener::OnSharedLockRevoked, static_cast<const void*>(entry),
                      static_cast<BaseTransfer*>(this), node, accessShare, byTimeout);
}

void SyncFolder::OnSharedLockOpened(SyncFileEntry* entry, const PathVector& path,
                                    const SLOpenRecord& record,
                                    const std::shared_ptr<SLResolvedUser>& user) {
  const SharedLockPathNode node(path);
  GetListeners().Fire(&SyncCoreListener::OnSharedLockOpened, static_cast<const void*>(entry),
                      static_cast<BaseTransfer*>(this), node, record, user);
}

void SyncFolder::OnSharedLockClosed(SyncFileEntry* entry, const PathVector& path) {
  const SharedLockPathNode node(path);
  GetListeners().Fire(&SyncCoreListener::OnSharedLockClosed, static_cast<const void*>(entry),
                      static_cast<BaseTransfer*>(this), node);
}
