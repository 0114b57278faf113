/*
 * Walks the folder's tree and moves each file that the reference peers hold, and that is unchanged
 * on disk, into a run folder of an archive, or deletes it. Prepare comes first, then CoPerform,
 * then Complete. The walk copies one folder's entries at a time under the core lock, matches them
 * with the disk listing and queues one disk operation per file, each holding a reference to this
 * object. Outcomes return to the core thread: successes in batches through pendingNotifications_,
 * which a mutex guards because operations may run in parallel, and failures as errors on the
 * entries.
 */
#include "fs/jobs/CleanupMasterTransferJobImpl.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "cloud/util/CloudPath.h"
#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/ErrorHandler.h"
#include "core/FolderKey.h"
#include "core/ReferencePeerAvailabilityResolver.h"
#include "core/RunContext.h"
#include "core/SyncError.h"
#include "core/SyncManager.h"
#include "core/SyncMessageThread.h"
#include "core/TransferError.h"
#include "core/TransferSettings.h"
#include "fs/ArchiveCleanupController.h"
#include "fs/DiskIO.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/FSMeta.h"
#include "fs/FileEntryFSError.h"
#include "fs/FilesControllerListener.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/SyncTrashFolder.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/util/PathVector.h"
#include "fs/util/SafeDirectory.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "util/BencEntity.h"
#include "util/FormatArgs.h"
#include "util/Interceptor.h"

namespace {

// The file-system error kind of a file or folder the clean-up could not
// handle.
constexpr uint32_t kCleanupErrorKind = FileEntryFSError::kMoveFileToArchive;

// The last two bytes of id as a big-endian number; 0 for fewer than minimum
// bytes.
uint32_t LastTwoBytes(const ByteVector& id, size_t minimum) {
  // The second test keeps the indexing in range whatever minimum the caller passes. An id ending
  // in the bytes 0x12 0xAB gives 0x12AB, which is 4779.
  if (id.size() < minimum || id.size() < 2) return 0;
  return (static_cast<uint32_t>(id[id.size() - 2]) << 8) | id[id.size() - 1];
}

// Null when there is no run context or its disk service has gone. Prepare then counts zero
// threads, and CoArchiveFile queues nothing and leaves the file where it is.
std::shared_ptr<DiskIO> GetDiskIO(const SyncFilesController& controller) {
  return controller.runContext != nullptr ? controller.runContext->diskIO.lock() : nullptr;
}

// The event tap's report of a file about to be archived or deleted; waits
// for the harness's answer.
void ReportToTap(const std::string& path) {
  if (!Interceptor::IsOpen()) return;
  BencEntity quoted;
  // The path goes through ToJson because a bare quote or backslash in it would break the message.
  quoted.SetString(path.data(), path.size());
  const std::string message = "{\"id\": 7, \"path\": " + quoted.ToJson() + "}";
  Interceptor::Exchange(message.data(), message.size());
}

}  // namespace

// The controller must already be owned by a shared_ptr, since shared_from_this is called on it;
// the reference taken keeps it alive as long as this object.
CleanupMasterTransferJobImpl::CleanupMasterTransferJobImpl(SyncFilesController& controller,
                                                           ReferencePeers peers,
                                                           CompletionFunction onComplete,
                                                           uint64_t jobRunId)
    : controller_(controller.shared_from_this()),
      referencePeers_(std::move(peers)),
      onComplete_(std::move(onComplete)),
      jobRunId_(jobRunId),
      separator_(controller.GetSeparator()) {
  controller_->liveMasterCleanups.fetch_add(1);
}

CleanupMasterTransferJobImpl::~CleanupMasterTransferJobImpl() {
  // Sends the notifications that did not fill a batch. No operation can still be adding to them,
  // because each one holds a reference to this object until it is done. The list is swapped out so
  // that posting happens outside the mutex.
  std::vector<std::pair<FileEntryWeakPtr, std::string>> rest;
  {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    rest.swap(pendingNotifications_);
  }
  if (!rest.empty()) PostPending(std::move(rest));
  // Pairs with the increment in the constructor, and comes after the last reports have been handed
  // over.
  controller_->liveMasterCleanups.fetch_sub(1);
}

void CleanupMasterTransferJobImpl::Prepare() {
  const std::shared_ptr<DiskIO> diskIO = GetDiskIO(*controller_);
  driveThreads_ = diskIO != nullptr ? diskIO->FindDrive(controller_->driveId) : 0;
  // Ten operations for each disk thread: 4 threads give 40. With no drive or no disk service the
  // product is 0, and the lower bound of 1 still lets the walk proceed.
  maxInFlight_ = std::max<uint64_t>(1, 10 * driveThreads_);
  // Read once, so a setting changed during the run cannot make some files go to the archive and
  // others be deleted.
  useArchive_ = controller_->GetSettings().GetBool(TransferSettings::kDeleteSyncedFilesUseArchive);
}

// An id ending in 0x0A 0x3F with run 12 gives "Archive.0A3F-run.12"; an id shorter than 3 bytes
// gives "0000" in that place. The run id keeps the runs of one folder apart.
std::string CleanupMasterTransferJobImpl::MakeRunFolderName(const ByteVector& shareId,
                                                            uint64_t jobRunId) {
  std::string name;
  FormatString(name, "Archive.%04X-run.%Lu", LastTwoBytes(shareId, 3),
               static_cast<unsigned long long>(jobRunId));
  return name;
}

// Appends to out and does not clear it, so callers pass an empty string. Base "a/b" and name "c"
// give "a/b/c"; an empty base gives just "c", with no leading separator.
void CleanupMasterTransferJobImpl::JoinPath(std::string& out, char separator,
                                            const std::string& base, const std::string& name) {
  if (!base.empty()) {
    out += base;
    out += separator;
  }
  out += name;
}

// Records the failure twice: setupError_ is kept for Complete to hand to the completion function,
// and the folder's error handler, if it still exists, is told at once. A root folder that cannot
// be listed is reported this way too.
void CleanupMasterTransferJobImpl::FailSetup(const std::string& message) {
  setupError_ = ErrorInfo(SE_CLEANUP_FAILED, message);
  if (const std::shared_ptr<ErrorHandler> state = controller_->folderState.lock()) {
    state->HandleTransferError(std::make_shared<TransferErrorCleanupFailed>(message));
  }
}

// Settles archivePath_ as base, preferences folder name and run folder name, for example
// "/srv/out" and "prefs" give "/srv/out/prefs/Archive.0A3F-run.12". The base is the configured
// path or, without one, the transfer's own folder. On false the walk must not start, as files
// would have no destination.
bool CleanupMasterTransferJobImpl::SetUpArchive() {
  const ShareContext& share = controller_->GetShare();
  const FSBridgeImplBase& bridge = *share.bridge;
  const TransferSettings& settings = controller_->GetSettings();
  std::string text;
  archivePath_ = settings.GetString(TransferSettings::kDeleteSyncedFilesTo);
  if (!archivePath_.empty()) {
    if (bridge.IsCloud() && !CloudPath(archivePath_, true).IsValid()) {
      LogMessage(LogCategory::kFiles, "CLEANUP_JOB[%R]: invalid cloud path \"%s\"", &share.logTag,
                 archivePath_.c_str());
      FormatString(text, "Invalid cloud path \"%s\"", archivePath_.c_str());
      FailSetup(text);
      return false;
    }
    archivePath_ = bridge.GetCanonicalPath(archivePath_, false);
    if (archivePath_.empty()) {
      // archivePath_ has been overwritten with the empty result by now, so the log takes the text
      // from the setting again.
      const std::string setting = settings.GetString(TransferSettings::kDeleteSyncedFilesTo);
      LogMessage(LogCategory::kFiles, "CLEANUP_JOB[%R]: can't normalize archive path \"%s\"",
                 &share.logTag, setting.c_str());
      FailSetup("can't normalize archive path");
      return false;
    }
  }
  if (archivePath_.empty()) {
    archivePath_ = controller_->GetNativeTransferPath();
    const PathVector path = PathVector::FromString(archivePath_, separator_);
    // A root path has no parent to fall back on, so it is taken as the base without a stat.
    if (!path.IsRoot()) {
      const SyncFileInfo info = bridge.CreateFileInfo(archivePath_, 1);
      if (info.GetError().IsError()) {
        const ErrorInfo& error = info.GetError();
        LogMessage(LogCategory::kFiles, "CLEANUP_JOB[%R]: failed to stat transfer path \"%s\": %O",
                   &share.logTag, archivePath_.c_str(), &error);
        FormatString(text, "Failed to fetch file stat of \"%s\": %O", archivePath_.c_str(), &error);
        FailSetup(text);
        return false;
      }
      // A single-file transfer: the run folder goes beside the file.
      if (!info.IsDirectory()) archivePath_ = path.GetParentPath();
    }
  }
  const std::string& prefsPath = controller_->GetPrefsFolderPath();
  const size_t cut = prefsPath.rfind(separator_);
  // The last component of the preferences path: "/a/b/prefs" gives "prefs". An empty path, or one
  // without a separator, falls back to the configured folder name.
  const std::string prefsName = prefsPath.empty() || cut == std::string::npos
                                    ? controller_->prefsFolderName
                                    : prefsPath.substr(cut + 1);
  const std::shared_ptr<FolderKey>& key = share.key;
  std::string withPrefs;
  JoinPath(withPrefs, separator_, archivePath_, prefsName);
  // JoinPath appends, so the base must be cleared from archivePath_ before the full path is built
  // in it; withPrefs already holds the copy needed.
  archivePath_.clear();
  JoinPath(archivePath_, separator_, withPrefs,
           MakeRunFolderName(key != nullptr ? key->GetShareId() : controller_->shareId, jobRunId_));
  LogMessage(LogCategory::kFiles, "CLEANUP_JOB[%R]: calculated archive path is \"%s\"",
             &share.logTag, archivePath_.c_str());
  if (bridge.SupportsFolders()) {
    ErrorInfo error;
    error.http_code = 200;
    // A failed creation counts only if no directory is there afterwards, so a run folder that
    // already exists is accepted.
    if ((!bridge.CreateParentDirectories(archivePath_, &error) ||
         !bridge.CreateDirectory(archivePath_, &error)) &&
        !bridge.IsDirectory(archivePath_)) {
      LogMessage(LogCategory::kFiles,
                 "CLEANUP_JOB[%R]: failed to create archive directory \"%s\": %O", &share.logTag,
                 archivePath_.c_str(), &error);
      FormatString(text, "Failed to create archive directory \"%s\": %O", archivePath_.c_str(),
                   &error);
      FailSetup(text);
      return false;
    }
  }
  // Set only once the run folder is usable, so that Complete does not register an archive whose
  // setup failed.
  registered_ = true;
  const int32_t bridgeType = bridge.GetType();
  const int64_t expiry =
      CachedWallClockSeconds() + settings.GetInt(TransferSettings::kDeleteSyncedFilesTtl);
  // The archive is registered before any file is moved into it, so it is known to the archive
  // controller even if the walk is aborted and Complete returns early. The closure captures values
  // and not this object, and may therefore outlive it.
  PostFunctionToMessageThread([bridgeType, path = archivePath_, expiry, threads = driveThreads_] {
    SyncManager* manager = SyncManager::Instance();
    ArchiveCleanupController* archives =
        manager != nullptr ? manager->GetArchiveCleanupController() : nullptr;
    if (archives != nullptr) archives->AddPath(bridgeType, path, expiry, threads, false);
  });
  return true;
}

QM_COROUTINE CleanupMasterTransferJobImpl::Task CleanupMasterTransferJobImpl::CoPerform(
    CoUtil::Scheduler& scheduler) {
  // A failed setup ends the run before any file is touched; Complete still runs and passes
  // setupError_ on.
  if (useArchive_ && !SetUpArchive()) co_return;
  Folder root;
  bool found = false;
  {
    // The lock covers only the snapshot. It has to be released before the first co_await, or the
    // core would stay locked while the walk is suspended.
    const ScopedCoreLock lock;
    SyncFileEntry* entry = controller_->GetRootEntry();
    found = entry != nullptr && TakeSnapshot(entry, root);
  }
  if (!found) co_return;
  root.isRoot = true;
  // Arguments of an awaited call are named, never temporaries: a temporary
  // in a co_await expression does not survive the compiler's handling.
  const std::shared_ptr<const SafeDirectory> none;
  co_await CoCleanupFolder(scheduler, std::move(root), none);
}

// For callers without the core lock. The weak pointer is resolved under the same lock as the
// copying, so the entry cannot go in between; false means it has left the tree since its parent
// was copied.
bool CleanupMasterTransferJobImpl::TakeSnapshot(const FileEntryWeakPtr& entry, Folder& folder) {
  const ScopedCoreLock lock;
  SyncFileEntry* current = entry.Get();
  return current != nullptr && TakeSnapshot(current, folder);
}

// The core lock must be held. Everything the walk needs later is copied here, so that disk work
// can go on while the tree changes; entries are kept as weak pointers only for the reports.
bool CleanupMasterTransferJobImpl::TakeSnapshot(SyncFileEntry* entry, Folder& folder) {
  const ShareContext& share = controller_->GetShare();
  folder.entry = FileEntryWeakPtr(entry);
  folder.fullPath = entry->GetFullPath();
  folder.relativePath = entry->IsTreeRoot() ? std::string() : entry->GetRelativePath();
  folder.children.clear();
  // A folder without a children array is still a success: it is walked with no children, and can
  // be removed if it is empty on disk.
  if (entry->GetChildrenArray() == nullptr) return true;
  const FileEntryArray& children = entry->GetChildren();
  for (uint32_t i = 0; i < children.Size(); ++i) {
    SyncFileEntry* child = children.At(i);
    if (child == nullptr) continue;
    Child taken;
    taken.entry = FileEntryWeakPtr(child);
    taken.fullPath = child->GetFullPath();
    const size_t cut = taken.fullPath.rfind(separator_);
    taken.diskName = cut == std::string::npos ? taken.fullPath : taken.fullPath.substr(cut + 1);
    // True if the child lies directly in this folder on disk. In "/s/a", the child "/s/a/x" does;
    // one stored at "/other/x" has the disk name "x" too but is not in this folder, and must be
    // reached through its own parent.
    taken.inFolder = taken.fullPath == folder.fullPath + separator_ + taken.diskName;
    taken.relativePath = child->GetRelativePath();
    taken.folder = child->IsFolder();
    taken.nameOnDisk = child->HasNameOnDisk();
    if (!taken.folder) {
      // The state the tree expects, compared with the disk just before the file is moved or
      // deleted.
      taken.known = PVInfo::FromEntry(*child, share, false);
      taken.known.ResetAclId();
      for (const auto& [peer, resolver] : referencePeers_) {
        // A peer without a resolver counts as lacking the file, so in doubt the file stays. The
        // first such peer settles it and is kept for the log.
        if (resolver == nullptr || !resolver->HasFile(*child)) {
          taken.everywhere = false;
          taken.missingPeer = peer;
          break;
        }
      }
    }
    folder.children.push_back(std::move(taken));
  }
  return true;
}

// Has a lasting effect besides its answer: aborted_ stays set, which keeps folders from being
// removed afterwards and makes Complete return without reporting.
bool CleanupMasterTransferJobImpl::IsStopping() {
  if (!controller_->IsStopped()) return false;
  LogDebug(LogCategory::kFiles, "CLEANUP_JOB[%R]: cancel cleanup due to shutdown",
           &controller_->GetShare().logTag);
  aborted_ = true;
  return true;
}

// The folder is taken by value so that it lives in the coroutine's frame: the children passed on
// by reference must outlast the suspensions.
QM_COROUTINE CleanupMasterTransferJobImpl::Task CleanupMasterTransferJobImpl::CoCleanupFolder(
    CoUtil::Scheduler& scheduler, Folder folder, std::shared_ptr<const SafeDirectory> parent) {
  const ShareContext& share = controller_->GetShare();
  // Nothing is created in the archive for the root: its counterpart is the
  // run folder itself.
  const bool nothingToCreate = folder.isRoot || !useArchive_;
  ErrorInfo folderError;
  folderError.http_code = 200;

  // A folder inside its parent's is opened through the parent's; one with
  // an absolute name on disk (the virtual kind's) by that name.
  int code = 0;
  const std::string name = folder.fullPath.substr(folder.fullPath.rfind(separator_) + 1);
  const std::shared_ptr<const SafeDirectory> directory = std::make_shared<SafeDirectory>(
      parent != nullptr ? parent->OpenChild(name, code)
                        : SafeDirectory::Open(folder.fullPath, std::string(), separator_, code));
  std::vector<SafeDirectory::Item> items;
  // Either step's failure ends up in code. A directory that opened but could not be listed still
  // goes on to the children with a name on disk of their own.
  if (code == 0) code = directory->List(items);
  if (code != 0) {
    ErrorInfo error = ErrorInfo::FromSystemError(code);
    LogDebug(LogCategory::kFiles, "CLEANUP_JOB[%R]: cleanup for path \"%s\" failed, error = %O",
             &share.logTag, folder.fullPath.c_str(), &error);
    // For the root the failure concerns the whole run. A subfolder missing on disk is no error, as
    // there is nothing to clean in it; other failures are put on its entry.
    if (folder.isRoot) {
      std::string text;
      FormatString(text, "Failed to list root directory for cleanup: %O", &error);
      FailSetup(text);
    } else if (!error.IsFileNotFound()) {
      std::string text;
      FormatString(text, "Unable to list directory. %s", error.GetMessage().c_str());
      error.message = text;
      AddErrorStatusForEntry(folder.entry, error, std::string());
    }
  }

  // The listing: only items the tree knows by their own name.
  for (const SafeDirectory::Item& item : items) {
    if (IsStopping()) break;
    // Suspends now and then so that a long listing does not hold the disk thread.
    if (CountCheck()) co_await std::suspend_always{};
    const auto child =
        std::find_if(folder.children.begin(), folder.children.end(),
                     [&](const Child& c) { return !c.nameOnDisk && c.diskName == item.name; });
    // An item the tree does not know is left alone, which also keeps its folder from being removed
    // below.
    if (child == folder.children.end()) continue;
    // Called only when a known child turns up, so a folder with none gets no empty counterpart in
    // the archive.
    EnsureArchiveFolder(folder, nothingToCreate, folderError);
    co_await CoHandleChild(scheduler, *child, directory, folderError, true);
  }
  // Children with a name on disk of their own, which the listing cannot
  // find by their tree names.
  if (directory->IsOpen()) {
    for (const Child& child : folder.children) {
      if (!child.nameOnDisk) continue;
      if (IsStopping()) break;
      if (CountCheck()) co_await std::suspend_always{};
      EnsureArchiveFolder(folder, nothingToCreate, folderError);
      co_await CoHandleChild(scheduler, child, directory, folderError, false);
    }
  }
  // The queued operations must finish before the emptiness check below: a file still waiting to be
  // moved would be listed and keep its folder. This also runs after an abort.
  co_await CoWaitPending(0);

  // The root stays, and so does a folder opened by its absolute name, for which there is no parent
  // directory to remove it through.
  if (aborted_ || folder.isRoot || parent == nullptr || !directory->IsOpen()) co_return;
  std::vector<SafeDirectory::Item> left;
  // The disk is listed afresh, so a skipped, failed or newly created item keeps the folder.
  if (directory->List(left) != 0 || !left.empty()) co_return;
  if (const int error = parent->RemoveChild(name); error != 0) {
    const ErrorInfo failure = ErrorInfo::FromSystemError(error);
    LogDebug(LogCategory::kFiles, "CLEANUP_JOB[%R]: failed to remove directory \"%s\": %O",
             &share.logTag, folder.fullPath.c_str(), &failure);
  }
}

QM_COROUTINE CleanupMasterTransferJobImpl::Task CleanupMasterTransferJobImpl::CoHandleChild(
    CoUtil::Scheduler& scheduler, const Child& child,
    std::shared_ptr<const SafeDirectory> directory, ErrorInfo& folderError, bool fromListing) {
  if (child.folder) {
    Folder sub;
    // The subfolder is copied only when the walk reaches it, so it reflects the tree at that
    // moment; if its entry has gone, it is passed over.
    if (TakeSnapshot(child.entry, sub)) {
      std::shared_ptr<const SafeDirectory> parent;
      // Left null for a folder stored elsewhere, which makes CoCleanupFolder open it by its full
      // path.
      if (child.inFolder) parent = directory;
      co_await CoCleanupFolder(scheduler, std::move(sub), parent);
    }
    co_return;
  }
  if (fromListing && folderError.IsError()) {
    AddErrorStatusForEntry(child.entry, folderError, std::string());
    co_return;
  }
  // Keeping such a file is a normal outcome, so it is logged but sets no error on the entry.
  if (!child.everywhere) {
    LogDebug(LogCategory::kFiles, "CLEANUP_JOB[%R]: skip file \"%s\", not available on peer [%04X]",
             &controller_->GetShare().logTag, child.fullPath.c_str(),
             LastTwoBytes(child.missingPeer, 2));
    co_return;
  }
  std::shared_ptr<const SafeDirectory> holder = directory;
  if (!child.inFolder) {
    int code = 0;
    const std::string parentPath = child.fullPath.substr(0, child.fullPath.rfind(separator_));
    // A file stored elsewhere is handled through the directory it really lies in. For "/x" the
    // parent text is empty, and the separator alone stands for the root.
    holder = std::make_shared<SafeDirectory>(
        SafeDirectory::Open(parentPath.empty() ? std::string(1, separator_) : parentPath,
                            std::string(), separator_, code));
  }
  const SyncFileInfo info = controller_->GetShare().bridge->CreateFileInfo(child.fullPath, 0);
  co_await CoArchiveFile(holder, child, info);
}

void CleanupMasterTransferJobImpl::EnsureArchiveFolder(const Folder& folder, bool nothingToCreate,
                                                       ErrorInfo& folderError) {
  const FSBridgeImplBase& bridge = *controller_->GetShare().bridge;
  if (nothingToCreate || !bridge.SupportsFolders()) return;
  std::string path;
  JoinPath(path, separator_, archivePath_, folder.relativePath);
  ErrorInfo error;
  // A directory that already exists is as good as a new one, since this is called again for each
  // child. Success leaves folderError as it was.
  if ((bridge.CreateParentDirectories(path, &error) && bridge.CreateDirectory(path, &error)) ||
      bridge.IsDirectory(path)) {
    return;
  }
  LogDebug(LogCategory::kFiles, "CLEANUP_JOB[%R]: failed to create directory \"%s\" in archive: %O",
           &controller_->GetShare().logTag, path.c_str(), &error);
  folderError = error;
  std::string text;
  FormatString(text, "Unable to create archive directory. %s", error.GetMessage().c_str());
  folderError.message = text;
}

// Returns once at most limit operations are outstanding; 0 waits for all of them, whichever folder
// queued them. It polls and suspends instead of blocking, because a blocked thread might be one
// the operations need to run on.
QM_COROUTINE CleanupMasterTransferJobImpl::Task CleanupMasterTransferJobImpl::CoWaitPending(
    uint64_t limit) {
  while (inFlight_.size() > limit) {
    inFlight_.erase(std::remove_if(inFlight_.begin(), inFlight_.end(),
                                   [](const std::future<void>& operation) {
                                     return operation.wait_for(std::chrono::seconds(0)) ==
                                            std::future_status::ready;
                                   }),
                    inFlight_.end());
    if (inFlight_.size() > limit) co_await std::suspend_always{};
  }
}

// The arguments are taken by value because the operation runs after this coroutine has returned,
// when the walk may have left the folder.
QM_COROUTINE CleanupMasterTransferJobImpl::Task CleanupMasterTransferJobImpl::CoArchiveFile(
    std::shared_ptr<const SafeDirectory> directory, Child child, SyncFileInfo info) {
  // Holds the walk back while the queue is too long: with a limit of 40, the next file is queued
  // once 40 or fewer operations remain.
  co_await CoWaitPending(maxInFlight_);
  const std::shared_ptr<DiskIO> diskIO = GetDiskIO(*controller_);
  if (diskIO == nullptr) co_return;
  std::function<void(bool)> operation = [self = shared_from_this(), directory, child,
                                         info](bool cancelled) mutable {
    // Moved out of the closure so that the reference ends with the operation, even if the closure
    // itself is kept longer.
    std::shared_ptr<CleanupMasterTransferJobImpl> held = std::move(self);
    // A cancelled operation, or one that starts after the controller has stopped, leaves its file
    // untouched.
    if (!cancelled && !held->controller_->IsStopped()) {
      held->ArchiveOrDeleteFile(*directory, child, info);
    }
    held.reset();
  };
  inFlight_.push_back(diskIO->RunAsync<void>(controller_->driveId, std::move(operation)));
}

// Runs as a queued disk operation. The checks come before the tap and the change, and the move or
// removal goes by name through the open directory.
void CleanupMasterTransferJobImpl::ArchiveOrDeleteFile(const SafeDirectory& directory,
                                                       const Child& child,
                                                       const SyncFileInfo& info) {
  const ShareContext& share = controller_->GetShare();
  const ErrorInfo& statError = info.GetError();
  if (statError.IsError()) {
    // The file has already gone, so there is neither an error nor a notification.
    if (statError.IsFileNotFound()) return;
    LogDebug(LogCategory::kFiles, "CLEANUP_JOB[%R]: skip file \"%s\", unable to stat: %O",
             &share.logTag, child.fullPath.c_str(), &statError);
    AddErrorStatusForEntry(child.entry, statError, "Unable to stat file");
    return;
  }
  SafeDirectory::Item item;
  if (const int error = directory.StatChild(child.diskName, item); error != 0) {
    if (error == ENOENT) return;
    const ErrorInfo failure = ErrorInfo::FromSystemError(error);
    AddErrorStatusForEntry(child.entry, failure, "Unable to stat file");
    return;
  }
  // When the folder follows links, a link skips the comparison below. Anything else must be a file
  // or link that matches the known state; a directory now found under the name, for instance,
  // counts as changed and is skipped.
  const bool followedLink =
      item.kind == SafeDirectory::Kind::kLink && controller_->ShouldFollowSymlinks();
  const bool plainItem =
      item.kind == SafeDirectory::Kind::kFile || item.kind == SafeDirectory::Kind::kLink;
  if (!followedLink) {
    const PVInfo onDisk = PVInfo::FromFileInfo(info, share);
    if (!plainItem || !child.known.IsSame(onDisk, share, true)) {
      const PVInfo::FormatArg current(onDisk, share);
      const PVInfo::FormatArg expected(child.known, share);
      LogDebug(LogCategory::kFiles,
               "CLEANUP_JOB[%R]: skip file \"%s\", updated on disk. current: %O, expected: %O",
               &share.logTag, child.fullPath.c_str(), &current, &expected);
      AddErrorStatusForEntry(child.entry, ErrorInfo(SE_FS_FILE_CHANGED), "File changed on disk");
      return;
    }
  }
  ReportToTap(child.fullPath);
  if (useArchive_) {
    std::string destination;
    JoinPath(destination, separator_, archivePath_, child.relativePath);
    int error = directory.RenameChild(child.diskName, destination);
    ErrorInfo failure = ErrorInfo::FromSystemError(error);
    // Another file system: the contents are copied, and the source goes.
    if (error == EXDEV && item.kind == SafeDirectory::Kind::kFile) {
      failure = MoveFileWithFallback(share, child.fullPath, destination, FSMeta(), true);
    }
    if (failure.IsError()) {
      LogDebug(LogCategory::kFiles, "CLEANUP_JOB[%R]: failed to move file \"%s\" to \"%s\": %O",
               &share.logTag, child.fullPath.c_str(), destination.c_str(), &failure);
      AddErrorStatusForEntry(child.entry, failure, "Unable to move file");
      return;
    }
    LogDebug(LogCategory::kFiles, "CLEANUP_JOB[%R]: archived file \"%s\": \"%s\"", &share.logTag,
             child.fullPath.c_str(), destination.c_str());
    NotifyArchivedOrDeletedEntry(child.entry, destination);
    return;
  }
  const int error = directory.RemoveChild(child.diskName);
  // A file that vanished between the check and the removal counts as deleted and is reported as
  // such.
  if (error != 0 && error != ENOENT) {
    const ErrorInfo failure = ErrorInfo::FromSystemError(error);
    LogDebug(LogCategory::kFiles, "CLEANUP_JOB[%R]: failed to delete file \"%s\": %O",
             &share.logTag, child.fullPath.c_str(), &failure);
    AddErrorStatusForEntry(child.entry, failure, "Unable to delete file");
    return;
  }
  LogDebug(LogCategory::kFiles, "CLEANUP_JOB[%R]: removed file \"%s\"", &share.logTag,
           child.fullPath.c_str());
  NotifyArchivedOrDeletedEntry(child.entry, std::string());
}

void CleanupMasterTransferJobImpl::NotifyArchivedOrDeletedEntry(const FileEntryWeakPtr& entry,
                                                                std::string archivedPath) {
  std::lock_guard<std::mutex> lock(pendingMutex_);
  pendingNotifications_.emplace_back(entry, std::move(archivedPath));
  // The batch goes out when it exceeds the limit, so with a limit of 100 the 101st entry would
  // send all 101. Smaller remainders wait for the destructor.
  if (pendingNotifications_.size() <= kNotificationBatch) return;
  std::vector<std::pair<FileEntryWeakPtr, std::string>> batch;
  batch.swap(pendingNotifications_);
  PostPending(std::move(batch));
}

void CleanupMasterTransferJobImpl::PostPending(
    std::vector<std::pair<FileEntryWeakPtr, std::string>> batch) {
  // Captures the controller and not this object, since the destructor posts through here as well
  // and the report may run after it.
  auto report = [controller = controller_, archived = useArchive_, batch = std::move(batch)] {
    for (const auto& [weak, archivedPath] : batch) {
      SyncFileEntry* entry = weak.Get();
      // Entries are resolved when the report runs; those that have left the tree by then are
      // skipped.
      if (entry == nullptr) continue;
      FilesControllerListener& listener = controller->GetListener();
      if (archived) {
        const auto [bytes, length] = entry->GetHash();
        listener.OnFileArchived(entry, ByteVector(bytes, length), entry->GetSize(),
                                CachedWallClockSeconds(), archivedPath);
      } else {
        listener.OnLocalFileDeleted(entry);
      }
    }
  };
  RunOnMessageThread(std::move(report));
}

void CleanupMasterTransferJobImpl::AddErrorStatusForEntry(const FileEntryWeakPtr& entry,
                                                          ErrorInfo error,
                                                          const std::string& message) {
  // Joins the step's description and the error's own text: "Unable to move file" and "Disk full"
  // give "Unable to move file. Disk full". If one is empty, the other stands alone.
  if (error.message.empty()) {
    error.message = message;
  } else if (!message.empty()) {
    error.message = message + ". " + error.message;
  }
  RunOnMessageThread([controller = controller_, entry, error] {
    SyncFileEntry* current = entry.Get();
    if (current == nullptr) return;
    controller->AddEntryFSError(
        current, SyncFileEntry::MakeFSError(kCleanupErrorKind, controller->GetShare(), error));
  });
}

void CleanupMasterTransferJobImpl::Complete() {
  // After a shutdown neither the second registration nor the completion function runs.
  if (aborted_) return;
  if (useArchive_ && registered_) {
    SyncManager* manager = SyncManager::Instance();
    ArchiveCleanupController* archives =
        manager != nullptr ? manager->GetArchiveCleanupController() : nullptr;
    if (archives != nullptr) {
      // Registers the path again with an expiry counted from the end of the run, so that a long
      // walk does not use up the archive's lifetime.
      archives->AddPath(controller_->GetShare().bridge->GetType(), archivePath_,
                        CachedWallClockSeconds() + controller_->GetSettings().GetInt(
                                                       TransferSettings::kDeleteSyncedFilesTtl),
                        driveThreads_, true);
    }
  }
  // Also called after a failed setup, with the error that FailSetup recorded. Errors of single
  // files are not included; those are on their entries.
  if (onComplete_) onComplete_(setupError_);
}
