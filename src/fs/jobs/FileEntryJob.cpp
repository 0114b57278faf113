#include "fs/jobs/FileEntryJob.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include "core/ErrorInfo.h"
#include "core/TransferSettings.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/jobs/ApplyRootACLJob.h"
#include "fs/strategy/FilesControllerStrategy.h"
#include "logging/Log.h"
#include "util/StringSerializable.h"

namespace {

// The kind a write that cannot reach its place on the disk reports.
constexpr uint32_t kCannotWriteError = 2;
constexpr uint32_t kInvalidFileNameError = 6;
constexpr uint32_t kUnsupportedSymlinkError = 9;
constexpr uint32_t kInvalidMTimeError = 10;

// The link that stands where entry's path needs a folder: the nearest
// ancestor that is no folder, when it is a link that exists here; null when
// there is none or the path ends at a deleted folder instead.
const SyncFileEntry* FindLinkOnPath(const SyncFileEntry& entry) {
  for (const SyncFileEntry* parent = entry.GetParent(); parent != nullptr;
       parent = parent->GetParent()) {
    if (parent->GetState() != SyncFileEntry::kStateCreated) return nullptr;
    if (!parent->IsFolder())
      return parent->GetType() == SyncFileEntry::kTypeSymlink ? parent : nullptr;
  }
  return nullptr;
}

}  // namespace

FileEntryJob::FileEntryJob(SyncFilesController& controller, SyncFileEntry* entry,
                           std::shared_ptr<SyncPeer> peer)
    : BaseFileEntryJob(controller, entry, std::move(peer)) {
  NoteParent(controller);
}

bool FileEntryJob::Prepare(const std::shared_ptr<SyncFilesController>& shared) {
  if (GetContext() != nullptr && HasRemoteEntry()) {
    SyncFilesController& controller = GetController();
    const FileEntryWeakPtr ref = GetEntryRef();
    // A stale reference is never followed: its entry may have been freed.
    // The entry now at the job's path stands for it.
    if (ref.Get() == nullptr) {
      const ShareContext& share = controller.GetShare();
      const SyncFileEntry& copy = GetRemoteEntry();
      SyncFileEntry* now = FindByNames(controller, copy.GetFullPathVector());
      if (now != nullptr && now->GetParentRaw() != nullptr &&
          controller.IsNewerVersion(copy, *now)) {
        LogDebug(LogCategory::kFiles,
                 "FC[%R]: local entry %s, but still older than remote, will continue",
                 &share.logTag, ref.IsNull() ? "created" : "updated");
        SetLocalEntry(now);
      }
    }
  }
  return BaseFileEntryJob::Prepare(shared);
}

bool FileEntryJob::QueueRootAclJob(SyncFilesController& controller) {
  SyncFileEntry* local = GetLocalEntry();
  const bool remote = GetContext() != nullptr && HasRemoteEntry();
  SyncFileEntry* entry = nullptr;
  if (remote && GetRemoteEntry().IsRootAclEntry()) {
    entry = &MutableRemoteEntry();
  } else if (local != nullptr && local->IsRootAclEntry()) {
    entry = remote ? &MutableRemoteEntry() : local;
  }
  if (entry == nullptr) return false;
  // The job copies a detached entry; a tree entry it holds by reference.
  controller.QueueEntryJob(std::make_unique<ApplyRootACLJob>(controller, entry, GetContext()));
  return true;
}

int32_t FileEntryJob::GetFirstStep(SyncFilesController& controller) {
  if (QueueRootAclJob(controller)) return SKIP;
  if (SyncFileEntry* local = GetLocalEntry(); local != nullptr && local->IsNonEmptyFile()) {
    localHavePieces_ = local->GetHavePieces();
    if (!forced_ && localHavePieces_ != 0 && !local->HasAllPieces() &&
        !local->ExistsOnDisk(false)) {
      forced_ = controller.GetSettings().GetBool(TransferSettings::kPreferNetOverDiskOperations);
    }
  }
  if (GetContext() != nullptr && HasRemoteEntry()) {
    const int32_t step = Insert(controller);
    if (step != PERFORM_DISK) return step;
  } else {
    SyncFileEntry* local = GetLocalEntry();
    if (local == nullptr) return SKIP;
    local->StopTorrents(GetName());
    MutableRemoteEntry() = *local;
  }
  const int32_t early = CheckBeforeDiskWork(controller);
  if (early != -1) return early;
  CheckFutureMTime(controller);
  if (!ShouldPerform(controller)) {
    SetPerformed(true);
    return COMPLETE;
  }
  SyncFileEntry* local = GetLocalEntry();
  if (local == nullptr) return SKIP;
  MarkLocalPending(local);
  if (const SyncFileEntry* parent = local->GetParentRaw();
      parent != nullptr && parent->IsPendingDiskOperation()) {
    const SyncFileEntry::PathFmt path = local->GetFullPathFmt();
    LogDebug(LogCategory::kFiles, "FC[%R]: won't perform job for entry %O - parent has fs error",
             &controller.GetShare().logTag, Obj(path));
    return COMPLETE;
  }
  MutableRemoteEntry().SetPendingDiskOperation(true);
  return PERFORM_DISK;
}

int32_t FileEntryJob::CheckBeforeDiskWork(SyncFilesController& controller) {
  const ShareContext& share = controller.GetShare();
  SyncFileEntry& copy = MutableRemoteEntry();
  SyncFileEntry* local = GetLocalEntry();
  const SyncFileEntry::PathFmt path = copy.GetPathFmt();
  if (copy.GetType() == SyncFileEntry::kTypeSymlink) {
    const bool supported =
        controller.GetSettings().GetBool(TransferSettings::kFsSymlinksSupported) &&
        share.bridge != nullptr && share.bridge->SupportsSymlinks();
    if (!supported || controller.ShouldFollowSymlinks()) {
      LogDebug(LogCategory::kFiles, "FC[%R]: won't perform job for symlink %O", &share.logTag,
               Obj(path));
      fsError_ = SyncFileEntry::MakeFSError(kUnsupportedSymlinkError, share, ErrorInfo());
      if (local != nullptr) MarkLocalPending(local);
      return COMPLETE;
    }
  }
  if (copy.GetType() != SyncFileEntry::kTypeStream && copy.GetMTime() == -1 &&
      copy.IsCreated(true)) {
    LogDebug(LogCategory::kFiles, "FC[%R]: won't perform job for entry with invalid mtime %O",
             &share.logTag, Obj(path));
    fsError_ = SyncFileEntry::MakeFSError(kInvalidMTimeError, share, ErrorInfo());
    SetCancelled(true);
    return COMPLETE;
  }
  if (local == nullptr) return SKIP;
  if (copy.GetState() == SyncFileEntry::kStateCreated && !local->IsCreated(true)) {
    // No write goes through a link, so the entry cannot be made while one
    // stands for its folder: a failed write of the file, shown and tried
    // again until a folder is there.
    if (const SyncFileEntry* link = FindLinkOnPath(*local)) {
      LogDebug(LogCategory::kFiles, "FC[%R]: won't perform job for entry %O - %O is a link",
               &share.logTag, Obj(path), Obj(link->GetPathFmt()));
      fsError_ =
          SyncFileEntry::MakeFSError(kCannotWriteError, share, ErrorInfo::FromSystemError(ELOOP));
      MarkLocalPending(local);
      return COMPLETE;
    }
    if (NoteRemovedFoldersToRevive(controller, *local)) {
      LogDebug(LogCategory::kFiles,
               "FC[%R]: entry %O arrived below a folder removed here, which never held it: the "
               "folder comes back for it",
               &share.logTag, Obj(path));
      return PERFORM_DISK;
    }
    LogDebug(LogCategory::kFiles,
             "FC[%R]: won't perform job for entry %O - parent should not exist", &share.logTag,
             Obj(path));
    SetCancelled(true);
    return COMPLETE;
  }
  if (!controller.strategy->IsSelective() && !local->IsSelectedForDownload()) {
    // Nothing is to be applied, now or by a retry: the entry waits for its
    // selection, which queues it again.
    SetCancelled(true);
    return COMPLETE;
  }
  const SyncFilesController::AlternateName alternate = controller.MakeAlternateName(&copy);
  const bool fixNames = controller.GetSettings().GetBool(TransferSettings::kFixConflictingPaths);
  if (alternate.problem != 0 || (!fixNames && alternate.name != copy.GetName())) {
    if (local->IsCreated(true) && !fsError_.IsError()) {
      fsError_ = SyncFileEntry::MakeFSError(kInvalidFileNameError, share, ErrorInfo());
    }
    return COMPLETE;
  }
  return -1;
}

bool FileEntryJob::NoteRemovedFoldersToRevive(SyncFilesController& controller,
                                              const SyncFileEntry& local) {
  foldersToRevive_.clear();
  // Only a file holds bytes a user wrote; folders, empty files and links go
  // with their removed folder. A selective or read-only side makes nothing
  // of its own.
  if (local.GetType() != SyncFileEntry::kTypeFile || local.IsIgnored() || local.IsInvalidated() ||
      !local.IsSelectedForDownload() || controller.strategy->IsSelective() ||
      !controller.HasWriteAccess() || !controller.continuousFileTransfer ||
      controller.GetShare().clusterRole == SyncFilesController::kClusterFollowerRole) {
    return false;
  }
  std::vector<const SyncFileEntry*> chain;
  bool removed = false;
  for (const SyncFileEntry* parent = local.GetParentRaw();
       parent != nullptr && !parent->IsTreeRoot(); parent = parent->GetParentRaw()) {
    if (!parent->IsFolder() || parent->IsIgnored() || parent->IsInvalidated()) return false;
    if (parent->GetState() != SyncFileEntry::kStateCreated) removed = true;
    chain.push_back(parent);
  }
  if (!removed) return false;
  // From the highest removed folder down to the lowest: what stands above
  // is there, and a peer's folder below is made by its own job once the
  // look finds the folder above it, which then brings what it holds.
  while (chain.back()->GetState() == SyncFileEntry::kStateCreated) chain.pop_back();
  const auto lowest = std::find_if(chain.begin(), chain.end(), [](const SyncFileEntry* folder) {
    return folder->GetState() != SyncFileEntry::kStateCreated;
  });
  chain.erase(chain.begin(), lowest);
  for (auto folder = chain.rbegin(); folder != chain.rend(); ++folder) {
    foldersToRevive_.push_back((*folder)->GetFullPath());
  }
  return !foldersToRevive_.empty();
}

void FileEntryJob::ReviveRemovedFolders(SyncFilesController& controller) {
  const ShareContext& share = controller.GetShare();
  SetCancelled(true);
  if (share.bridge == nullptr) return;
  for (const std::string& path : foldersToRevive_) {
    const SyncFileInfo info = controller.GetFileInfo(path, 0x04 | 0x80);
    if (info.Exists() && info.GetEntryType() == SyncFileInfo::kTypeFolder) continue;
    ErrorInfo error;
    // Something else in the way is the user's: it stays, and the file waits.
    const ErrorInfo& examined = info.GetError();
    if (info.Exists() || (examined.IsError() && !examined.IsFileNotFound()) ||
        !share.bridge->CreateDirectory(path, &error)) {
      LogDebug(LogCategory::kFiles, "FC[%R]: unable to make removed folder \"%s\" again: %O",
               &share.logTag, path.c_str(), Obj(error));
      return;
    }
  }
  foldersRevived_ = true;
}
