#include <cstdint>
#include <memory>
#include <string>

#include "core/CoreLock.h"
#include "core/ErrorInfo.h"
#include "fs/DiskStampIndex.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/FileChangeStamp.h"
#include "fs/FileEntryIterators.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileInfo.h"
#include "fs/SyncFilesController.h"
#include "fs/jobs/FileEntryJob.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "fs/util/Handle.h"
#include "fs/util/OsFile.h"
#include "logging/Log.h"
#include "util/StringSerializable.h"

// The owner of a version is the one agent that is sure to hold it. Without a
// record of its own (a database lost to a kill before its save, or gone), the
// owner takes a peer's record of its version as one to fetch: from a peer
// that holds it, as any download. A peer that took the record but never the
// content (the owner renamed the file before that peer's download, and was
// killed before a scan saw the rename) holds none of it, and asks the owner in
// vain for good. The content is then in this folder under the new name: a
// copy of that file is the version. Taken for a removal instead, the record
// would delete the peers' copies whenever an agent is restored with its
// identity and without its database.

void FileEntryJob::FindOwnContentElsewhere(SyncFilesController& controller,
                                           const SyncFileEntry& local) {
  if (local.GetType() != SyncFileEntry::kTypeFile || !local.IsNonEmptyFile() ||
      local.IsHashEmpty() || local.ExistsOnDisk(false) || !local.IsSelectedForDownload() ||
      local.IsIgnored() || local.HasAbsoluteDiskPath()) {
    return;
  }
  const ShareContext& share = controller.GetShare();
  if (share.bridge == nullptr || !share.bridge->IsLocalStorage()) return;
  for (SyncFileEntry::PostOrderIterator walk(&controller.GetTree().GetRoot());
       walk.Current() != nullptr; walk.Next()) {
    SyncFileEntry* entry = walk.Current();
    if (entry == &local || entry->GetType() != SyncFileEntry::kTypeFile ||
        entry->GetSize() != local.GetSize() || entry->IsHashEmpty() || !entry->HasSameHash(local) ||
        !entry->IsCreated(true) || !entry->ExistsOnDisk(false) || !entry->HasAllPieces() ||
        entry->IsPendingDiskOperation() || entry->IsIgnored() || entry->HasAbsoluteDiskPath()) {
      continue;
    }
    ownContentSource_ = FileEntryWeakPtr(entry);
    ownContentSourcePath_ = entry->GetFullPath();
    return;
  }
}

bool FileEntryJob::PlaceOwnContentCopy(SyncFilesController& controller, SyncFileInfo& info) {
  if (ownContentSourcePath_.empty()) return false;
  const ShareContext& share = controller.GetShare();
  SyncFileEntry& copy = MutableRemoteEntry();
  if (share.bridge == nullptr || copy.GetType() != SyncFileEntry::kTypeFile) return false;
  const std::string& source = ownContentSourcePath_;
  const SyncFileInfo before = controller.GetFileInfo(source, 4);
  if (!before.Exists() || !before.IsFile() ||
      static_cast<uint64_t>(before.GetSize()) != copy.GetSize()) {
    return false;
  }
  const FileChangeStamp stamp = before.GetChangeStamp();
  {
    // Only bytes this agent hashed under that hash, unchanged since.
    ScopedCoreLock lock;
    const SyncFileEntry* holder = ownContentSource_.Get();
    if (holder == nullptr || !holder->ExistsOnDisk(false) || !holder->HasSameHash(copy) ||
        controller.GetDiskStamps().Check(holder->GetInode(), stamp) !=
            DiskStampIndex::Verdict::kSame) {
      return false;
    }
  }
  const std::string temporary = copy.GetDownloadPath(share);
  const SyncFileInfo existing = controller.GetFileInfo(temporary, 0);
  // A download file of the path is a download's, never overwritten.
  if (existing.Exists() || (existing.GetError().IsError() && !existing.GetError().IsFileNotFound())) {
    return false;
  }
  const std::shared_ptr<SyncHandle> written =
      share.bridge->CreateHandle(temporary, SyncHandle::kTypeFile);
  const auto discard = [&] {
    if (written != nullptr) written->Delete(false, nullptr);
    return false;
  };
  if (written == nullptr || !written->CopyFrom(source, SyncHandle::kTypeFile, 0)) return discard();
  const SyncFileInfo after = controller.GetFileInfo(source, 4);
  const SyncFileInfo copied = controller.GetFileInfo(temporary, 0);
  if (!after.GetChangeStamp().IsSameAs(stamp) || !copied.Exists() ||
      static_cast<uint64_t>(copied.GetSize()) != copy.GetSize()) {
    return discard();
  }
  if (controller.ApplyFileAttributes(nullptr, temporary, &copy).kind != 0) return discard();
  ErrorInfo error;
  // What came to the path meanwhile stays.
  if (!share.bridge->MoveFile(temporary, copy.GetFullPath(), &error)) return discard();
  info = controller.GetFileInfo(copy.GetFullPath(), 4);
  fileId_ = info.GetFileId();
  fileInfo_ = std::make_shared<SyncFileInfo>(info);
  const PVInfo disk = PVInfo::FromFileInfo(info, share);
  const SyncFileEntry::PathFmt path = copy.GetFullPathFmt();
  if (!info.Exists() || !HasDesiredStateOnDisk(controller, disk)) {
    // The times did not take: the copy is indexed as the file it is.
    LogDebug(LogCategory::kFiles,
             "FC[%R]: own version %O made from \"%s\" is not the version on disk: index it",
             &share.logTag, Obj(path), source.c_str());
    SetCancelled(true);
    notifyChanged_ = true;
    return true;
  }
  LogDebug(LogCategory::kFiles,
           "FC[%R]: own version %O that no peer offers made from \"%s\", which holds its content",
           &share.logTag, Obj(path), source.c_str());
  ScopedCoreLock lock;
  OnDesiredStateFound(controller, disk, info.GetObjectKind());
  placedOwnContent_ = true;
  SetPerformed(true);
  return true;
}
