/*
 * Runs a folder this agent may not write: a local edit or deletion does not become a new version,
 * but is either kept and marked invalidated or undone by applying the remote version again.
 * OnLocalEntryFound and OnLocalEntryRemoved take changes from disk, ShouldRecreateFromRemote
 * decides by overwrite mode and selection, and the result goes to SetInvalidated or RecreateEntry.
 * Paths the folder's tree lacks live in a second tree, the local files tree, marked by an OTime of
 * kLocalOnlyEventId. SetInvalidated keeps three things in step: the entry's flag, the controller's
 * invalidatedFileCount and keptDeleted_, the paths last told as deleted.
 */
#include "fs/strategy/ReadOnlyStrategy.h"

#include <cstdint>
#include <memory>
#include <vector>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/FolderParams.h"
#include "core/TransferSettings.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/FSEvent.h"
#include "fs/FileEntryIterators.h"
#include "fs/FilesControllerListener.h"
#include "fs/NewEntryRecord.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileInfo.h"
#include "fs/SyncFilesController.h"
#include "fs/jobs/RemovePathJob.h"
#include "fs/jobs/RemoveUnknownPathJob.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "logging/Log.h"
#include "util/StringSerializable.h"

namespace {

// The children of entry, taken before a walk that may change the array.
std::vector<SyncFileEntry*> ChildrenOf(const SyncFileEntry& entry) {
  std::vector<SyncFileEntry*> children;
  const FileEntryArray& array = entry.GetChildren();
  for (uint32_t i = 0; i < array.Size(); ++i) children.push_back(array.At(i));
  return children;
}

// What the storage says of the entry's file now.
SyncFileInfo FreshInfo(const SyncFileEntry& entry, const ShareContext& share) {
  const std::string path = entry.GetFullPath();
  return share.bridge != nullptr ? share.bridge->CreateFileInfo(path)
                                 : SyncFileInfo::CreateLocal(path);
}

// The file information holds a path whose query failed for another reason
// than the path being absent.
bool HasReadError(const SyncFileInfo& info) {
  return info.HasPath() && info.Exists() && info.GetError().IsError();
}

}  // namespace

ReadOnlyStrategy::ReadOnlyStrategy(SyncFilesController& controller)
    : FilesControllerStrategy(controller) {
  // The access byte's read-only values: 1, and 3 for a virtual controller.
  constexpr uint8_t kReadOnlyVirtual = 3;
  // Constructing the strategy already changes the controller: its kind turns read-only here,
  // before OnActivated runs.
  controller.kind =
      controller.IsVirtualKind() ? kReadOnlyVirtual : static_cast<uint8_t>(kFolderModeReadOnly);
}

ReadOnlyStrategy* ReadOnlyStrategy::CastPrevious(const Ptr& strategy) {
  return CastPreviousAs<ReadOnlyStrategy>(strategy);
}

// The previous strategy is not looked at: each activation asks for the pending scan, which then
// finds what differs on disk.
void ReadOnlyStrategy::OnActivated(const Ptr& /*previous*/, bool& keep) {
  keep = true;
}

bool ReadOnlyStrategy::ConfirmRemovalsWithMountCheck(const SyncFileEntry* entry) const {
  return entry->GetOTime() != UINT64_MAX;
}

int32_t ReadOnlyStrategy::OverwriteMode() const {
  return GetController().GetOverwriteChanges();
}

// Before the base class is asked, each created entry of the subtree that is not yet selected is
// brought in line with the disk: an existing file's version is recorded, its pieces are dropped
// and its invalidated flag is cleared. A null entry answers false.
bool ReadOnlyStrategy::SelectForDownload(SyncFileEntry* entry, bool select) {
  if (entry == nullptr) return false;
  SyncFilesController& controller = GetController();
  const ShareContext& share = controller.GetShare();
  for (SyncFileEntry::PostOrderIterator walk(entry); walk.Current() != nullptr; walk.Next()) {
    SyncFileEntry* current = walk.Current();
    if (current->GetState() != SyncFileEntry::kStateCreated || current->IsSelectedForDownload()) {
      continue;
    }
    const SyncFileInfo info = FreshInfo(*current, share);
    if (info.Exists()) {
      current->SetPVInfo(PVInfo::FromFileInfo(info, share), share);
      controller.ClearEntryPieces(current);
    }
    // Cleared on the entry itself rather than through this class's SetInvalidated: the count
    // covers selected entries only, and this one is still unselected, so there is nothing to
    // lower.
    current->SetInvalidated(share, false);
    const SyncFileEntry::PathFmt path = current->GetFullPathFmt();
    LogDebug(LogCategory::kFiles, "FC[%R] (R/O): entry %O is now selected for download", LogTag(),
             Obj(path));
    controller.SaveFilesNow();
  }
  return FilesControllerStrategy::SelectForDownload(entry, select);
}

bool ReadOnlyStrategy::AllowsLocalChange(const SyncFileInfo& info, SyncFileEntry* entry) {
  SyncFilesController& controller = GetController();
  // With the setting and continuousFileTransfer both on, a path the tree lacks, or holds in a
  // state other than created, is queued for removal from disk and its event refused. Otherwise an
  // unknown path is let through, to end in the local files tree, and a known one must pass the
  // controller's filters.
  if (controller.GetSettings().GetBool(TransferSettings::kSyncRoDeleteUnknownFiles) &&
      controller.continuousFileTransfer &&
      (entry == nullptr || entry->GetState() != SyncFileEntry::kStateCreated)) {
    LogDebug(LogCategory::kFiles,
             "FC[%R] (R/O): Will remove unknown entry \"%s\" (R/O) due to "
             "sync_ro_delete_unknown_files flag",
             LogTag(), info.GetPath().c_str());
    controller.QueueEntryJob(
        std::make_unique<RemoveUnknownPathJob>(controller, info.GetPath(), info.GetEntryType()));
    return false;
  }
  if (entry != nullptr) return controller.CheckStrategyFilters(entry, info);
  return true;
}

// Only mode 1 has work to do here: it undoes the changes kept so far. The argument is not stored;
// OverwriteMode, which the recreate path consults, reads the controller's own value. The core lock
// is held for the whole walk.
void ReadOnlyStrategy::SetOverwriteMode(int32_t mode) {
  ScopedCoreLock lock;
  LogDebug(LogCategory::kFiles, "FC[%R] (R/O): change overwrite mode to %d", LogTag(), mode);
  if (mode != 1) return;
  SyncFilesController& controller = GetController();
  LogDebug(LogCategory::kFiles,
           "FC[%R] (R/O): recreating entries (%d) in overwrite mode for sync folder \"%s\"",
           LogTag(), static_cast<int>(controller.invalidatedFileCount), GetFolderPath().c_str());
  RecreateInvalidatedEntries(nullptr);
}

// Returns null on every path, because a local version never enters the folder's tree. The order of
// the tests matters: unknown paths leave first, then a remote version that wins is applied, and
// only what is left is compared and kept as a local change.
SyncFileEntry* ReadOnlyStrategy::OnLocalEntryFound(NewEntryRecord& record) {
  SyncFilesController& controller = GetController();
  const ShareContext& share = controller.GetShare();
  SyncFileEntry* entry = controller.FindEntryByPathVector(record.local->GetRootDescriptor()->path);
  if (entry == nullptr) {
    OnUnknownLocalEntry(record);
    return nullptr;
  }
  // A file now stands where the folder was, so everything below it is gone from disk. The children
  // are taken as local deletions before the entry itself is judged.
  if (entry->IsFolder() && !record.local->IsFolder()) {
    for (SyncFileEntry* child : ChildrenOf(*entry)) RemoveEntry(child, true);
  }
  if (ShouldRecreateFromRemote(entry, record.local.get())) {
    RecreateEntry(record.Info(), entry, record.local->GetHashVector());
    return nullptr;
  }
  const SyncFileEntry::PathFmt path = record.local->GetFullPathFmt();
  const SyncFileEntry::AllFmt localDump = record.local->GetAllFmt(share);
  const SyncFileEntry::AllFmt treeDump = entry->GetAllFmt(share);
  // Type, size and hash must all match; a different modification time alone does not count as an
  // edit. An empty hash is refused because two unknown hashes would compare equal and prove
  // nothing.
  if (entry->IsInvalidated() && entry->IsNonEmptyFile() && !entry->IsHashEmpty() &&
      record.local->GetType() == entry->GetType() && record.local->GetSize() == entry->GetSize() &&
      record.local->GetHashVector() == entry->GetHashVector()) {
    // The known version stands here again: nothing is kept apart any more.
    LogDebug(LogCategory::kFiles, "FC[%R] (R/O): Local file %O holds its known version again",
             LogTag(), Obj(path));
    // This has to come before RecreateEntry, which clears the flag on the entry alone: once the
    // flag is down, the count would no longer be lowered nor the listener told.
    SetInvalidated(entry, false, true);
    RecreateEntry(record.Info(), entry, record.local->GetHashVector());
    return nullptr;
  }
  LogDebug(LogCategory::kFiles, "FC[%R] (R/O): Local file %O updated, will invalidate, %O != %O",
           LogTag(), Obj(path), Obj(localDump), Obj(treeDump));
  SetInvalidated(entry, true, true);
  return nullptr;
}

// For an invalidated file the question is whether the disk holds news since it was last told, not
// whether it differs from the entry, which is already known. Other entries go to the base test.
bool ReadOnlyStrategy::OnEntryUpdated(SyncFileEntry* entry, const SyncFileInfo& info) {
  if (!entry->IsInvalidated() || entry->GetState() != SyncFileEntry::kStateCreated ||
      !entry->IsNonEmptyFile()) {
    return FilesControllerStrategy::OnEntryUpdated(entry, info);
  }
  const bool toldDeleted = keptDeleted_.count(entry->GetFullPath()) != 0;
  // A missing file is news unless its deletion was already told, and a file that is back after a
  // told deletion is news as well.
  if (!info.Exists()) return !toldDeleted;
  if (toldDeleted) return true;
  const ShareContext& share = GetController().GetShare();
  // Here a match is the news. An edited file that still differs was told before and gives false;
  // one that matches the entry may hold the known version again, which OnLocalEntryFound settles
  // by hash.
  return PVInfo::FromEntry(*entry, share, true)
      .IsSame(PVInfo::FromFileInfo(info, share), share, true);
}

// Mode 1 lets the remote version win in all cases, and so does a selected entry of a selective
// folder in any mode. Mode 2 compares times, only while initialPeriodic is set and a local file is
// given: entry 200 against local 150 is recreated, 150 against 150 too, 150 against 200 is kept. A
// removal passes null for local, so mode 2 alone does not bring a deleted file back.
bool ReadOnlyStrategy::ShouldRecreateFromRemote(SyncFileEntry* entry, const SyncFileEntry* local) {
  const int32_t mode = OverwriteMode();
  if (mode == 1) return true;
  SyncFilesController& controller = GetController();
  if (controller.selectiveSync && entry->IsSelectedForDownload()) return true;
  if (local == nullptr || mode != 2 || !controller.initialPeriodic) return false;
  if (entry->GetState() != SyncFileEntry::kStateCreated) return false;
  return entry->GetMTime() >= local->GetMTime();
}

// Readies an entry for having its remote version applied over what is on disk, then queues it. The
// caller supplies the hash of the disk version: the scanned one from OnLocalEntryFound, an empty
// one when the content was not hashed.
void ReadOnlyStrategy::RecreateEntry(const SyncFileInfo& info, SyncFileEntry* entry,
                                     const ByteVector& hash) {
  SyncFilesController& controller = GetController();
  const ShareContext& share = controller.GetShare();
  controller.ClearEntryPieces(entry);
  entry->SetForceUpdate(false);
  // The path is there but could not be read, so its version is unknown: the recorded version and
  // file id stay as they are and nothing is queued.
  if (HasReadError(info)) {
    LogDebug(LogCategory::kFiles,
             "FC[%R] (R/O): unable to obtain file info for entry \"%s\", error: %O. Won't "
             "recreate entry right now (R/O)",
             LogTag(), info.GetPath().c_str(), Obj(info.GetError()));
    return;
  }
  const SyncFileEntry::PathFmt path = entry->GetFullPathFmt();
  // The version found on disk is recorded, not the wanted one, so the entry job starts from the
  // real state. An info without a path, as from RecreateSubtree, has no version to record; the
  // entry is marked with a pending disk operation instead, except for streams.
  if (info.HasPath()) {
    PVInfo version = PVInfo::FromFileInfo(info, share);
    version.hash = hash;
    entry->SetPVInfo(version, share);
    entry->SetFileId(info.GetFileId());
  } else if (entry->GetType() != SyncFileEntry::kTypeStream) {
    LogDebug(LogCategory::kFiles,
             "FC[%R] (R/O): set fs error for entry %O, type %d, will be recreated (R/O)", LogTag(),
             Obj(path), static_cast<int>(entry->GetType()));
    entry->SetPendingDiskOperation(true);
  }
  LogDebug(LogCategory::kFiles, "FC[%R] (R/O): will recreate entry %O, type %d", LogTag(),
           Obj(path), static_cast<int>(entry->GetType()));
  if (OverwriteMode() != 1 && controller.selectiveSync) {
    controller.UpdateEntryFlag(entry, false);
  } else {
    // Touches the entry's flag only. RecreateInvalidatedEntries lowers the count itself, once for
    // its whole walk.
    entry->SetInvalidated(share, false);
  }
  controller.QueueEntryApply(entry, false);
  controller.SaveFilesNow();
}

void ReadOnlyStrategy::SetInvalidated(SyncFileEntry* entry, bool invalidate, bool notify) {
  // The base interface carries no kind, so an invalidation through it counts as an edit. A
  // deletion has to use the form with four arguments to be remembered in keptDeleted_.
  SetInvalidated(entry, invalidate, notify, InvalidatedKind::kChanged);
}

// Example: an edit of a selected file raises the count to 1 and is told as kChanged. Deleting the
// file then leaves the flag and the count as they are but is told as kDeleted, since the kind
// differs. A second report of the same deletion is silent.
void ReadOnlyStrategy::SetInvalidated(SyncFileEntry* entry, bool invalidate, bool notify,
                                      InvalidatedKind kind) {
  SyncFilesController& controller = GetController();
  const SyncFileEntry::PathFmt path = entry->GetFullPathFmt();
  LogDebug(LogCategory::kFiles, "FC[%R] (R/O): Set invalidate to %d for entry %O", LogTag(),
           invalidate ? 1 : 0, Obj(path));
  // Must be read before the flag is written below, or it would find no change at all.
  const bool changed = entry->IsInvalidated() != invalidate;
  // A kept change told as one kind and now of the other (an edited file
  // deleted, a deleted one made again) is told again, and only then.
  const std::string where = entry->GetFullPath();
  // The erase also reads the former kind. The path goes back in only for a deletion, so an edit or
  // a clear drops it.
  const bool toldDeleted = keptDeleted_.erase(where) != 0;
  if (invalidate && kind == InvalidatedKind::kDeleted) keptDeleted_.insert(where);
  const bool retold = invalidate && !changed && toldDeleted != (kind == InvalidatedKind::kDeleted);
  entry->SetInvalidated(controller.GetShare(), invalidate);
  // The count follows the flag: a second edit of an invalidated file, or a
  // clear of a flag that was never set, leaves it alone, and it never wraps
  // below 0.
  if (entry->IsSelectedForDownload() && (changed || retold)) {
    if (changed && invalidate) {
      ++controller.invalidatedFileCount;
    } else if (changed && controller.invalidatedFileCount != 0) {
      --controller.invalidatedFileCount;
    }
    if (notify) {
      // Also called when the flag is cleared, and the entry already carries its new flag by then,
      // so a listener has to read the flag and not take the call itself as an invalidation.
      controller.GetListener().OnFileInvalidated(entry, kind);
      controller.GetListener().OnInvalidatedFileCountChanged();
    }
  }
  controller.SaveFilesNow();
}

// Three cases: a copy in the local files tree is dropped, a created entry is fetched again or kept
// as a local deletion, and for an entry in another state the marks are cleared. A null entry needs
// nothing.
void ReadOnlyStrategy::OnLocalEntryRemoved(const SyncFileInfo& info, SyncFileEntry* entry) {
  if (entry == nullptr) return;
  SyncFilesController& controller = GetController();
  // Tested before the state, so that an entry of the local files tree does not get into the
  // recreate or remove paths, which are meant for entries the peers know.
  if (entry->GetOTime() == kLocalOnlyEventId) {
    LogDebug(LogCategory::kFiles,
             "FC[%R] (R/O): Removing cached entry \"%s\" from local files tree, removed locally",
             LogTag(), info.GetPath().c_str());
    // What was made here below it goes too, each before its folder (a
    // folder left empty goes with its last child).
    std::vector<SyncFileEntry*> gone;
    // The pointers are collected first because the conversion to stubs below changes the tree this
    // iterator walks.
    for (SyncFileEntry::PostOrderIterator walk(entry); walk.Current() != nullptr; walk.Next()) {
      gone.push_back(walk.Current());
    }
    SyncFileEntryTree* local = GetLocalFilesTree();
    for (SyncFileEntry* current : gone) {
      // The flag goes down before the listener hears of it. The count is left alone, as
      // OnUnknownLocalEntry does not raise it for files made here.
      if (current->IsInvalidated()) {
        current->SetInvalidated(controller.GetShare(), false);
        controller.GetListener().OnFileInvalidated(current, InvalidatedKind::kAdded);
      }
      if (local != nullptr && !SyncFileEntryTree::IsStub(*current)) {
        local->ConvertToStubAndCleanup(current);
      }
    }
    return;
  }
  if (entry->GetState() == SyncFileEntry::kStateCreated) {
    if (ShouldRecreateFromRemote(entry, nullptr)) {
      RecreateSubtree(entry);
    } else {
      RemoveEntry(entry, true);
    }
    return;
  }
  LogDebug(LogCategory::kFiles, "FC[%R] (R/O): reset invalidated flag for file \"%s\"", LogTag(),
           info.GetPath().c_str());
  // The folder no longer has this entry as created, and the file kept here is now gone too, so
  // there is no local change left to warn of. Going through SetInvalidated keeps the count right.
  for (SyncFileEntry::PostOrderIterator walk(entry); walk.Current() != nullptr; walk.Next()) {
    if (walk.Current()->IsInvalidated()) SetInvalidated(walk.Current(), false, true);
  }
}

// Undoes a local deletion for the entry and all below it. Each file id is erased first, since it
// named a file that is gone.
void ReadOnlyStrategy::RecreateSubtree(SyncFileEntry* entry) {
  SyncFilesController& controller = GetController();
  const ShareContext& share = controller.GetShare();
  const bool unselect = OverwriteMode() != 1 && controller.selectiveSync;
  for (SyncFileEntry::d_iterator walk(entry); walk.Current() != nullptr; walk.Next()) {
    SyncFileEntry* current = walk.Current();
    controller.EraseEntryFileId(current);
    if (unselect) {
      controller.UpdateEntryFlag(current, false);
    } else if (current->GetState() == SyncFileEntry::kStateCreated) {
      // The recorded disk version is dropped, and the empty info then makes RecreateEntry take its
      // branch for a missing file. An entry in another state has nothing to fetch and only loses
      // its flag.
      current->ClearPVInfo(share);
      RecreateEntry(SyncFileInfo::CreateEmpty(), current, ByteVector());
    } else {
      current->SetInvalidated(share, false);
    }
    controller.SaveFilesNow();
  }
}

// Fatal on purpose: a rename has to reach this strategy as a removal plus a creation.
SyncFileEntry* ReadOnlyStrategy::HandleRename(const SyncFileInfo& /*from*/,
                                              const SyncFileInfo& /*to*/, SyncFileEntry* /*entry*/,
                                              int64_t /*value1*/, int64_t /*value2*/,
                                              const RenameCallback& /*callback*/) {
  ASSERT_FATAL();
}

void ReadOnlyStrategy::OnStreamMissing(SyncFileEntry* stream) {
  // The empty info is enough, because OnLocalEntryRemoved uses it only for log lines and decides
  // by the entry.
  OnLocalEntryRemoved(SyncFileInfo::CreateEmpty(), stream);
}

void ReadOnlyStrategy::RemoveEntry(SyncFileEntry* entry, bool subtree) {
  RemoveEntry(entry, subtree, true);
}

// The second argument is the interface's removedLocally. False takes the shared removal that keeps
// files on disk. True means the files are already gone: the entries stay in the tree, lose their
// disk state, and non-empty files are kept as local deletions.
void ReadOnlyStrategy::RemoveEntry(SyncFileEntry* entry, bool subtree, bool notify) {
  if (!subtree) {
    RemoveEntryKeepingFiles(entry, false, notify);
    return;
  }
  SyncFilesController& controller = GetController();
  for (SyncFileEntry::PostOrderIterator walk(entry); walk.Current() != nullptr; walk.Next()) {
    SyncFileEntry* current = walk.Current();
    ForgetDiskState(current);
    if (IsSelective()) controller.UpdateEntryFlag(current, false);
    // Folders and empty files have had their disk state forgotten above but get no invalidated
    // mark. RecreateInvalidatedEntries finds them by other means.
    if (current->GetState() != SyncFileEntry::kStateCreated || !current->IsNonEmptyFile()) {
      continue;
    }
    if (current->GetType() == SyncFileEntry::kTypeFile) {
      SetInvalidated(current, true, notify, InvalidatedKind::kDeleted);
    }
    const bool stopped = current->StopTorrents("ReadOnlyStrategy::RemoveEntry");
    // Pieces describe data that is no longer on disk. An entry that held none and had no torrent
    // to stop needs no new job.
    if (stopped || current->GetHavePieces() != 0) {
      controller.ClearEntryPieces(current);
      controller.QueueFileEntryJob(current);
    }
  }
}

FilesControllerStrategy::EntryList& ReadOnlyStrategy::FilterRemoteEntries(EntryList& list,
                                                                          size_t limit) {
  SyncFileEntry& root = GetController().GetTree().GetRoot();
  size_t visited = 0;
  // The limit bounds the entries visited, not those added: with a limit of 100, an invalidated
  // entry in 101st place of the walk is not appended.
  for (SyncFileEntry::PostOrderIterator walk(&root); walk.Current() != nullptr && visited < limit;
       walk.Next(), ++visited) {
    if (walk.Current()->IsInvalidated()) list.push_back(walk.Current());
  }
  return list;
}

// Returns true when the entry was invalidated, even if RecreateEntry then puts it off over a read
// error. The count is the caller's to lower.
bool ReadOnlyStrategy::RecreateInvalidated(SyncFileEntry* entry) {
  if (!entry->IsInvalidated()) return false;
  SyncFilesController& controller = GetController();
  const ShareContext& share = controller.GetShare();
  entry->SetInvalidated(share, false);
  controller.ClearEntryPieces(entry);
  controller.GetListener().OnEntryErrorsChanged(entry);
  RecreateEntry(FreshInfo(*entry, share), entry, ByteVector());
  return true;
}

// Undoes the kept changes at and below entry, or in the whole tree for null, and returns how many
// there were. The ancestors are handled first, from the top down, so that the folders a file needs
// are queued before it.
uint32_t ReadOnlyStrategy::RecreateInvalidatedEntries(SyncFileEntry* entry) {
  SyncFilesController& controller = GetController();
  const ShareContext& share = controller.GetShare();
  SyncFileEntry* start = entry != nullptr ? entry : &controller.GetTree().GetRoot();
  uint32_t count = 0;
  std::vector<SyncFileEntry*> chain;
  for (SyncFileEntry* up = start->GetParent(); up != nullptr; up = up->GetParent()) {
    chain.insert(chain.begin(), up);
  }
  // The start entry itself is taken by the walk below.
  for (SyncFileEntry* current : chain) {
    if (current->IsNonEmptyFile()) {
      if (RecreateInvalidated(current)) ++count;
    } else {
      controller.QueueEntryApply(current, false);
    }
  }
  for (SyncFileEntry::d_iterator walk(start); walk.Current() != nullptr; walk.Next()) {
    SyncFileEntry* current = walk.Current();
    if (current->IsTreeRoot()) continue;
    if (current->IsInvalidated()) {
      if (RecreateInvalidated(current)) ++count;
    } else if (!current->IsNonEmptyFile() && current->ShouldDownload(share)) {
      controller.QueueEntryApply(current, false);
    }
  }
  // Entries queued above stay queued, but without a kept change undone there is no scan to force
  // and nothing to announce.
  if (count == 0) return 0;
  LowerInvalidatedCount(count);
  controller.ForceNextPeriodicScan("Profile parameter change: overwrite_changes");
  controller.GetListener().OnEntryToAnnounce(nullptr);
  return count;
}

void ReadOnlyStrategy::LowerInvalidatedCount(uint32_t by) {
  SyncFilesController& controller = GetController();
  if (controller.invalidatedFileCount == 0) return;
  // Clamped because the walk also counts unselected invalidated entries, which the controller's
  // count leaves out: 3 lowered by 5 gives 0, not a wrapped value.
  controller.invalidatedFileCount =
      controller.invalidatedFileCount > by ? controller.invalidatedFileCount - by : 0;
  controller.GetListener().OnInvalidatedFileCountChanged();
}

void ReadOnlyStrategy::QueueRemovePath(SyncFileEntry* entry, bool fromAll) {
  // Removing a path from all peers needs write access, so such a request must not get here.
  if (fromAll) ASSERT_FATAL();
  SyncFilesController& controller = GetController();
  controller.QueueEntryJob(std::make_unique<RemovePathJob>(controller, entry, false));
}

void ReadOnlyStrategy::OnSecretChanged() {
  // The controller has the new key while this strategy is still asked, so this is where kept local
  // changes are undone before a read-write strategy takes over.
  if (GetController().HasWriteAccess()) SetOverwriteMode(1);
}

bool ReadOnlyStrategy::IsParentKnown(const FSEvent& event) {
  return FilesControllerStrategy::IsParentKnown(event) || GetParentEntry(event) != nullptr;
}

// Falls back to the local files tree, so that a new path inside a folder made here is not dropped
// for an unknown parent. For a/b/c the folder a/b is looked up; a path of one part has no parent
// to look for and gives null.
SyncFileEntry* ReadOnlyStrategy::GetParentEntry(const FSEvent& event) {
  if (event.parent != nullptr) return event.parent;
  SyncFileEntryTree* local = GetLocalFilesTree();
  if (local == nullptr || event.relative.Size() < 2) return nullptr;
  const PathVector parent = PathVector::FromString(event.relative.Join(event.relative.Size() - 1),
                                                   event.relative.GetSeparator());
  SyncFileEntry* found = local->FindEntryByPathVector(&local->GetRoot(), parent);
  return found != nullptr && found->IsFolder() ? found : nullptr;
}

bool ReadOnlyStrategy::ShouldPerformJob(SyncFileEntry* entry, const PVInfo& known,
                                        const PVInfo& current, bool forced) {
  if (FilesControllerStrategy::ShouldPerformJob(entry, known, current, forced) || forced) {
    return true;
  }
  // Outside mode 1 an entry with a known disk version gets its job even where the base sees no
  // need for one. A known type of 0 means there is no such version.
  if (entry->HasExtraPart19() || known.type == 0 || OverwriteMode() == 1) return false;
  const SyncFileEntry::PathFmt path = entry->GetPathFmt();
  const PVInfo::FormatArg knownArg(known, GetController().GetShare());
  LogDebug(LogCategory::kFiles,
           "FC[%R] (R/O): (R/O) force perform job for entry %O with known state %O", LogTag(),
           Obj(path), Obj(knownArg));
  return true;
}

// Only kind 1 is decided here. The forced update is tested before the hash, so such an entry is
// indexed from disk even with an empty hash.
int ReadOnlyStrategy::ChooseDataSource(SyncFileEntry* entry, int kind) {
  if (kind != 1) return FilesControllerStrategy::ChooseDataSource(entry, kind);
  if (entry == nullptr) return 2;
  if (entry->IsForceUpdate()) return 1;
  if (entry->IsHashEmpty()) return 2;
  const SyncFileInfo info = FreshInfo(*entry, GetController().GetShare());
  // Data of another size cannot be the wanted version: an entry of 1000 bytes with 900 on disk
  // goes to the network. The negative test comes first, since the cast would turn -1 into a huge
  // size.
  if (info.GetSize() < 0 || static_cast<uint64_t>(info.GetSize()) != entry->GetSize()) return 2;
  if (OverwriteMode() != 1) return 1;
  const TransferSettings& settings = GetController().GetSettings();
  if (settings.GetBool(TransferSettings::kPreferNetOverDiskOperations)) return 2;
  return settings.GetBool(TransferSettings::kPreferNetOverDiskOperationsForced) ? 2 : 1;
}

bool ReadOnlyStrategy::VerifyBeforeRemoval(SyncFileEntry* entry) {
  // Dropping a local-only entry loses just a cached copy, which the next scan makes again if the
  // file is still there, so the drive need not be checked.
  return entry->GetOTime() != kLocalOnlyEventId;
}

SyncFileEntry* ReadOnlyStrategy::FindLocalOnlyEntry(const PathVector& relative) {
  SyncFileEntryTree* local = GetLocalFilesTree();
  if (local == nullptr || relative.IsEmpty()) return nullptr;
  SyncFileEntry* found = local->FindEntryByPathVector(&local->GetRoot(), relative);
  // The root, stubs and entries without the local-only mark do not stand for something made here.
  if (found == nullptr || found->GetParentRaw() == nullptr || SyncFileEntryTree::IsStub(*found) ||
      found->GetOTime() != kLocalOnlyEventId) {
    return nullptr;
  }
  return found;
}

// Answers kChanged for an entry without any mark too, so the result means something only for an
// invalidated entry.
InvalidatedKind ReadOnlyStrategy::GetKeptKind(const SyncFileEntry& entry) const {
  if (entry.GetOTime() == kLocalOnlyEventId) return InvalidatedKind::kAdded;
  return keptDeleted_.count(entry.GetFullPath()) != 0 ? InvalidatedKind::kDeleted
                                                      : InvalidatedKind::kChanged;
}

// A scan lists only what exists, so files made here and since deleted would go unnoticed. Each
// such child is queued for a check by path; nothing is removed in this method.
CoTask::BaseTask<std::suspend_never> ReadOnlyStrategy::CheckLocalOnlyChildren(
    SyncFileEntry* folder, const std::set<std::string>& names) {
  SyncFileEntryTree* local = GetLocalFilesTree();
  if (local != nullptr && folder != nullptr) {
    SyncFileEntry* cached =
        folder->IsTreeRoot()
            ? &local->GetRoot()
            : local->FindEntryByPathVector(&local->GetRoot(), folder->GetFullPathVector());
    if (cached != nullptr) {
      for (SyncFileEntry* child : ChildrenOf(*cached)) {
        if (SyncFileEntryTree::IsStub(*child)) continue;
        if (names.count(child->GetDiskName()) == 0) {
          GetController().QueueCheckFileOnFSEvent(child->GetFullPath());
        }
      }
    }
  }
  co_return;
}

// The same rule as ShouldRecreateFromRemote, applied to two versions: in mode 2 the remote one
// wins when newer or equally old, and a side with type 0 leaves the local one in place.
bool ReadOnlyStrategy::PreferRemoteVersion(const PVInfo& local, const PVInfo& remote) {
  const int32_t mode = OverwriteMode();
  if (mode == 1) return true;
  if (mode != 2 || local.type == 0 || remote.type == 0) return false;
  return ExtendUInt32Sentinel(remote.mtime) >= ExtendUInt32Sentinel(local.mtime);
}

SyncFileEntryTree* ReadOnlyStrategy::GetLocalFilesTree() {
  return &GetController().GetLocalFilesTree();
}

// Records a path that the folder's tree lacks in the local files tree, then scans it if it is a
// folder or reports it once if it is a file.
void ReadOnlyStrategy::OnUnknownLocalEntry(NewEntryRecord& record) {
  SyncFilesController& controller = GetController();
  const ShareContext& share = controller.GetShare();
  SyncFileEntryTree* local = GetLocalFilesTree();
  if (local == nullptr) return;
  const SyncFileEntry& found = *record.local;
  const PathVector& path = found.GetRootDescriptor()->path;
  const SyncFileEntry::PathFmt pathArg = found.GetFullPathFmt();
  SyncFileEntry* cached = local->FindEntryByPathVector(&local->GetRoot(), path);
  if (cached != nullptr) {
    PVInfo::CompareOptions options;
    options.ctimeMode = share.GetExactCtimeTimestampsMode() == 3 ? 3 : 0;
    const PVInfo cachedVersion = PVInfo::FromEntry(*cached, share, false);
    if (!cachedVersion.IsSameVersion(PVInfo::FromEntry(found, share, false), share, options)) {
      LogDebug(LogCategory::kFiles,
               "FC[%R] (R/O): entry %O was found in local tree, but was changed (R/O)", LogTag(),
               Obj(pathArg));
      *cached = found;
      // The assignment replaced the OTime as well. Without the mark set again, OnLocalEntryRemoved
      // would take this copy for an entry of the folder.
      cached->SetOTime(kLocalOnlyEventId);
    }
  } else {
    LogDebug(LogCategory::kFiles, "FC[%R] (R/O): entry %O was not found in local/common tree (R/O)",
             LogTag(), Obj(pathArg));
    cached = local->UpdateEntryCopy(found);
    if (cached == nullptr) {
      // Folders of the path the local files tree lacks come from the
      // folder's tree, or (scans go parents first, so hardly ever) as plain
      // folders made for the path.
      for (size_t length = 1; length < path.Size(); ++length) {
        const PathVector prefix = PathVector::FromString(path.Join(length), path.GetSeparator());
        if (local->FindEntryByPathVector(&local->GetRoot(), prefix) != nullptr) continue;
        SyncFileEntry* known = controller.FindEntryByPathVector(prefix);
        SyncFileEntry folder = known != nullptr
                                   ? SyncFileEntry(*known)
                                   : SyncFileEntry(share, prefix, SyncFileEntry::kTypeFolder);
        folder.GetRootDescriptor()->path = prefix;
        SyncFileEntry* made = local->UpdateEntryCopy(folder);
        if (made == nullptr) break;
        made->SetFlag(3, SyncFileEntry::kPendingFolderScan, false);
        made->SetOTime(kLocalOnlyEventId);
      }
      cached = local->UpdateEntryCopy(found);
    }
    if (cached == nullptr) return;
    cached->SetOTime(kLocalOnlyEventId);
  }
  cached->SetTime(CachedWallClockSeconds());
  if (cached->IsFolder()) {
    controller.ScanFoundFolder(cached, record.event.path, record.context);
    return;
  }
  // A file made here is a local change kept as much as an edit is: the
  // folder's warning names it. Only the mark: the copy keeps its pieces, or
  // the next scan would find it changed and hash it again.
  if (!cached->IsInvalidated()) {
    cached->SetFlag(0, SyncFileEntry::kInvalidated, true);
    controller.GetListener().OnFileInvalidated(cached, InvalidatedKind::kAdded);
  }
}
