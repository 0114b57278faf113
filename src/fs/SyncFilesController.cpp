/*
 * Sets up and tears down one folder's controller and answers the questions other parts ask about
 * its paths, errors and settings. The constructor builds empty trees over a share and enters the
 * controller in a process-wide list guarded by the CoreLock; SetRootPath later binds the share to
 * a folder, and the drive and root information follow from it. The destructor undoes this in a
 * fixed order, because waiting jobs, tasks and the last save still use the trees, the database and
 * the share. Settings are read through one accessor that falls back to the agent-wide values, and
 * calls to the transfer go through a listener pointer that a stub fills when no transfer is
 * attached.
 */
#include "fs/SyncFilesController.h"

#include <algorithm>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/ErrorHandler.h"
#include "core/FolderKey.h"
#include "core/SyncSecret.h"
#include "core/TransferError.h"
#include "core/TransferSettings.h"
#include "core/TransferSize.h"
#include "fs/DiskIO.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/FSProbes.h"
#include "fs/FileEntryIterators.h"
#include "fs/FilesControllerListener.h"
#include "fs/GatewayCache.h"
#include "fs/ShareContext.h"
#include "fs/SharedScanState.h"
#include "fs/SyncFileInfo.h"
#include "fs/SyncFilesControllerVirtual.h"
#include "fs/SyncMutexFile.h"
#include "fs/SyncTrashFolder.h"
#include "fs/jobs/ForceFullIndexingJob.h"
#include "fs/jobs/RecheckLockedFilesJob.h"
#include "fs/jobs/SaveFileEntriesJob.h"
#include "fs/jobs/ScanTreeForFSEventsJob.h"
#include "fs/jobs/ScheduledJob.h"
#include "fs/jobs/ScheduledTreeScanJob.h"
#include "fs/storage/ErrorStorage.h"
#include "fs/storage/SyncDb.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "fs/tree/SyncTreeMemAllocator.h"
#include "logging/Log.h"
#include "util/FormatArgs.h"
#include "util/linux/FolderRoots.h"

namespace {

// The folder state's scope of storage errors.
constexpr int32_t kStorageErrorScope = 10;

}  // namespace

std::shared_ptr<SyncFilesController> SyncFilesController::Create(
    const std::shared_ptr<TransferSettings>& settings, std::shared_ptr<ShareContext>&& share,
    uint8_t fcType) {
  // The share is moved only inside the branches that build a controller, so an unknown kind
  // returns null with the caller's pointer untouched.
  switch (fcType) {
    case 0:
    case 1:
      return std::make_shared<SyncFilesController>(settings, std::move(share));
    case 2:
    case 3:
      return std::make_shared<SyncFilesControllerVirtual>(settings, std::move(share));
    default:
      return nullptr;
  }
}

// The trees are made while the root path is still empty and the separator is '/', so their roots
// start with an empty name. Virtual calls made from here reach this class's own versions, not the
// virtual kind's. Registration comes last and under the lock, so whoever reads the list finds a
// controller that already has its share and trees.
SyncFilesController::SyncFilesController(std::shared_ptr<TransferSettings> settingsNode,
                                         std::shared_ptr<ShareContext> share)
    : settings(std::move(settingsNode)), listener_(&FilesControllerListenerStub::Get()) {
  dbLocateInPrefsFolder = Settings().GetBool(TransferSettings::kDbLocateInPrefsFolder);
  creationTime = CachedWallClockSeconds();
  if (share == nullptr) {
    share = std::make_shared<ShareContext>();
    share->errors = std::make_shared<ErrorStorage>(share->key);
  }
  InitEntryTrees(std::move(share), '/');
  liveCount_.fetch_add(1);
  ScopedCoreLock lock;
  Registry().push_back(this);
}

SyncFilesController::~SyncFilesController() {
  ScopedCoreLock lock;
  // Jobs destroyed from here on tell nobody: the transfer may be gone.
  stopped_ = true;
  // Null installs the stub, so the pointer stays valid for whatever the teardown below still
  // reports.
  SetListener(nullptr);
  // Scans that outlive the controller in jobs still being destroyed end
  // without it.
  for (const std::weak_ptr<SharedScanState>& scan : liveScans) {
    if (std::shared_ptr<SharedScanState> state = scan.lock()) state->finish = nullptr;
  }
  // Waiting jobs go first: their destructors still read the tree and the
  // job marks, which the members declared after the lists would have freed.
  TakeQueuedJobs(false).clear();
  // The settings node is shared and may outlive this object, while its listener list knows the
  // controller by plain pointer; staying registered would leave that pointer dangling.
  if (settings != nullptr) settings->RemoveListener(this);
  recheckLockedFiles.reset();
  DestroyTasks();
  if (share_->key != nullptr) LogDebug(LogCategory::kFiles, "FC[%R]: destroy", &share_->logTag);
  // Nothing was ever loaded into a tree without a database: nothing to save.
  if (database != nullptr) SaveFiles(true, false);
  trashFolder.reset();
  // The save above runs synchronously on this thread, so its rows are written before the database
  // closes.
  if (database != nullptr) database->Close();
  database.reset();
  liveCount_.fetch_sub(1);
  strategy.reset();
  // Only a drive created for this controller alone is removed. One obtained by path may be serving
  // other folders and is left in place. This has to happen before the disk service is released.
  if (ownDiskDrive && diskIO != nullptr) {
    diskIO->RemoveDrive(driveId);
    driveId = -1;
  }
  diskIO.reset();
  // The probes hold the share in turn.
  share_->ReleaseProbes();
  std::vector<SyncFilesController*>& controllers = Registry();
  // Erase-remove keeps the remaining controllers in their order, which GetControllers promises to
  // be creation order.
  controllers.erase(std::remove(controllers.begin(), controllers.end(), this), controllers.end());
}

// The vector is allocated once and deliberately not freed, so a controller destroyed during
// process exit still finds a list to leave.
std::vector<SyncFilesController*>& SyncFilesController::Registry() {
  static std::vector<SyncFilesController*>* controllers = new std::vector<SyncFilesController*>();
  return *controllers;
}

// This is a reference to the live list, not a copy: the lock must stay held for as long as the
// caller walks it, since constructors and destructors change it.
const std::vector<SyncFilesController*>& SyncFilesController::GetControllers() {
  AssertCoreLockHeld();
  return Registry();
}

// ---- Virtual operations whose work comes with later parts of the
// controller: nothing done, neutral answers.



SyncFileEntry* SyncFilesController::FindEntryByPath(const std::string& /*path*/) const {
  return nullptr;
}

std::string SyncFilesController::MakeRelativePath(const std::string& path) const {
  return std::string(RelativePathView(path));
}

void SyncFilesController::SetPathForDiskIO(const std::string& /*path*/) {
  // Only a controller of files added by absolute path has a disk path apart
  // from its root.
  ASSERT_FATAL();
}

void SyncFilesController::AddFile(const std::string& /*path*/, const std::string& /*treePath*/) {
  // Files are added by absolute path to the virtual kind only.
  ASSERT_FATAL();
}


// ---- Root, drive and trees

void SyncFilesController::UpdateRootInfo(const std::string& path) {
  // Cloud storage has no root information to read, so deviceId keeps its value and only the
  // settings are adjusted.
  if (share_->bridge != nullptr && share_->bridge->IsCloud()) {
    AdjustSettingsToStorage();
    return;
  }
  {
    const SyncFileInfo info = share_->bridge != nullptr ? share_->bridge->CreateFileInfo(path, 4)
                                                        : SyncFileInfo::CreateLocal(path);
    SetRootFileInfo(info);
  }
  AdjustSettingsToStorage();
}

void SyncFilesController::SetRootFileInfo(const SyncFileInfo& info) {
  if (share_->bridge == nullptr || !share_->bridge->IsCloud()) {
    deviceId = static_cast<uint64_t>(info.GetDeviceId());
    LogDebug(LogCategory::kFiles, "FC[%R]: path: \"%s\", device_id = %Lu", &share_->logTag,
             rootPath_.c_str(), deviceId);
  }
  AdjustSettingsToStorage();
}

void SyncFilesController::SelectDiskDrive() {
  const std::string& path = GetDiskPath();
  if (path.empty()) return;
  const TransferSettings& level = Settings();
  const auto threads = static_cast<uint64_t>(level.GetInt(TransferSettings::kDiskWorkerPoolSize));
  if (level.GetBool(TransferSettings::kDiskWorkerPerJob)) {
    // Without a disk service nothing can be created yet; driveId and ownDiskDrive stay as they
    // were, and the selection has to be made again once the service is there.
    if (diskIO == nullptr) return;
    driveId = diskIO->CreateDriveId(threads, true);
    ownDiskDrive = true;
    return;
  }
  ownDiskDrive = false;
  if (listener_->UsesAgentStorageDrive()) {
    driveId = -2;
  } else if (diskIO != nullptr) {
    const int32_t bridgeKind = share_->bridge != nullptr ? share_->bridge->GetType() : 0;
    driveId = diskIO->GetDriveId(bridgeKind, path, threads, true);
  }
}

void SyncFilesController::UpdatePathSeparator(const std::string& path) {
  const char bridgeSeparator = share_->bridge != nullptr ? share_->bridge->GetPathSeparator() : '/';
  separator_ = PathVector::FromString(path, bridgeSeparator).GetSeparator();
  if (tree_ != nullptr) tree_->SetSeparator(separator_);
  if (localFilesTree_ != nullptr) localFilesTree_->SetSeparator(separator_);
}

// Each tree gets an allocator of its own, with a page size of 0 meaning the default chunk size.
// Separator, root name and merge_full_availability are read at this moment, so a tree made before
// the root path is set carries the older values.
std::unique_ptr<SyncFileEntryTree> SyncFilesController::MakeEntryTree() const {
  const TransferSettings& level = Settings();
  const auto pageSize = static_cast<uint64_t>(level.GetInt(TransferSettings::kFsTreePageSize));
  auto tree = std::make_unique<SyncFileEntryTree>(
      share_, settings, separator_,
      std::make_shared<MemAllocator<1024u, 8u>>(
          pageSize != 0 ? pageSize : SyncFileEntryTree::kDefaultChunkSize));
  tree->GetRoot().SetName(GetTreeRootPath());
  tree->SetMergeFullAvailability(level.GetBool(TransferSettings::kMergeFullAvailability));
  return tree;
}

// Each assignment destroys the tree held before, so plain entry pointers into the old trees must
// not be kept across this call.
void SyncFilesController::ResetTrees() {
  tree_ = MakeEntryTree();
  // The main tree publishes its entries in owner-time order: the fast
  // merge sends a peer what lies beyond its owner times.
  tree_->EnableOwnerTimeList();
  localFilesTree_ = MakeEntryTree();
  mergeTree_ = MakeEntryTree();
}

// The share is set up first because the bridge consulted for the native form is read from it
// afterwards. Without a bridge the path is moved from, so the later steps use rootPath_. The share
// receives a new string object, and holders of the previous pointer keep the old text.
void SyncFilesController::SetRootPath(std::string path) {
  SetupShareContext(path);
  rootPath_ = share_->bridge != nullptr ? share_->bridge->ToNativePath(path) : std::move(path);
  share_->rootPath = std::make_shared<std::string>(rootPath_);
  UpdatePathSeparator(rootPath_);
}

// A repeated call replaces the tasks but does not register the listener twice, which matches the
// single removal in the destructor.
void SyncFilesController::RegisterTasks() {
  ScopedCoreLock lock;
  InitTasks();
  if (settings != nullptr && !settings->HasListener(this)) settings->AddListener(this);
}

// ---- Listener, mutex file and storage errors

void SyncFilesController::SetListener(FilesControllerListener* listener) {
  listener_ = listener != nullptr ? listener : &FilesControllerListenerStub::Get();
}

void SyncFilesController::InitMutexFile(uint64_t value) {
  // With the setting off mutexFile stays null, which the error queries treat as no error.
  if (!Settings().GetBool(TransferSettings::kTransferJobMutexLock)) return;
  mutexFile = CreateMutexFile(settings, rootPath_, mutexValue, value, folderState, true, true);
}

SYNC_ERROR SyncFilesController::GetMutexFileError() const {
  return mutexFile != nullptr ? mutexFile->GetError() : SE_NO_ERROR;
}

bool SyncFilesController::HasMutexFileError() const {
  return mutexFile != nullptr && GetMutexFileError() != SE_NO_ERROR;
}

// The id comes from the key's secret when there is one, else from shareId. An id ending in bytes
// 0x0A 0xF3 gives ".0AF3"; one shorter than two bytes gives ".0000".
std::string SyncFilesController::GetMutexFileSuffix() const {
  const std::shared_ptr<FolderKey>& key = share_->key;
  const ByteVector& id =
      key != nullptr && key->GetSecret() != nullptr ? key->GetSecret()->GetShareId() : shareId;
  unsigned value = 0;
  if (id.size() >= 2) value = (id[id.size() - 2] << 8) | id[id.size() - 1];
  std::string text;
  FormatString(text, ".%04X", value);
  return text;
}

SYNC_ERROR SyncFilesController::GetStorageError(bool skipDatabase) const {
  if (!CoreLock::IsHeld()) ASSERT_FATAL();
  if (!initialized) return SE_NO_ERROR;
  if (!skipDatabase && database != nullptr && database->HasError() != 0) {
    return SE_FS_DATABASE_ERROR;
  }
  if (mutexFile != nullptr) {
    const SYNC_ERROR code = GetMutexFileError();
    if (code != SE_NO_ERROR) return code;
  }
  // The folder state is held weakly; once its owner has gone there is nobody to hold an error, and
  // the answer is no error.
  if (const std::shared_ptr<ErrorHandler> state = folderState.lock()) {
    return state->GetErrorCodeOfScope(kStorageErrorScope);
  }
  return SE_NO_ERROR;
}

// The error is raised in the same scope GetStorageError reads, and cleared there as soon as the
// path names the held root again, so the folder recovers without a restart.
bool SyncFilesController::CheckRootIdentity() {
  const std::shared_ptr<ErrorHandler> state = folderState.lock();
  if (!FolderRoots::HasRootMoved(rootPath_)) {
    if (state != nullptr) state->ClearError(kStorageErrorScope, SE_FS_NOT_MOUNTED_FOLDER);
    return true;
  }
  LogAlways("FC[%R]: the folder \"%s\" is no longer the one the folder was set up with",
            &share_->logTag, rootPath_.c_str());
  if (state != nullptr) {
    state->HandleTransferError(std::make_shared<TransferError>(
        kStorageErrorScope, SE_FS_NOT_MOUNTED_FOLDER,
        "The folder's path names another folder than the one it was set up with"));
  }
  return false;
}

void SyncFilesController::StartFolderNotifyIfAllowed() {
  // A start that waits for the probes is tried again.
  if (HasMutexFileError() || stopped_ || (folderNotifyStarted_ && !notifyAwaitingProbes_)) return;
  // The flag is set before the call, so it already reads true inside StartFolderNotify. It records
  // that notification is wanted, not that registration succeeded.
  folderNotifyStarted_ = true;
  StartFolderNotify();
}

void SyncFilesController::Stop() {
  Shutdown();
}

void SyncFilesController::StopFolderNotifyIfStarted() {
  if (!folderNotifyStarted_) return;
  folderNotifyStarted_ = false;
  StopFolderNotify();
}

// ---- Queries of the controller

std::string_view SyncFilesController::RelativePathView(std::string_view path) const {
  if (rootPath_.empty()) return path;
  if (path.size() == rootPath_.size()) return std::string_view();
  // The separator test keeps siblings with a common prefix apart: for root "/data/a", the path
  // "/data/ab/x" has 'b' at index 7 and counts as outside. It also requires a root stored without
  // a trailing separator.
  if (path.size() < rootPath_.size() + 1 || path.compare(0, rootPath_.size(), rootPath_) != 0 ||
      path[rootPath_.size()] != separator_) {
    // Paths come from the folder's own jobs; one outside it must not stop the agent.
    ASSERT_FAILED();
    return path;
  }
  // With root "/data/a", "/data/a/b/c" yields "b/c". The view points into the caller's characters
  // and is valid only while they live.
  return path.substr(rootPath_.size() + 1);
}

// An empty relative path gives the root with a trailing separator, "/data/a/", which
// RelativePathView turns back into an empty path. With an empty root the result still starts with
// the separator.
std::string SyncFilesController::MakeAbsolutePath(std::string_view relative) const {
  std::string path;
  path.reserve(rootPath_.size() + 1 + relative.size());
  path.append(rootPath_);
  path.push_back(separator_);
  path.append(relative);
  return path;
}

uint32_t SyncFilesController::GetPosixAclMode() const {
  if (share_->bridge == nullptr || !share_->bridge->SupportsAcl()) return 0;
  return share_->GetPosixAclMode();
}

bool SyncFilesController::ShouldFollowSymlinks() const {
  if (!Settings().GetBool(TransferSettings::kFollowSymlinks)) return false;
  return share_->bridge != nullptr && share_->bridge->SupportsFollowSymlinks();
}

uint32_t SyncFilesController::MakeDirectoryEnumOptions(uint32_t options) const {
  return initialPeriodic ? options | 0x2 | 0x4 : options;
}

int64_t SyncFilesController::GetMtimeResolution() const {
  const int32_t setting = Settings().GetInt(TransferSettings::kFsMtimeResolution);
  // Only -1 hands the question to the probes; a setting of 0 is a real answer and is returned as
  // it is.
  if (setting != -1) return setting;
  return share_->probes != nullptr ? share_->probes->Get(FSProbesController::kMtimeResolution) : 0;
}

// The main tree is dereferenced unchecked, so it must exist. A folder without a key counts as
// signed at time 0.
int64_t SyncFilesController::GetTreeTimestamp() const {
  const int64_t signTime = share_->key != nullptr ? share_->key->GetSignTime() : 0;
  return std::max(tree_->GetMaxTime(), signTime);
}

// A call with two zeros still stamps the activity time and marks scanning as started; only the
// listener is spared the empty report.
void SyncFilesController::RecordDiskTraffic(uint64_t bytes, uint32_t written) {
  lastLocalActivityTime = CachedMonotonicSeconds();
  scanEverStarted = true;
  bytesRead_.fetch_add(bytes);
  if (bytes != 0 || written != 0) listener_->AddDiskTraffic(bytes, written);
}

// Walks the whole main tree, so the cost grows with the number of entries. Two created files of 10
// and 20 bytes missing from disk, beside a present one of 5, give {2, 30}.
std::pair<uint64_t, uint64_t> SyncFilesController::CountCreatedFilesNotOnDisk() const {
  uint64_t count = 0;
  uint64_t size = 0;
  for (SyncFileEntry::PostOrderIterator walk(&tree_->GetRoot()); walk.Current() != nullptr;
       walk.Next()) {
    const SyncFileEntry* entry = walk.Current();
    if (entry->GetType() != SyncFileEntry::kTypeFile ||
        entry->GetState() != SyncFileEntry::kStateCreated || entry->ExistsOnDisk(false)) {
      continue;
    }
    ++count;
    size += entry->GetSize();
  }
  return {count, size};
}

// ---- Idle, scans

bool SyncFilesController::IsPeriodicScanAllowed() const {
  if (share_->clusterRole == kClusterRoleWithoutScans) return false;
  const TransferSettings& level = Settings();
  if (level.GetInt(TransferSettings::kFolderRescanInterval) == 0 || !periodicEnabled) return false;
  return level.GetBool(TransferSettings::kTransferJobRescanEnabled);
}

// Reads go through here and need no null check. Code that registers on the folder's own node uses
// the settings pointer directly and has to test it first.
const TransferSettings& SyncFilesController::Settings() const {
  return settings ? *settings : TransferSettings::Global();
}

ErrorInfo SyncFilesController::GetStoredError(const FileEntryFSError& record) const {
  // A negative id has to be turned away before the cast below, which would make 4294967295 of -1
  // and look up an unrelated number.
  if (share_ == nullptr || share_->errors == nullptr || record.id < 0) return ErrorInfo();
  const ErrorInfo* stored = share_->errors->GetError(static_cast<uint32_t>(record.id));
  // The error is returned by value, so the caller's copy does not depend on the storage keeping
  // its record.
  return stored != nullptr ? *stored : ErrorInfo();
}
