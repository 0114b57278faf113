#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/SyncPeer.h"
#include "fs/FileEntryIterators.h"
#include "fs/FilesControllerListener.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileInfo.h"
#include "fs/SyncFilesController.h"
#include "fs/jobs/FileEntryJob.h"
#include "fs/strategy/FilesControllerStrategy.h"
#include "fs/tree/FileEntryArray.h"
#include "logging/Log.h"
#include "util/StringSerializable.h"

namespace {

// What stands for the entry on the storage: the item itself, a placeholder
// or a version recorded while the owner's full index is awaited.
bool IsRepresentedOnDisk(const SyncFileEntry& entry) {
  return entry.ExistsOnDisk(true) || entry.IsSystemPlaceholder() || entry.HasExtraPart19();
}

// A selected entry whose data the peers must bring: a file absent from the
// storage, or a folder (for its children). A job that came with a sending
// peer has offered its file already.
bool WantsData(const SyncFileEntry& entry) {
  if (!entry.IsSelectedForDownload() || entry.IsIgnored() || entry.IsInvalidated()) return false;
  return entry.IsFolder() || (entry.IsNonEmptyFile() && !entry.ExistsOnDisk(false));
}

// A folder deleted here for a peer's change went from the disk with all it
// held, also the entries below it that the peer never knew (made here or by
// a third agent while the two were apart): those are removed with it, as
// local removals that every peer takes, so that no entry waits for a folder
// that is gone and none is offered that the disk no longer holds.
void RemoveEntriesLeftInDeletedFolder(SyncFilesController& controller, SyncFileEntry* folder) {
  std::vector<SyncFileEntry*> left;
  for (SyncFileEntry::PostOrderIterator walk(folder); walk.Current() != nullptr; walk.Next()) {
    SyncFileEntry* entry = walk.Current();
    if (entry != folder && entry->GetType() != SyncFileEntry::kTypeStream &&
        entry->GetState() == SyncFileEntry::kStateCreated) {
      left.push_back(entry);
    }
  }
  // Parents first: a removal takes its subtree along.
  for (auto entry = left.rbegin(); entry != left.rend(); ++entry) {
    if ((*entry)->GetState() != SyncFileEntry::kStateCreated) continue;
    LogDebug(LogCategory::kFiles, "FC[%R]: entry %O went with its deleted folder, removing it",
             &controller.GetShare().logTag, Obj((*entry)->GetFullPathFmt()));
    controller.strategy->RemoveEntry(*entry, true);
  }
}

// The children a folder's pending mark held back ("parent has fs error")
// follow it once it stands on disk: the repair walk that would retry them
// keeps its interval from its last turn (300 s by default), and they would
// wait that long. Each of them, once applied, brings its own held children.
// Those with an error of their own wait for the walk as before.
void RetryChildrenHeldForFolder(SyncFilesController& controller, SyncFileEntry* folder) {
  if (folder->GetChildrenArray() == nullptr) return;
  std::vector<SyncFileEntry*> held;
  const FileEntryArray& children = folder->GetChildren();
  for (uint32_t i = 0; i < children.Size(); ++i) {
    SyncFileEntry* child = children.At(i);
    if (child != nullptr && child->IsPendingDiskOperation() && !child->HasFSError() &&
        !child->IsIgnored() && child->GetType() != SyncFileEntry::kTypeStream) {
      held.push_back(child);
    }
  }
  for (SyncFileEntry* child : held) controller.QueueEntryApply(child, false);
}

// The folders made again for a file that arrived below a folder removed
// here: the look of each removed one, the highest first, indexes it as this
// side's own version, newer than the removal, and brings the entries below
// it.
void AskLookOfRevivedFolders(SyncFilesController& controller, SyncFileEntry* file) {
  std::vector<SyncFileEntry*> removed;
  for (SyncFileEntry* parent = file->GetParentRaw(); parent != nullptr && !parent->IsTreeRoot();
       parent = parent->GetParentRaw()) {
    if (parent->GetState() != SyncFileEntry::kStateCreated) removed.push_back(parent);
  }
  for (auto folder = removed.rbegin(); folder != removed.rend(); ++folder) {
    (*folder)->SetForceUpdate(true);
    controller.NotifyEntryChanged(*folder);
  }
}

}  // namespace

void FileEntryJob::MarkLocalPending(SyncFileEntry* local) {
  local->SetPendingDiskOperation(true);
  SetLocalEntry(local);
}

QM_COROUTINE FileEntryJob::Task FileEntryJob::CoComplete(SyncFilesController& controller,
                                                         CoUtil::Scheduler& /*scheduler*/) {
  const ShareContext& share = controller.GetShare();
  FilesControllerListener& listener = controller.GetListener();
  const SyncFileEntry& copy = GetRemoteEntry();
  SyncFileEntry* local = GetLocalEntry();
  // Whatever became of the entry, the folder set aside is this side's own.
  if (!movedAside_.empty()) controller.QueueCheckFileOnFSEvent(movedAside_);
  if (local == nullptr) {
    // The entry changed meanwhile; its own mark, if any, brings it back.
    LogDebug(LogCategory::kFiles,
             "FC[%R]: remote entry job complete for entry (result = %d) \"%O\"", &share.logTag,
             IsPerformed() ? 1 : 0, Obj(copy.GetAllFmt(share)));
    co_return;
  }
  if (IsCancelled() || local->IsIgnored()) {
    local->SetFlag(3, SyncFileEntry::kRemoteEntryInserted, false);
    local->SetModified(true);
    local->SetPendingDiskOperation(false);
    if (foldersRevived_) AskLookOfRevivedFolders(controller, local);
  } else if (IsPerformed()) {
    local->SetFlag(3, SyncFileEntry::kRemoteEntryInserted, false);
    local->SetModified(true);
    const bool selectionDiffers = local->IsSelectedForDownload() != copy.IsSelectedForDownload();
    local->CopyLocalState(copy, share);
    local->SetPendingDiskOperation(false);
    if (selectionDiffers) listener.OnSizeChanged(local, local->IsSelectedForDownload());
    if (local->ExistsOnDisk(true) || !local->IsCreated(true)) local->ClearPVInfo(share);
    if (local->IsFolder() && local->GetState() != SyncFileEntry::kStateCreated) {
      RemoveEntriesLeftInDeletedFolder(controller, local);
    }
    if (WalkAppliedSubtree(controller, local)) {
      controller.KickScheduledTask("out of order parent creation", false);
    }
    if (GetContext() != nullptr && !wasNewEntry_ && !wasCreated_ && local->IsFolder() &&
        local->IsCreated(true)) {
      OfferRevivedFolderFiles(controller, local);
    }
    const bool represented = IsRepresentedOnDisk(*local);
    if (represented && local->IsFolder() && local->IsCreated(true)) {
      RetryChildrenHeldForFolder(controller, local);
    }
    if (represented && local->GetType() != SyncFileEntry::kTypeStream) {
      controller.AssignEntryFileId(local, fileId_);
    }
    // Its content is known as a download's is.
    if (placedOwnContent_ && fileInfo_ != nullptr) controller.RecordDiskStamp(local, *fileInfo_);
    if (local->IsNonEmptyFile()) {
      if (tempFilesDeleted_ && local->GetHavePieces() != 0 && !local->HasAllPieces()) {
        controller.ClearEntryPieces(local);
      }
      listener.OnFileProgress(local, FilesControllerListener::kPiecesBeforeUnknown);
    }
    if (local->IsCreated(true)) {
      listener.OnEntryUpdated(local);
      if (GetContext() == nullptr && WantsData(*local)) listener.OnFileWantsDownload(local);
    } else if (local->GetType() != SyncFileEntry::kTypeStream) {
      controller.FixSiblingConflictNames(local);
    }
    if (represented) controller.UpdateMaxSyncMTime(local);
    if (local->IsNonEmptyFile())
      listener.OnFileProgress(local, static_cast<uint32_t>(localHavePieces_));
    if (onCompleted_) onCompleted_(controller, local);
    if (ownVersionGone_) RecordOwnVersionGone(controller, local);
  } else {
    local->SetPendingDiskOperation(true);
    const PVInfo recorded = copy.GetPVInfo();
    if (recorded.type != 0) {
      local->SetPVInfo(recorded, share);
    } else {
      local->ClearPVInfo(share);
    }
    controller.KickScheduledTask("file operation failed for entry \"" + local->GetFullPath() + "\"",
                                 false);
    if (fileInfo_ == nullptr) {
      fileInfo_ = std::make_shared<SyncFileInfo>(SyncFileInfo::CreateEmpty());
    }
    controller.CheckConflictingName(local, *fileInfo_);
    controller.ConfirmStandingVersion(*local);
  }
  // A folder kept for the changes below it stands on disk as a version of
  // its own: recorded as the one the peer removed, a restart's scan before
  // the look below would find it unchanged and leave it deleted for good.
  if (keptChanges_) local->ClearPVInfo(share);
  controller.SaveFilesNow();
  if (!fsError_.IsError() || local->IsIgnored()) {
    if (IsPerformed() || IsCancelled() || local->IsIgnored() || !local->IsCreated(true)) {
      controller.ClearEntryFSErrors(local);
    }
  } else {
    controller.AddEntryFSError(local, fsError_);
  }
  LogDebug(LogCategory::kFiles, "FC[%R]: remote entry job complete for entry (result = %d) \"%O\"",
           &share.logTag, IsPerformed() ? 1 : 0, Obj(local->GetAllFmt(share)));
  // A folder kept for the changes below it is a version of its own now,
  // newer than the peer's removal: the look indexes it again.
  if (keptChanges_) local->SetForceUpdate(true);
  if (notifyChanged_) controller.NotifyEntryChanged(local);
  if (fileVanished_ && local->GetParentRaw() != nullptr && !local->GetParentRaw()->IsTreeRoot()) {
    controller.NotifyEntryChanged(local->GetParentRaw());
  }
}

void FileEntryJob::OfferRevivedFolderFiles(SyncFilesController& controller, SyncFileEntry* folder) {
  // A peer's version of a file inside a folder deleted here is taken with
  // no availability (the folder is not created yet), and the peers send it
  // again only as equal to the tree's: asked now, they tell what they hold.
  std::vector<SyncFileEntry*> wanted;
  for (SyncFileEntry::PostOrderIterator walk(folder); walk.Current() != nullptr; walk.Next()) {
    SyncFileEntry* entry = walk.Current();
    if (entry != folder && entry->IsNonEmptyFile() && entry->IsCreated(true) &&
        entry->IsSelectedForDownload() && !entry->IsIgnored() && !entry->ExistsOnDisk(false)) {
      wanted.push_back(entry);
    }
  }
  if (wanted.empty()) return;
  const std::shared_ptr<const FilesControllerListener::PeerList> peers =
      controller.GetListener().GetPeers();
  if (peers == nullptr) return;
  for (const std::shared_ptr<SyncPeer>& peer : *peers) {
    if (peer == nullptr || !peer->IsOnline()) continue;
    for (SyncFileEntry* entry : wanted) peer->OnFileWantsDownload(entry, false);
    peer->ProcessDownloadQueue();
  }
}

void FileEntryJob::ApplyEntriesBelowRevivedFolder(SyncFilesController& controller,
                                                  SyncFileEntry* folder) {
  if (folder->GetChildrenArray() == nullptr) return;
  const ShareContext& share = controller.GetShare();
  std::vector<SyncFileEntry*> dropped;
  const FileEntryArray& children = folder->GetChildren();
  for (uint32_t i = 0; i < children.Size(); ++i) {
    SyncFileEntry* child = children.At(i);
    if (child != nullptr && child->GetState() == SyncFileEntry::kStateCreated &&
        !child->IsOwnedByMe(share) && !child->IsIgnored() &&
        child->GetType() != SyncFileEntry::kTypeStream && !child->ExistsOnDisk(false) &&
        !child->IsPendingDiskOperation()) {
      dropped.push_back(child);
    }
  }
  for (SyncFileEntry* child : dropped) controller.QueueEntryApply(child, false);
  OfferRevivedFolderFiles(controller, folder);
}

bool FileEntryJob::WalkAppliedSubtree(SyncFilesController& controller, SyncFileEntry* local) {
  const bool justCreatedFolder = wasNewEntry_ && local->IsFolder() && local->IsCreated(true);
  bool marked = false;
  for (SyncFileEntry::PostOrderIterator walk(local); walk.Current() != nullptr; walk.Next()) {
    SyncFileEntry* entry = walk.Current();
    const bool created = entry->IsCreated(true);
    bool checkSelection = created && entry != local && IsRepresentedOnDisk(*entry);
    if (!checkSelection) {
      if (entry->GetType() != SyncFileEntry::kTypeStream) controller.EraseEntryFileId(entry);
      if (created) {
        checkSelection = entry != local;
      } else {
        controller.ClearEntryPieces(entry);
        entry->SetSystemPlaceholder(false);
        entry->SetAlwaysSelectedForDownload(false);
        controller.SetEntryExistsOnDisk(entry, false, false);
        if (entry == local) controller.UpdateEntryFlag(local, false);
        if (entry->IsInvalidated() && entry != local && !justCreatedFolder) {
          controller.strategy->SetInvalidated(entry, false, true);
        }
      }
    }
    if (!checkSelection || !entry->IsSelectedForDownload() || entry->IsIgnored() ||
        entry->IsInvalidated() || entry->IsNonEmptyFile()) {
      continue;
    }
    if (!IsRepresentedOnDisk(*entry) && !entry->IsPendingDiskOperation()) {
      entry->SetPendingDiskOperation(true);
      marked = true;
    }
  }
  return marked;
}
