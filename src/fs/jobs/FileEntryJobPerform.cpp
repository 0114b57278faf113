#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/CoreLock.h"
#include "core/ErrorInfo.h"
#include "core/OwnerTimesHeld.h"
#include "core/RunContext.h"
#include "core/SyncError.h"
#include "core/SyncMessageThread.h"
#include "core/TransferSettings.h"
#include "fs/DiskIO.h"
#include "fs/DiskStampIndex.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/FileEntryIterators.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileInfo.h"
#include "fs/SyncFilesController.h"
#include "fs/SyncTrashFolderKey.h"
#include "fs/jobs/FileEntryJob.h"
#include "fs/strategy/FilesControllerStrategy.h"
#include "fs/util/Handle.h"
#include "logging/Log.h"
#include "util/StringSerializable.h"

namespace {

constexpr uint32_t kLockPermissionsError = 2;
constexpr uint32_t kFileUpdateCollisionError = 22;
// A batch of the folder archive holds at most this many files, so that the
// core thread is held only briefly.
constexpr size_t kArchiveBatchLimit = 8192;

// What the folder archive shares with the collector it posts to the core
// thread, which may run after the job's coroutine is gone.
struct ArchiveBatchState {
  std::mutex mutex;
  bool ready = false;
  FileEntryWeakPtr folder;
  uint64_t visited = 0;
  bool ended = false;
  uint64_t threads = 0;
  std::deque<FileEntryJob::ArchiveFileRecord> records;
  // The peer's deletion of the folder, which the files' versions are
  // weighed against.
  std::shared_ptr<const SyncFileEntry> deletion;
  OwnerTimesHeld held;
  // Files left where they are: changes made here since the deletion.
  std::atomic<uint64_t> kept{0};
};

// A version whose event id is above what the peer said it holds of its
// owner's: one the peer never held, whatever the clocks say. Nothing is
// known of an owner the peer gave no figure for.
bool IsUnheldVersion(const SyncFileEntry& entry, const OwnerTimesHeld& held) {
  const uint64_t otime = entry.GetOTime();
  const std::optional<uint64_t> figure = held.For(entry.GetOwner());
  return otime != 0 && figure.has_value() && otime > *figure;
}

// The walk of a folder being archived: the folder itself is entered even
// when it is already deleted in the tree, below it what is syncable. A
// folder whose entry already holds a peer's item of another type still
// holds on disk what its entries recorded, their removals that wait for it
// included: the walk takes every selected entry below it.
class ArchiveWalkFilter final : public SyncFileEntry::IteratorFilter {
 public:
  explicit ArchiveWalkFilter(const SyncFileEntry* start)
      : start_(start), replaced_(!start->IsFolder()) {}
  bool Accept(SyncFileEntry* entry) override {
    if (!replaced_) return entry->IsSyncable();
    return entry->IsSelectedForDownload() && !entry->HasFlag(0, SyncFileEntry::kInvalidated) &&
           !entry->IsIgnored();
  }
  bool ShouldEnter(SyncFileEntry* entry) override { return entry == start_ || Accept(entry); }

 private:
  const SyncFileEntry* start_;
  const bool replaced_;
};

bool IsReady(const std::future<bool>& operation) {
  return operation.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// Runs its function when the coroutine frame that holds it goes.
struct RunAtEnd {
  std::function<void()> fn;
  ~RunAtEnd() { fn(); }
};

}  // namespace

QM_COROUTINE FileEntryJob::Task FileEntryJob::CoPerform(SyncFilesController& controller,
                                                        CoUtil::Scheduler& scheduler) {
  const ShareContext& share = controller.GetShare();
  SyncFileEntry& copy = MutableRemoteEntry();
  const SyncFileEntry::PathFmt fullPathArg = copy.GetFullPathFmt();
  std::string fullPath = copy.GetFullPath();
  bool storageFailed = false;
  {
    ScopedCoreLock lock;
    storageFailed = controller.GetStorageError(false) != SE_NO_ERROR;
  }
  if (storageFailed) {
    LogDebug(LogCategory::kFiles,
             "FC[%R]: won't perform entry job for \"%O\", due to an error on FC", &share.logTag,
             Obj(fullPathArg));
    co_return;
  }
  LogDebug(LogCategory::kFiles, "FC[%R]: file entry job for entry \"%O\"", &share.logTag,
           Obj(copy.GetAllFmt(share)));
  if (!foldersToRevive_.empty()) {
    ReviveRemovedFolders(controller);
    co_return;
  }
  const PVInfo recorded = copy.GetPVInfo();
  const bool knownFolder =
      recorded.type != 0 ? recorded.type == SyncFileEntry::kTypeFolder : copy.IsFolder();
  const uint32_t queryFlags = 0x04 | (knownFolder ? 0x80 : 0);
  // A run that did not succeed reads the path again for the completion's
  // conflicting-path check, unless the storage makes that check needless.
  const RunAtEnd refresher{[this, &controller, &fullPath, queryFlags] {
    const FSBridgeImplBase* bridge = controller.GetShare().bridge.get();
    if (fileInfo_ == nullptr || IsPerformed() || bridge == nullptr || bridge->IsCaseSensitive()) {
      return;
    }
    fileInfo_ = std::make_shared<SyncFileInfo>(controller.GetFileInfo(fullPath, queryFlags));
  }};
  if (copy.GetType() == SyncFileEntry::kTypeStream) {
    RemoveStream(controller);
    co_return;
  }
  if (recorded.type == 0) {
    controller.FixFSConflictName(copy, GetEntryRef());
    fullPath = copy.GetFullPath();
  }
  SyncFileInfo info = controller.GetFileInfo(fullPath, queryFlags);
  fileId_ = info.GetFileId();
  fileInfo_ = std::make_shared<SyncFileInfo>(info);
  if (IsForced()) {
    if (!controller.DeleteDownloadFile(copy)) {
      LogDebug(LogCategory::kFiles,
               "FC[%R]: unable to delete temp files for entry \"%s\", error: %d", &share.logTag,
               info.GetPath().c_str(), errno);
      co_return;
    }
    LogDebug(LogCategory::kFiles, "FC[%R]: deleted temp files for entry \"%s\"", &share.logTag,
             info.GetPath().c_str());
    tempFilesDeleted_ = true;
  }
  // A path that could not be examined says nothing of what the disk holds:
  // nothing is compared with it, and removal and creation record the error.
  const bool examined = !info.GetError().IsError() || info.GetError().IsFileNotFound();
  if (examined && copy.HasFlag(3, SyncFileEntry::kRemoteEntryInserted) &&
      !CompareWithDisk(controller, info)) {
    co_return;
  }
  if (!MayChangeDisk(controller, info, examined)) co_return;
  if (!copy.IsCreated(true)) {
    co_await PerformRemoval(controller, info, scheduler);
  } else {
    co_await PerformCreation(controller, info, scheduler);
  }
}

bool FileEntryJob::CompareWithDisk(SyncFilesController& controller, const SyncFileInfo& info) {
  const ShareContext& share = controller.GetShare();
  SyncFileEntry& copy = MutableRemoteEntry();
  const PVInfo disk = controller.ReadDiskVersion(copy, info);
  bool matched = false;
  if (HasMinimalStateOnDisk(controller, disk, matched)) {
    SetPerformed(true);
    return false;
  }
  if (IsUnhashedLookalike(controller, disk, info)) {
    // Size and a time of whole seconds cannot tell two contents apart: the
    // file changed since this agent last hashed it, so it is indexed first
    // and its version then meets the remote one as any concurrent change.
    const SyncFileEntry::PathFmt path = copy.GetFullPathFmt();
    const PVInfo::FormatArg diskArg(disk, share);
    LogDebug(LogCategory::kFiles,
             "FC[%R]: entry %O on disk %O looks like the remote version but is not hashed since "
             "it changed: index it first",
             &share.logTag, Obj(path), Obj(diskArg));
    SetCancelled(true);
    notifyChanged_ = true;
    return false;
  }
  if (HasDesiredStateOnDisk(controller, disk)) {
    const SyncFileEntry::PathFmt path = copy.GetFullPathFmt();
    const PVInfo::FormatArg diskArg(disk, share);
    LogDebug(LogCategory::kFiles, "FC[%R]: looks like entry %O has desired state on disk %O",
             &share.logTag, Obj(path), Obj(diskArg));
    // It tells the listener of a selection change.
    ScopedCoreLock lock;
    OnDesiredStateFound(controller, disk, info.GetObjectKind());
    SetPerformed(true);
    return false;
  }
  if (matched) {
    copy.SetPVInfo(disk, share);
    return true;
  }
  bool forceUpdate = false;
  if (copy.IsOwnedByMe(share)) {
    ScopedCoreLock lock;
    forceUpdate = controller.strategy->ShouldForceUpdateOwnEntry(copy, disk);
  }
  if (!forceUpdate) return true;
  const SyncFileEntry::PathFmt path = copy.GetPathFmt();
  LogDebug(LogCategory::kFiles,
           "FC[%R]: got own entry %O from remote but local state is different, mark it with "
           "force_update flag and post an fs event",
           &share.logTag, Obj(path));
  copy.SetForceUpdate(true);
  SetPerformed(true);
  notifyChanged_ = true;
  return false;
}

bool FileEntryJob::MayChangeDisk(SyncFilesController& controller, const SyncFileInfo& info,
                                 bool examined) {
  const ShareContext& share = controller.GetShare();
  SyncFileEntry& copy = MutableRemoteEntry();
  const SyncFileEntry::PathFmt path = copy.GetFullPathFmt();
  ScopedCoreLock lock;
  if (!controller.continuousFileTransfer && controller.HasWriteAccess()) {
    if (controller.GetSettings().GetBool(TransferSettings::kTransferJobSkipLockedFiles)) {
      controller.IgnoreModifiedFile(GetLocalEntry(), true);
    }
    LogDebug(LogCategory::kFiles,
             "FC[%R]: won't perform job for entry %O in non-continuous RW file transfer",
             &share.logTag, Obj(path));
    SetCancelled(true);
    return false;
  }
  if (share.clusterRole == SyncFilesController::kClusterFollowerRole) {
    LogDebug(LogCategory::kFiles,
             "FC[%R]: won't perform job for entry %O, follower wont update file", &share.logTag,
             Obj(path));
    copy.ClearPVInfo(share);
    SetPerformed(false);
    return false;
  }
  if (!examined) return true;
  // What a failed download left is nobody's version: the remote one, a
  // deletion too, goes over it.
  if (IsAttemptsLeftover(info)) return true;
  // The stamp is the live entry's: a peer's version never had one here.
  SyncFileEntry* local = GetLocalEntry();
  const bool localFile = local != nullptr && local->GetType() == SyncFileEntry::kTypeFile;
  if (!controller.IsChangedSinceIndexed(&copy, info, localFile ? local->GetInode() : 0)) {
    return true;
  }
  const PVInfo disk = PVInfo::FromFileInfo(info, share);
  if (!controller.strategy->PreferRemoteVersion(disk, GetRemotePVInfo(controller))) {
    SetCancelled(true);
    notifyChanged_ = true;
    // Its size and times may be those of the version indexed: the look this
    // asks for hashes it, so that the change is indexed and sent.
    if (localFile) local->SetForceUpdate(true);
    LogDebug(LogCategory::kFiles, "FC[%R]: cancelled job for path %O - entry was updated",
             &share.logTag, Obj(path));
    return false;
  }
  LogDebug(LogCategory::kFiles,
           "FC[%R]: entry %O has local copy, setup pvinfo due to overwrite mode", &share.logTag,
           Obj(path));
  copy.SetPVInfo(disk, share);
  return true;
}

QM_COROUTINE FileEntryJob::Task FileEntryJob::PerformRemoval(SyncFilesController& controller,
                                                             SyncFileInfo& info,
                                                             CoUtil::Scheduler& scheduler) {
  const ShareContext& share = controller.GetShare();
  const SyncFileEntry& copy = GetRemoteEntry();
  LogDebug(LogCategory::kFiles,
           "FC[%R]: remote entry job for path \"%s\" has state DELETED, removing local files",
           &share.logTag, info.GetPath().c_str());
  // Only a path that is not found is gone: one that cannot be examined may
  // still hold the file, and must not be recorded as deleted.
  const ErrorInfo& error = info.GetError();
  if (error.IsError() && !error.IsFileNotFound()) {
    LogDebug(LogCategory::kFiles, "FC[%R]: unable to obtain info for entry \"%s\", error: %O",
             &share.logTag, info.GetPath().c_str(), Obj(error));
    co_return;
  }
  if (!info.Exists() || copy.IsInvalidated()) {
    SetPerformed(true);
    co_return;
  }
  const uint32_t type = info.GetEntryType();
  if (type == SyncFileInfo::kTypeFile) {
    const PVInfo recorded = copy.GetPVInfo();
    SyncTrashFolderKey key(copy, share);
    uint64_t size = recorded.type != 0 ? recorded.size : 0;
    // Bytes that replaced the indexed ones since (a file renamed onto this
    // one that no scan has seen yet) go to the archive without the recorded
    // key: a restore by it would bring back other bytes than the version it
    // names.
    // A failed download's leftover goes under no key either: it holds no
    // version's bytes.
    if (IsAttemptsLeftover(info)) {
      key = SyncTrashFolderKey();
      size = UINT64_MAX;
    } else if (!key.IsEmpty() && IsReplacedSinceIndexed(controller, info, recorded)) {
      LogDebug(LogCategory::kFiles,
               "FC[%R]: file \"%s\" changed since it was indexed: archived without its recorded "
               "hash",
               &share.logTag, info.GetPath().c_str());
      key = SyncTrashFolderKey();
      size = UINT64_MAX;
    }
    SetPerformed(ArchiveCopyFile(controller, info, key, size));
  } else if (type == SyncFileInfo::kTypeFolder) {
    bool archived = false;
    co_await ArchiveFolder(controller, archived, scheduler);
    if (keptChanges_) {
      // The folder stands for the changes it keeps: indexed again, it goes
      // back to the peers with them.
      SetCancelled(true);
      notifyChanged_ = true;
      co_return;
    }
    SetPerformed(archived);
  } else {
    SetPerformed(DeleteItem(controller, info));
  }
}

bool FileEntryJob::IsAttemptsLeftover(const SyncFileInfo& info) {
  if (!info.Exists() || info.GetError().IsError()) return false;
  ScopedCoreLock lock;
  const SyncFileEntry* local = GetLocalEntry();
  return local != nullptr && local->IsAttemptsLeftover(info);
}

bool FileEntryJob::IsReplacedSinceIndexed(SyncFilesController& controller, const SyncFileInfo& info,
                                          const PVInfo& recorded) {
  uint64_t number = 0;
  {
    ScopedCoreLock lock;
    const SyncFileEntry* local = GetLocalEntry();
    if (local != nullptr && local->GetType() == SyncFileEntry::kTypeFile)
      number = local->GetInode();
  }
  if (controller.IsRestampedSinceIndexed(number, info)) return true;
  return recorded.type == SyncFileEntry::kTypeFile && recorded.mtime != PVInfo::kNoTime &&
         !controller.StandsAsRecorded(number, info.GetPath(), recorded);
}

bool FileEntryJob::ArchiveCopyFile(SyncFilesController& controller, const SyncFileInfo& info,
                                   const SyncTrashFolderKey& key, uint64_t size) {
  errno = 0;
  // The strategy's archive move logs its own failure.
  if (controller.ArchiveFile(info, controller.MakeRelativePath(GetRemoteEntry().GetFullPath()), key,
                             size, true)) {
    return true;
  }
  // Gone meanwhile: the retry finds nothing to archive.
  if (errno == ENOENT) return false;
  const ErrorInfo error = ErrorInfo::FromSystemError(errno != 0 ? errno : EIO);
  const uint32_t kind = error.system_error == SyncFileEntry::kLockedSystemError
                            ? kFileUpdateCollisionError
                            : FileEntryFSError::kMoveFileToArchive;
  fsError_ = SyncFileEntry::MakeFSError(kind, controller.GetShare(), error);
  return false;
}

bool FileEntryJob::MoveFolderAside(SyncFilesController& controller, const SyncFileInfo& info,
                                   uint64_t unsynced) {
  const ShareContext& share = controller.GetShare();
  if (share.bridge == nullptr || !share.bridge->SupportsRename()) return false;
  const std::string& path = info.GetPath();
  const size_t last = path.rfind(controller.GetSeparator());
  if (last == std::string::npos) return false;
  const std::string name = path.substr(last + 1);
  const FileEntryWeakPtr live = GetEntryRef();
  const FilesControllerStrategy::Ptr strategy = controller.strategy;
  for (uint32_t attempt = 0; attempt < SyncFilesController::kMaxConflictNameAttempts; ++attempt) {
    const std::string candidate = controller.MakeConflictName(name, attempt, true);
    const std::string aside = path.substr(0, last + 1) + candidate;
    // A name a peer's entry holds in the tree is taken even before its
    // bytes stand on disk: the folder moved there would replace them.
    bool taken = false;
    bool abort = false;
    if (!RunOnMessageThreadAndWait([&] {
          SyncFileEntry* entry = live.Get();
          if (entry == nullptr) {
            abort = true;
            return;
          }
          taken = controller.CheckTreeDuplicates(entry, entry, aside, candidate, true, abort);
        })) {
      return false;
    }
    if (!taken && !abort) {
      taken = strategy != nullptr
                  ? strategy->CheckFSDuplicates(nullptr, aside, candidate, true, abort)
                  : controller.CheckFSDuplicates(nullptr, aside, candidate, true, abort);
    }
    if (abort) return false;
    if (taken) continue;
    ErrorInfo error;
    // The move never replaces what stands at the name: a taken one only
    // moves the search on.
    if (share.bridge->MoveFile(path, aside, &error)) {
      LogDebug(LogCategory::kFiles,
               "FC[%R]: folder \"%s\" holds %Lu files that were never synced: moved aside to "
               "\"%s\" for the peer's version",
               &share.logTag, path.c_str(), unsynced, aside.c_str());
      movedAside_ = aside;
      return true;
    }
    if (error.system_error != EEXIST) {
      LogDebug(LogCategory::kFiles, "FC[%R]: unable to move folder \"%s\" aside to \"%s\": %O",
               &share.logTag, path.c_str(), aside.c_str(), Obj(error));
      return false;
    }
  }
  return false;
}

bool FileEntryJob::DeleteItem(SyncFilesController& controller, const SyncFileInfo& info) {
  const ShareContext& share = controller.GetShare();
  const std::string& path = info.GetPath();
  const uint32_t type = info.GetEntryType();
  const std::shared_ptr<SyncHandle> handle = share.bridge != nullptr
                                                 ? share.bridge->CreateHandle(path, type)
                                                 : FSBridgeImplBase::CreateLocalHandle(path, type);
  if (handle != nullptr && handle->Delete(true, nullptr)) return true;
  const int error = handle != nullptr ? handle->GetLastError().system_error : ENOTSUP;
  LogDebug(LogCategory::kFiles, "FC[%R]: unable to delete entry \"%s\", type: %d, error: %d",
           &share.logTag, path.c_str(), static_cast<int>(type), error);
  return false;
}

QM_COROUTINE FileEntryJob::Task FileEntryJob::PerformCreation(SyncFilesController& controller,
                                                              SyncFileInfo& info,
                                                              CoUtil::Scheduler& scheduler) {
  const ShareContext& share = controller.GetShare();
  SyncFileEntry& copy = MutableRemoteEntry();
  const ErrorInfo error = info.GetError();
  if (error.IsError() && !error.IsFileNotFound()) {
    LogDebug(LogCategory::kFiles, "FC[%R]: unable to obtain file info for entry \"%s\", error: %O",
             &share.logTag, info.GetPath().c_str(), Obj(error));
    fsError_ = SyncFileEntry::MakeFSError(kLockPermissionsError, share, error);
    co_return;
  }
  if (!info.Exists() && PlaceOwnContentCopy(controller, info)) co_return;
  if (info.Exists()) {
    const uint32_t current = info.GetEntryType();
    const uint32_t desired = copy.GetType();
    LogDebug(LogCategory::kFiles,
             "FC[%R]: entry \"%s\" has state CREATED, current/desired entry type: %d/%d",
             &share.logTag, info.GetPath().c_str(), static_cast<int>(current),
             static_cast<int>(desired));
    const bool fileWanted = desired == SyncFileEntry::kTypeFile;
    const bool folderWanted = desired == SyncFileEntry::kTypeFolder;
    bool removed = false;
    if (current == SyncFileInfo::kTypeFile && !fileWanted) {
      const PVInfo recorded = copy.GetPVInfo();
      if (!ArchiveCopyFile(controller, info, SyncTrashFolderKey(copy, share),
                           recorded.type != 0 ? recorded.size : 0)) {
        co_return;
      }
      removed = true;
    } else if (current == SyncFileInfo::kTypeFolder && !folderWanted) {
      bool archived = true;
      uint64_t unsynced = 0;
      // What the tree knows below the folder goes first, as a removal takes
      // it: a user's removal of the folder before the file at its name made
      // the peer's file newer than all of it. What stays of it on disk is
      // counted with the files no scan saw.
      uint64_t newer = 0;
      co_await ArchiveTreeFiles(controller, scheduler, newer, archived);
      if (!archived) co_return;
      co_await controller.ArchiveFolder(copy.GetRelativeDiskPath(), archived, scheduler, &unsynced);
      // Those files exist nowhere else, and a peer that holds a file at
      // this name never takes what stands below it: waiting for them to be
      // synced would keep both sides apart for good. They go aside, under a
      // free conflict name whose look indexes them as this side's own, and
      // the peer's file takes the name. The folder is not offered as a
      // version of its own, which would replace the peer's file, the only
      // copy of that version.
      if (archived && unsynced > 0 && !MoveFolderAside(controller, info, unsynced)) {
        LogDebug(LogCategory::kFiles,
                 "FC[%R]: folder \"%s\" holds %Lu files that were never synced: the peer's "
                 "version waits",
                 &share.logTag, info.GetPath().c_str(), unsynced);
        fsError_ = SyncFileEntry::MakeFSError(kLockPermissionsError, share,
                                              ErrorInfo::FromSystemError(ENOTEMPTY));
        co_return;
      }
      if (!archived) {
        LogDebug(LogCategory::kFiles, "FC[%R]: unable to move folder \"%s\" to trash",
                 &share.logTag, info.GetPath().c_str());
        co_return;
      }
      removed = true;
    } else if ((current == SyncFileInfo::kTypeSymlink || current == SyncFileInfo::kTypeEmpty) &&
               current != desired) {
      if (fileWanted && current == SyncFileInfo::kTypeEmpty) {
        // An empty file becomes the file's first version in place.
        copy.SetPVInfo(PVInfo::FromFileInfo(info, share), share);
      } else {
        if (!DeleteItem(controller, info)) co_return;
        removed = true;
      }
    }
    if (removed) {
      if (fileWanted || (folderWanted && current == SyncFileInfo::kTypeFile)) {
        copy.ClearPVInfo(share);
      }
      info = SyncFileInfo::CreateEmpty();
    }
  }
  ByteVector idBytes;
  fsError_ = controller.strategy->WriteAttributes(&copy, info, copy.GetFullPath(), idBytes);
  if (idBytes.size() == SyncFileId::kSize) fileId_ = SyncFileId::FromBytes(idBytes.data());
  if (fsError_.IsError()) {
    fileVanished_ = controller.GetStoredError(fsError_).IsFileNotFound();
    co_return;
  }
  SetPerformed(true);
}

void FileEntryJob::RemoveStream(SyncFilesController& controller) {
  const ShareContext& share = controller.GetShare();
  const SyncFileEntry& copy = GetRemoteEntry();
  SetPerformed(true);
  if (copy.IsCreated(true)) return;
  const SyncFileEntry::PathFmt path = copy.GetFullPathFmt();
  const PVInfo recorded = copy.GetPVInfo();
  if (recorded.type == 0) {
    LogDebug(LogCategory::kFiles, "FC[%R]: won't try to remove stream %O, no pvi", &share.logTag,
             Obj(path));
    return;
  }
  const std::string fullPath = copy.GetFullPath();
  const std::string ownerPath = fullPath.substr(0, fullPath.rfind(controller.GetSeparator()));
  SyncFileInfo owner = controller.GetFileInfo(ownerPath, 4);
  owner.ListStreams();
  const std::string name = copy.GetDiskName();
  const FileInfoImplBase::Stream* found = nullptr;
  for (const FileInfoImplBase::Stream& stream : owner.GetStreams()) {
    if (stream.name == name) found = &stream;
  }
  if (found == nullptr) {
    LogDebug(LogCategory::kFiles,
             "FC[%R]: won't try to remove stream \"%s\", was not found in entry \"%s\"",
             &share.logTag, name.c_str(), ownerPath.c_str());
    return;
  }
  const uint64_t onDisk = static_cast<uint64_t>(found->size);
  if (onDisk != recorded.size) {
    LogDebug(LogCategory::kFiles,
             "FC[%R]: won't remove stream %O, it was resized on disk, %Lu != %Lu", &share.logTag,
             Obj(path), onDisk, static_cast<uint64_t>(recorded.size));
    SetPerformed(false);
    return;
  }
  const std::shared_ptr<SyncHandle> stream =
      share.bridge->CreateHandle(fullPath, SyncFileEntry::kTypeStream);
  if (stream == nullptr || !stream->Delete(true, nullptr)) {
    const int error = stream != nullptr ? stream->GetLastError().system_error : ENOTSUP;
    LogDebug(LogCategory::kFiles, "FC[%R]: unable to delete entry %O, type: %d, error: %d",
             &share.logTag, Obj(path), 5, error);
    SetPerformed(false);
  }
  if (owner.GetEntryType() == SyncFileInfo::kTypeFolder) return;
  // Removing an attribute moves the file's change time only; the
  // modification time is put back where the storage moved it anyway.
  const std::shared_ptr<SyncHandle> file =
      share.bridge->CreateHandle(ownerPath, owner.GetEntryType());
  if (file != nullptr) file->SetFileTimes(owner.GetMTime(), nullptr);
}

QM_COROUTINE FileEntryJob::Task FileEntryJob::ArchiveFolder(SyncFilesController& controller,
                                                            bool& result,
                                                            CoUtil::Scheduler& scheduler) {
  const ShareContext& share = controller.GetShare();
  const SyncFileEntry& copy = GetRemoteEntry();
  uint64_t kept = 0;
  result = true;
  co_await ArchiveTreeFiles(controller, scheduler, kept, result);
  if (!result) co_return;
  if (kept > 0) {
    const SyncFileEntry::PathFmt path = copy.GetFullPathFmt();
    LogDebug(LogCategory::kFiles,
             "FC[%R]: folder %O holds %Lu files changed here since the peer removed it: the "
             "folder stays",
             &share.logTag, Obj(path), static_cast<uint64_t>(kept));
    keptChanges_ = true;
    result = false;
    co_return;
  }
  uint64_t unsynced = 0;
  co_await controller.ArchiveFolder(copy.GetRelativeDiskPath(), result, scheduler, &unsynced);
  if (result && unsynced > 0) {
    const SyncFileEntry::PathFmt path = copy.GetFullPathFmt();
    LogDebug(LogCategory::kFiles,
             "FC[%R]: folder %O holds %Lu files made here that were never synced: the folder "
             "stays",
             &share.logTag, Obj(path), unsynced);
    keptChanges_ = true;
    result = false;
    co_return;
  }
  if (!result) {
    const SyncFileEntry::PathFmt path = copy.GetFullPathFmt();
    LogDebug(LogCategory::kFiles, "FC[%R]: unable to move folder %O to trash", &share.logTag,
             Obj(path));
  }
}

QM_COROUTINE FileEntryJob::Task FileEntryJob::ArchiveTreeFiles(SyncFilesController& controller,
                                                               CoUtil::Scheduler& scheduler,
                                                               uint64_t& kept, bool& result) {
  const ShareContext& share = controller.GetShare();
  const SyncFileEntry& copy = GetRemoteEntry();
  auto state = std::make_shared<ArchiveBatchState>();
  state->folder = GetEntryRef();
  state->deletion = std::make_shared<const SyncFileEntry>(copy);
  state->held = senderHeld_;
  const std::shared_ptr<DiskIO> diskIO =
      controller.runContext != nullptr ? controller.runContext->diskIO.lock() : nullptr;
  const uint64_t driveThreads = diskIO != nullptr ? diskIO->FindDrive(controller.driveId) : 0;
  const bool renames = share.bridge == nullptr || share.bridge->SupportsRename();
  for (;;) {
    if (state->ended) {
      kept = state->kept;
      co_return;
    }
    state->ready = false;
    state->threads = driveThreads;
    SyncFilesController* owner = &controller;
    const bool posted = PostFunctionToMessageThread([state, owner] {
      std::deque<ArchiveFileRecord> records;
      uint64_t newer = 0;
      CollectArchiveBatch(*owner, state->folder, *state->deletion, state->held, state->visited,
                          state->ended, newer, records);
      state->kept += newer;
      const std::lock_guard<std::mutex> guard(state->mutex);
      if (records.size() < state->threads) state->threads = 0;
      state->records = std::move(records);
      state->ready = true;
    });
    if (!posted) {
      // The core thread stops: the folder is archived by a later retry.
      result = false;
      co_return;
    }
    for (;;) {
      co_await std::suspend_always{};
      const std::lock_guard<std::mutex> guard(state->mutex);
      if (state->ready) break;
    }
    std::deque<ArchiveFileRecord> batch = std::move(state->records);
    LogDebug(LogCategory::kFiles, "FC[%R]: archiving %Lu files of folder \"%s\"", &share.logTag,
             static_cast<uint64_t>(batch.size()), copy.GetFullPath().c_str());
    if (renames || state->threads == 0 || diskIO == nullptr) {
      for (const ArchiveFileRecord& record : batch) {
        if (ArchiveOneFile(controller, record) == ArchiveOutcome::kKept) ++state->kept;
        if (scheduler.CountPollAndYield()) co_await std::suspend_always{};
      }
      continue;
    }
    std::vector<std::future<bool>> running;
    const std::shared_ptr<SyncFilesController> held = controller.shared_from_this();
    for (ArchiveFileRecord& record : batch) {
      while (running.size() >= state->threads) {
        std::erase_if(running, IsReady);
        if (running.size() >= state->threads) co_await std::suspend_always{};
      }
      running.push_back(diskIO->RunAsync<bool>(
          controller.driveId, [held, state, record = std::move(record)](bool cancelled) {
            if (cancelled) return false;
            const ArchiveOutcome outcome = ArchiveOneFile(*held, record);
            if (outcome == ArchiveOutcome::kKept) ++state->kept;
            return outcome == ArchiveOutcome::kArchived;
          }));
    }
    while (!running.empty()) {
      std::erase_if(running, IsReady);
      if (!running.empty()) co_await std::suspend_always{};
    }
  }
}

size_t FileEntryJob::CollectArchiveBatch(SyncFilesController& controller,
                                         const FileEntryWeakPtr& folder,
                                         const SyncFileEntry& deletion, const OwnerTimesHeld& held,
                                         uint64_t& visited, bool& ended, uint64_t& kept,
                                         std::deque<ArchiveFileRecord>& batch) {
  const ShareContext& share = controller.GetShare();
  SyncFileEntry* start = folder.Get();
  if (start == nullptr) {
    ended = true;
    return 0;
  }
  ArchiveWalkFilter filter(start);
  SyncFileEntry::d_iterator walk(start, &filter);
  for (uint64_t skipped = 0; skipped < visited && walk.Current() != nullptr; ++skipped) walk.Next();
  for (; walk.Current() != nullptr && batch.size() < kArchiveBatchLimit; walk.Next()) {
    ++visited;
    const SyncFileEntry* entry = walk.Current();
    // The folder itself may already stand in the tree as the peer's file
    // that replaces it.
    if (entry == start || entry->GetType() != SyncFileEntry::kTypeFile) continue;
    // The folder's own deletion, being applied now, does not count here.
    const bool present = entry->ExistsOnDisk(false);
    const bool created = entry->GetState() == SyncFileEntry::kStateCreated;
    const bool unheld = created && IsUnheldVersion(*entry, held);
    // A third agent's version the remover never knew, still to come here:
    // the folder stays for its download. One of this agent's that is not
    // on disk was removed here since.
    if (!present && unheld && !entry->IsOwnedByMe(share)) {
      LogDebug(LogCategory::kFiles,
               "FC[%R]: entry %O is a version the peer never held when it removed its folder: "
               "kept for its download",
               &share.logTag, Obj(entry->GetFullPathFmt()));
      ++kept;
      continue;
    }
    const PVInfo recorded = entry->GetPVInfo();
    if (!present && recorded.type != SyncFileEntry::kTypeFile) continue;
    // Written here (or taken from a third agent) after the peer removed the
    // folder, or before it without the peer ever holding it: a newer version
    // than the removal, which never goes with it.
    if (present && unheld) {
      LogDebug(LogCategory::kFiles,
               "FC[%R]: entry %O is a version the peer never held when it removed its folder: "
               "kept",
               &share.logTag, Obj(entry->GetFullPathFmt()));
      ++kept;
      continue;
    }
    if (present && created && controller.IsNewerVersion(*entry, deletion)) {
      LogDebug(LogCategory::kFiles, "FC[%R]: entry %O is newer than its folder's removal: kept",
               &share.logTag, Obj(entry->GetFullPathFmt()));
      ++kept;
      continue;
    }
    batch.push_back(ArchiveFileRecord{entry->GetFullPath(),
                                      present ? PVInfo::FromEntry(*entry, share, true) : recorded,
                                      SyncTrashFolderKey(*entry, share), entry->GetInode()});
  }
  if (walk.Current() == nullptr) ended = true;
  return batch.size();
}

FileEntryJob::ArchiveOutcome FileEntryJob::ArchiveOneFile(SyncFilesController& controller,
                                                          const ArchiveFileRecord& record) {
  const ShareContext& share = controller.GetShare();
  const SyncTrashFolderKey& key = record.key;
  const uint64_t size = record.recorded.size;
  // Bytes changed here since they were indexed (rewritten, or a file renamed
  // onto this one) are a change the peer never saw: they stay, and the
  // folder with them.
  if (record.recorded.type == SyncFileEntry::kTypeFile &&
      record.recorded.mtime != PVInfo::kNoTime &&
      !controller.StandsAsRecorded(record.entryNumber, record.path, record.recorded)) {
    LogDebug(LogCategory::kFiles,
             "FC[%R]: file \"%s\" changed since it was indexed: kept in its removed folder",
             &share.logTag, record.path.c_str());
    return ArchiveOutcome::kKept;
  }
  const ByteVector hash = key.IsOtime() || key.IsEmpty() ? ByteVector() : key.GetHash();
  const uint64_t otime = key.IsOtime() ? key.GetOtime() : 0;
  LogDebug(LogCategory::kFiles,
           "FC[%R]: moving file \"%s\" with hash/ot %O/%Lu and size %Lu to trash", &share.logTag,
           record.path.c_str(), &hash, otime, size);
  return controller.ArchiveFile(SyncFileInfo::CreateEmpty(),
                                controller.MakeRelativePath(record.path), key, size, true)
             ? ArchiveOutcome::kArchived
             : ArchiveOutcome::kFailed;
}
