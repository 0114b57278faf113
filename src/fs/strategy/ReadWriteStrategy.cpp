#include "fs/strategy/ReadWriteStrategy.h"

#include <unordered_set>
#include <vector>

#include "core/CoreClock.h"
#include "core/FolderParams.h"
#include "fs/FileEntryIterators.h"
#include "fs/FilesControllerListener.h"
#include "fs/NewEntryRecord.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/jobs/RemovePathJob.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "logging/Log.h"
#include "util/StringSerializable.h"

ReadWriteStrategy::ReadWriteStrategy(SyncFilesController& controller)
    : FilesControllerStrategy(controller) {
  if (controller.IsVirtualKind()) {
    controller.kind = kFolderModeVirtual;
  } else if (controller.IsMobileBackup()) {
    controller.kind = kFolderModeMobileBackup;
  } else {
    controller.kind = kFolderModeReadWrite;
  }
}

ReadWriteStrategy* ReadWriteStrategy::CastPrevious(const Ptr& strategy) {
  return CastPreviousAs<ReadWriteStrategy>(strategy);
}

void ReadWriteStrategy::OnActivated(const Ptr& /*previous*/, bool& keep) {
  keep = true;
  SyncFilesController& controller = GetController();
  // Asked while the previous strategy is still installed: it reads 0 when
  // that one lets this agent write.
  if (controller.GetOverwriteChanges() == 1) return;
  if (controller.invalidatedToUncheck > 0) {
    if (controller.uncheckInvalidatedFilesTask == nullptr) controller.InitTasks();
    controller.uncheckInvalidatedFilesTask->Schedule("RO->RW strategy change");
    keep = false;
  }
  // A read-write folder takes local files into its own tree: the local-only
  // entries a read-only strategy kept aside are done with.
  controller.ClearLocalFilesTree();
}

SyncFileEntry* ReadWriteStrategy::OnLocalEntryFound(NewEntryRecord& record) {
  SyncFilesController& controller = GetController();
  const ShareContext& share = controller.GetShare();
  SyncFileEntry* existing = record.event.entry;
  bool folderReplaced = false;
  bool replacement = false;
  if (existing != nullptr) {
    folderReplaced = existing->IsFolder() && !record.local->IsFolder();
    if (existing->GetState() == SyncFileEntry::kStateCreated) {
      controller.GetListener().OnFileEntryChanged(existing, existing->GetState(),
                                                  record.local->GetState());
      replacement = true;
    }
    controller.EraseEntryFileId(existing);
  }
  SyncFileEntry* inserted = controller.InsertLocalEntry(*record.local);
  if (inserted == nullptr) return nullptr;
  // Published for the fast merge, which sends peers what lies past their
  // watermark of each owner; an entry left out reached them only by the
  // full merge, and never while the fast merge found anything else to send.
  controller.GetTree().UpdateOwnerTime(inserted);
  controller.AssignEntryFileId(inserted, inserted->GetFileId());
  controller.UpdateMaxSyncMTime(inserted);
  inserted->RaiseSubtreeChangeTime(
      share, controller.initialPeriodic ? inserted->GetMTime() : CachedWallClockSeconds());
  const auto [hash, hashLength] = inserted->GetHash();
  LogDebug(LogCategory::kFiles,
           "FC[%R]: new entry: \"%s\" state: size:%Lu mt:%t t:%t ot:%Lu type:%s hash:%D", LogTag(),
           record.event.path.c_str(), inserted->GetSize(), inserted->GetMTime(),
           inserted->GetTime(), inserted->GetOTime(), inserted->TypeName(), hash,
           static_cast<int>(hashLength));
  std::vector<SyncFileEntry*> children;
  const FileEntryArray& array = inserted->GetChildren();
  for (uint32_t i = 0; i < array.Size(); ++i) children.push_back(array.At(i));
  for (SyncFileEntry* child : children) {
    if (!child->ExistsOnDisk(false)) continue;
    if (child->GetType() == SyncFileEntry::kTypeStream) {
      child->ResetOwner();
      child->SetTime(inserted->GetTime());
      controller.StampLocalChange(child);
      const SyncFileEntry::PathFmt path = inserted->GetFullPathFmt();
      LogDebug(LogCategory::kFiles, "FC[%R]: update time for stream \"%s\" of entry %O to %u",
               LogTag(), child->GetDiskNameCStr(), Obj(path),
               static_cast<uint32_t>(inserted->GetTime()));
      controller.SaveFilesNow();
    } else if (folderReplaced) {
      RemoveEntry(child, true);
    }
  }
  controller.SaveFilesNow();
  if (replacement) {
    controller.GetListener().OnLocalFileUpdated(inserted);
  } else {
    controller.GetListener().OnLocalFileAdded(inserted);
  }
  return inserted;
}

bool ReadWriteStrategy::ShouldForceUpdateOwnEntry(const SyncFileEntry& entry, const PVInfo& disk) {
  if (!GetController().continuousFileTransfer || entry.GetType() != SyncFileEntry::kTypeFile) {
    return false;
  }
  return entry.IsHashEmpty() || disk.type != 0;
}

void ReadWriteStrategy::OnLocalEntryRemoved(const SyncFileInfo& /*info*/, SyncFileEntry* entry) {
  if (entry == nullptr) return;
  const SyncFileEntry::PathFmt path = entry->GetFullPathFmt();
  LogDebug(LogCategory::kFiles, "FC[%R]: processing removal for %O, exists = %d", LogTag(),
           Obj(path), entry->ExistsOnDisk(false) ? 1 : 0);
  RemoveEntry(entry, true);
}

SyncFileEntry* ReadWriteStrategy::HandleRename(const SyncFileInfo& from, const SyncFileInfo& to,
                                               SyncFileEntry* /*entry*/, int64_t /*value1*/,
                                               int64_t value2, const RenameCallback& callback) {
  return GetController().ProcessRename(from.GetPath(), to.GetPath(), std::string(), value2,
                                       callback);
}

void ReadWriteStrategy::OnStreamMissing(SyncFileEntry* stream) {
  SyncFileEntry* file = stream->GetParent();
  if (file != nullptr) {
    const SyncFileEntry::PathFmt path = file->GetFullPathFmt();
    LogDebug(LogCategory::kFiles, "FC[%R]: stream \"%s\" was not found in file %O, removing",
             LogTag(), stream->GetDiskNameCStr(), Obj(path));
  }
  RemoveEntry(stream, true);
}

void ReadWriteStrategy::RemoveEntry(SyncFileEntry* entry, bool removedLocally) {
  if (!removedLocally) {
    RemoveEntryKeepingFiles(entry, false, false);
    return;
  }
  PublishRemoval(entry);
}

namespace {

// A peer's entry this side was bringing of which nothing ever stood at its
// path: a file none of whose versions was moved into place (its download
// not done, or not begun), a folder or an empty file not yet made. Its
// absence is no deletion by the user, who never had it.
bool NothingOfItStoodHere(const SyncFileEntry& entry, const SyncFilesController& controller,
                          const ShareContext& share) {
  if (entry.GetState() != SyncFileEntry::kStateCreated || entry.IsOwnedByMe(share) ||
      entry.GetType() == SyncFileEntry::kTypeStream || entry.IsSystemPlaceholder() ||
      !entry.IsSelectedForDownload() || entry.IsIgnored() || entry.IsInvalidated() ||
      (entry.HasExtraPart19() && entry.GetPVInfo().type != 0) ||
      controller.ReplacedAStandingVersion(entry)) {
    return false;
  }
  if (entry.IsNonEmptyFile()) return !entry.HasAllPieces();
  return !entry.HasFlag(1, SyncFileEntry::kExists);
}

}  // namespace

void ReadWriteStrategy::PublishRemoval(SyncFileEntry* entry) {
  SyncFilesController& controller = GetController();
  const ShareContext& share = controller.GetShare();
  // What never stood here stays the peer's, and so do the folders above it:
  // a deletion of one of them published now would be newer than the peer's
  // file and take it from the peer too. They are applied again instead.
  std::unordered_set<const SyncFileEntry*> kept;
  // A folder whose removal this side applied for a peer is gone by the
  // agent's own hand, and so is what was left below it: what there never
  // stood here goes along, as the peer removed it. Only a standing entry,
  // or a folder made again for a peer's file, is removed by the user.
  const auto appliedForAPeer = [](const SyncFileEntry* e) {
    return e->GetState() != SyncFileEntry::kStateCreated && !e->IsForceUpdate();
  };
  bool byTheUser = !appliedForAPeer(entry);
  // The tree's root holds no state of its own.
  for (const SyncFileEntry* up = entry->GetParentRaw();
       byTheUser && up != nullptr && up->GetParentRaw() != nullptr; up = up->GetParentRaw()) {
    byTheUser = !appliedForAPeer(up);
  }
  for (SyncFileEntry::PostOrderIterator walk(entry); byTheUser && walk.Current() != nullptr;
       walk.Next()) {
    SyncFileEntry* current = walk.Current();
    if (!NothingOfItStoodHere(*current, controller, share)) continue;
    for (SyncFileEntry* up = current; up != nullptr && kept.insert(up).second;
         up = up == entry ? nullptr : up->GetParentRaw()) {
    }
  }
  std::vector<SyncFileEntry*> reapply;
  for (SyncFileEntry::PostOrderIterator walk(entry); walk.Current() != nullptr; walk.Next()) {
    SyncFileEntry* current = walk.Current();
    controller.ClearEntryFSErrors(current);
    const SyncFileEntry::PathFmt path = current->GetFullPathFmt();
    // A kept file's streams stay with it.
    if (current->GetType() == SyncFileEntry::kTypeStream &&
        kept.contains(current->GetParentRaw())) {
      continue;
    }
    if (kept.contains(current)) {
      current->SetForceUpdate(false);
      if (current->GetState() != SyncFileEntry::kStateCreated) continue;
      LogDebug(LogCategory::kFiles,
               "FC[%R]: %O is missing but never stood here (or holds what never did): no "
               "removal, applied again",
               LogTag(), Obj(path));
      if (current->IsNonEmptyFile() && current->IsInTree()) {
        current->StopTorrents("never stood here");
        controller.ClearEntryPieces(current);
      }
      ForgetDiskState(current);
      const SyncFileEntry* parent = current->GetParentRaw();
      if (current == entry || !kept.contains(parent) ||
          parent->GetState() != SyncFileEntry::kStateCreated) {
        reapply.push_back(current);
      }
      continue;
    }
    if (current->GetState() != SyncFileEntry::kStateCreated && !current->IsForceUpdate()) {
      if (current->HasExtraPart19() && current->GetPVInfo().type != 0) {
        LogDebug(LogCategory::kFiles, "FC[%R]: reset pvinfo for removed entry %O, type = %s",
                 LogTag(), Obj(path), SyncFileEntry::TypeName(current->GetPVInfo().type));
        current->ClearPVInfo(share);
        controller.SaveFilesNow();
      }
      continue;
    }
    LogDebug(LogCategory::kFiles, "FC[%R]: processing entry removal %O, type = %s", LogTag(),
             Obj(path), current->TypeName());
    controller.GetListener().OnLocalFileDeleted(current);
    const SyncFileId fileId = current->GetFileId();
    current->MarkDeletedLocally(share);
    current->ClearPVInfo(share);
    if (fileId.IsValid()) controller.RemoveFileIdFromIndex(fileId);
    controller.StampLocalChange(current);
    controller.SaveFilesNow();
  }
  // The highest ones kept bring the rest below them.
  for (SyncFileEntry* top : reapply) controller.QueueFileEntryJob(top);
  if (!reapply.empty()) controller.SaveFilesNow();
  entry->RaiseSubtreeChangeTime(share, CachedWallClockSeconds());
}

void ReadWriteStrategy::QueueRemovePath(SyncFileEntry* entry, bool fromAll) {
  GetController().QueueEntryJob(std::make_unique<RemovePathJob>(GetController(), entry, fromAll));
}
