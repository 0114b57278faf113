// Renames found on disk: the storage reports a rename as a vanished and an
// appeared path. The file-id map pairs them (the rename check of a new
// path), the vanished path's check turns the pair into a rename candidate,
// and ProcessLocalRename moves the entry subtree: created entries are copied
// to the new place with their content and the old ones marked deleted, so
// peers see a deletion and a creation of equal content instead of a new
// upload.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/CoreClock.h"
#include "core/PeerID.h"
#include "fs/FCJobBuilder.h"
#include "fs/FSEvent.h"
#include "fs/FSEventCheckParams.h"
#include "fs/FileEntryIterators.h"
#include "fs/FilesControllerListener.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileInfo.h"
#include "fs/SyncFilesController.h"
#include "fs/jobs/CheckFileOnFSEventJob.h"
#include "fs/storage/FileIDStorage.h"
#include "fs/storage/PeerIDStorage.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "logging/Log.h"
#include "util/PathRelation.h"
#include "util/StringSerializable.h"
#include "util/posix/NormalizeUnicode.h"

namespace {

std::string RenamedFileIdText(const SyncFileId& id) {
  return std::to_string(id.id_high) + ":" + std::to_string(id.id_low);
}

// What the rename check of a new path keeps between its steps.
struct RenameCheckState {
  std::string path;
  std::shared_ptr<SyncFileInfo> info;
  // The other path of the reported event; it is announced if the new path turns out not to be a
  // rename.
  std::string complementPath;
  ScanContext context;
  std::string foundPath;
};

}  // namespace

// ---- Recognition

void SyncFilesController::QueueRenameCheck(const FSEvent& event, const std::string& complementPath,
                                           const ScanContext& context) {
  // event.info must be set, as the lookup step reads the file id from it without a test. The tree
  // is left to the completion, which runs once the database has answered.
  FCJobBuilder<RenameCheckState> builder;
  builder.name = "CheckRenameByFileIDOnFSEvent";
  builder.path = event.path;
  builder.context.path = event.path;
  builder.context.info = event.info;
  builder.context.complementPath = complementPath;
  builder.context.context = context;
  builder.work = [this](RenameCheckState& state) {
    state.foundPath = LookupRenameSource(state.info->GetFileId());
  };
  builder.completion = [this](RenameCheckState& state) {
    // Built again from the path because the tree may have changed while the lookup waited; the
    // file information is the one that came with the event.
    FSEvent current;
    current.InitFromPath(*this, state.path);
    current.info = state.info;
    OnRenameSourceFound(state.foundPath, current, state.complementPath, state.context);
  };
  QueueJobParams params;
  // HandToDiskPool replaces only -1 by the drive, so -2 would reach the pool as it is.
  params.diskId = dbLocateInPrefsFolder ? driveId : -2;
  builder.Queue(*this, params);
}

// An empty result means no known source. An invalid id is not looked up at all, and
// OnRenameSourceFound writes an empty path to cancel a stale record.
std::string SyncFilesController::LookupRenameSource(const SyncFileId& id) const {
  if (!id.IsValid()) return std::string();
  FileIDStorage storage;
  storage.Init(settings, database.get());
  return storage.Get(id).path;
}

// Decides whether the new path is a rename. Either the old path gets a forced check that carries
// the new file's information, and the new path waits for its outcome, or the new path is processed
// as an ordinary change and the complement is announced.
void SyncFilesController::OnRenameSourceFound(const std::string& foundPath, const FSEvent& event,
                                              const std::string& complementPath,
                                              const ScanContext& context) {
  FSEvent current = event;
  SyncFileEntry* found = nullptr;
  if (!foundPath.empty()) {
    // Walks from the root by child names. An entry without children or without the wanted child
    // ends the walk with null, which means no rename.
    found = &tree_->GetRoot();
    for (std::string_view name : PathVector::FromString(foundPath, separator_)) {
      const FileEntryArray* children = found->GetChildrenArray();
      found = children != nullptr ? children->Find(name) : nullptr;
      if (found == nullptr) break;
    }
  }
  const SyncFileId id = event.info != nullptr ? event.info->GetFileId() : SyncFileId{};
  // Finding the event's own entry means the file is still where the map says, so there is no move
  // to handle.
  if (found != nullptr && found != event.entry) {
    if (found->GetFileId() != id) {
      const SyncFileEntry::PathFmt path = found->GetFullPathFmt();
      LogDebug(LogCategory::kFiles,
               "FC[%R]: Sanity assertion: entry %O has an outdated file_id reference %s in map, "
               "actual value is %s",
               &share_->logTag, Obj(path), RenamedFileIdText(found->GetFileId()).c_str(),
               RenamedFileIdText(id).c_str());
      // The record is cancelled in memory and in the database, else the next lookup of this id
      // would lead to the same wrong entry. The new path then continues as an ordinary change.
      RemoveFileIdFromIndex(id);
      FileIDStorage storage;
      storage.Init(settings, database.get());
      storage.Set(id, std::string());
    } else if (!found->IsIgnored()) {
      const std::string oldPath = found->GetFullPath();
      if (IsSubPath(event.path, oldPath) && oldPath != event.path) {
        LogDebug(LogCategory::kFiles,
                 "FC[%R]: looks like entry \"%s\" was renamed to \"%s\", but first path is a "
                 "subpath of the second",
                 &share_->logTag, oldPath.c_str(), event.path.c_str());
      } else {
        LogDebug(LogCategory::kFiles,
                 "FC[%R]: looks like entry \"%s\" was renamed to \"%s\", will repost fs event for "
                 "src to grab additional info",
                 &share_->logTag, oldPath.c_str(), event.path.c_str());
        FSEvent oldEvent;
        oldEvent.InitFromPath(*this, oldPath);
        FSEventCheckParams params;
        params.forceJob = true;
        params.selfRepost = true;
        params.checkMutexOnRemoval = true;
        params.context = context;
        QueueJob(15, std::make_unique<CheckFileOnFSEventJob>(*this, oldEvent, *event.info, params),
                 QueueJobParams());
        // The forced check now decides about both paths; going on would also handle the new one as
        // a separate creation.
        return;
      }
    }
  }
  ProcessFSEventPath(current, context);
  if (complementPath.empty()) return;
  LogDebug(LogCategory::kFiles,
           "FC[%R]: fs event for \"%s\" wasn't processed as rename, posting event for complement "
           "\"%s\"",
           &share_->logTag, event.path.c_str(), complementPath.c_str());
  NotifyFileChanged(complementPath, true);
}

// event is the vanished path, complementEvent the new one, whose info must be set. The tests run
// in order: a locked file is left alone, an ignored target is a plain removal, changed content is
// a removal and an update, and only then is the strategy asked for a real rename.
void SyncFilesController::ProcessRenameCandidate(FSEvent& event, FSEvent& complementEvent,
                                                 const ScanContext& context) {
  const SyncFileInfo& complement = *complementEvent.info;
  const char* oldPath = event.path.c_str();
  const char* newPath = complementEvent.path.c_str();
  SyncFileEntry* newEntry = complementEvent.entry;
  if (newEntry != nullptr) newEntry->StopTorrents("file changed");
  if (complement.GetError().IsError()) {
    LogDebug(LogCategory::kFiles,
             "FC[%R]: looks like entry \"%s\" was renamed to \"%s\", but is locked, skipping",
             &share_->logTag, oldPath, newPath);
    return;
  }
  const bool ignored =
      newEntry != nullptr ? newEntry->IsIgnored() : ShouldIgnorePath(complementEvent.path);
  if (ignored) {
    LogDebug(LogCategory::kFiles,
             "FC[%R]: looks like entry \"%s\" was renamed to \"%s\", but is in ignore list, "
             "considering as remove",
             &share_->logTag, oldPath, newPath);
    ProcessFSRemoval(event);
    return;
  }
  if (CheckStrategyFilters(event.entry, complement)) {
    LogDebug(LogCategory::kFiles,
             "FC[%R]: looks like entry \"%s\" was renamed to \"%s\", but has been changed since "
             "last known state, considering as remove and update",
             &share_->logTag, oldPath, newPath);
    ProcessFSRemoval(event);
    ProcessFSEventPath(complementEvent, context);
    return;
  }
  // One local copy, so both calls reach the same strategy even if the member is replaced between
  // them.
  const FilesControllerStrategy::Ptr current = strategy;
  // The vanished path may have no information of its own; that of the new path then serves for
  // both sides.
  const SyncFileInfo& oldInfo =
      event.info != nullptr ? *event.info : static_cast<const SyncFileInfo&>(complement);
  if (current->CanHandleRename(oldInfo, complement, event.entry)) {
    // The strategies hand renames back through ProcessRename, which has no
    // context of its own.
    const ScanContext* previous = strategyRenameContext_;
    // The pointer refers to the caller's context and is meant for the duration of HandleRename.
    // Restoring the previous value, not null, lets a nested rename return to the outer context.
    strategyRenameContext_ = &context;
    current->HandleRename(oldInfo, complement, event.entry, 0, 0,
                          FilesControllerStrategy::RenameCallback());
    strategyRenameContext_ = previous;
    return;
  }
  LogDebug(LogCategory::kFiles,
           "FC[%R]: looks like entry \"%s\" was renamed to \"%s\", but strategy won't handle it. "
           "falling to remove + create",
           &share_->logTag, oldPath, newPath);
  ProcessFSRemoval(event);
  ProcessFSEventPath(complementEvent, context);
}

// ---- The rename of an entry subtree

SyncFileEntry* SyncFilesController::ProcessRename(
    const std::string& from, const std::string& to, const std::string& text, int64_t /*value*/,
    const FilesControllerStrategy::RenameCallback& callback) {
  // An empty callback leaves this one empty too, since ProcessLocalRename tests it before calling.
  // Capturing by reference is enough because the whole rename runs before this method returns.
  LocalRenameCallback each;
  if (callback) each = [&callback](SyncFileEntry*, SyncFileEntry* renamed) { callback(renamed); };
  const ScanContext none;
  return ProcessLocalRename(
      from, to, text, strategyRenameContext_ != nullptr ? *strategyRenameContext_ : none, each);
}

// Copies the subtree to the new place first and marks the old entries deleted second. Returns the
// new root, or null if a path cannot be resolved or the root itself was not copied. Where an entry
// is not found, the paths concerned are reported as changed, so that they are looked at again.
SyncFileEntry* SyncFilesController::ProcessLocalRename(const std::string& sourcePath,
                                                       const std::string& destinationPath,
                                                       const std::string& newName,
                                                       const ScanContext& scanContext,
                                                       const LocalRenameCallback& callback) {
  const PathVector destination =
      PathVector::FromString(RelativePathView(destinationPath), separator_);
  const PathVector source = PathVector::FromString(RelativePathView(sourcePath), separator_);
  if (destination.IsEmpty()) {
    LogDebug(LogCategory::kFiles,
             "FC[%R]: unable to find parent entry \"%s\" for rename destination", &share_->logTag,
             destinationPath.c_str());
    NotifyFileChanged(sourcePath, false);
    return nullptr;
  }
  // The entry name and the name on disk may differ: for destination docs/b.txt and newName B the
  // entry is called B and b.txt is kept as its disk name. Without newName both are b.txt.
  const std::string diskName(destination.Back());
  std::string name = newName.empty() ? diskName : newName;
  bool inherit = childrenSelectedForDownload;
  PathVector newPath(separator_);
  // A single name lies directly in the root and needs no parent. A deeper one starts from the
  // parent's entry path, whose names may differ from those on disk.
  if (destination.Size() > 1) {
    SyncFileEntry* parent = FindEntryByDiskPathVector(destination.GetParent());
    if (parent == nullptr) {
      const std::string parentPath = MakeAbsolutePath(destination.GetParentPath());
      LogDebug(LogCategory::kFiles,
               "FC[%R]: unable to find parent entry \"%s\" for rename destination", &share_->logTag,
               parentPath.c_str());
      NotifyFileChanged(parentPath, false);
      NotifyFileChanged(sourcePath, false);
      return nullptr;
    }
    inherit = parent->IsAlwaysSelectedForDownload(true);
    newPath = parent->GetFullPathVector();
  }
  SyncFileEntry* sourceRoot = source.IsEmpty() ? nullptr : FindEntryByDiskPathVector(source);
  if (sourceRoot == nullptr) {
    LogDebug(LogCategory::kFiles, "FC[%R]: unable to find rename source entry \"%s\"",
             &share_->logTag, sourcePath.c_str());
    NotifyFileChanged(destinationPath, false);
    NotifyFileChanged(sourcePath, false);
    return nullptr;
  }
  // Nothing on disk moves into its own subtree; copying there would have the
  // removal pass delete the copies.
  if (source.IsAncestorOf(destination)) {
    LogDebug(LogCategory::kFiles,
             "FC[%R]: rename destination \"%s\" lies inside its source, ignored", &share_->logTag,
             destinationPath.c_str());
    return nullptr;
  }
  // A rename inside one folder leaves the selection as it was.
  if (source.GetParent() == destination.GetParent()) inherit = false;
  if (share_->normalizeUnicodePaths) name = NormalizeUnicodeString(name, true);
  newPath.Append(name);
  // Normalised like name, so that the comparison below sees a real difference and not two
  // encodings of one name.
  const std::string wantedDiskName =
      share_->normalizeUnicodePaths ? NormalizeUnicodeString(diskName, true) : diskName;

  const size_t sourceDepth = sourceRoot->GetFullPathVector().Size();
  SyncFileEntry* newRoot = nullptr;
  // Copy pass, the source root first.
  std::vector<SyncFileEntry*> subtree;
  // Listed before anything is inserted, because the copies change the tree that the iterator
  // walks.
  for (SyncFileEntry::d_iterator walk(sourceRoot); walk.Current() != nullptr; walk.Next()) {
    subtree.push_back(walk.Current());
  }
  for (SyncFileEntry* entry : subtree) {
    // Taken and cleared before the copy is made; a successful copy gets them back through
    // AddEntryFSError.
    const std::vector<FileEntryFSError> errors = entry->GetFSErrorsVector();
    ClearEntryFSErrors(entry);
    if (entry->GetState() != SyncFileEntry::kStateCreated) continue;
    const bool onDisk = entry->ExistsOnDisk(false);
    if (!onDisk && entry->GetType() == SyncFileEntry::kTypeStream) continue;

    PathVector entryPath = newPath;
    const PathVector below = entry->GetFullPathVector();
    // Swaps the source prefix for the new one. With docs/old moved to docs/new the depth is 2, so
    // docs/old/a/b.txt gives docs/new plus a and b.txt.
    for (size_t i = sourceDepth; i < below.Size(); ++i) entryPath.Append(below[i]);
    SyncFileEntry copy(*entry);
    copy.SetRootPath(entryPath.ToString('/'));
    int64_t time = CachedWallClockSeconds();
    if (SyncFileEntry* existing = FindEntryByPathVector(entryPath)) {
      // The new entry must be later than another peer's entry at this place: with the clock at 100
      // and that entry at 150 it gets 151, with 50 it stays at 100.
      if (!existing->IsOwnedByMe(*share_)) time = std::max(time, existing->GetTime() + 1);
    }
    // A file not on disk (a download under way, a file never fetched) keeps
    // a record of where it came from, so that peers relate the two entries.
    if (!onDisk && entry->GetType() != SyncFileEntry::kTypeFolder &&
        entry->GetRenameInfo() == std::pair<uint64_t, uint64_t>(0, 0) &&
        !entry->IsOwnedByMe(*share_)) {
      const PeerID* owner = entry->GetOwnerPeerID(*share_);
      if (owner != nullptr) {
        copy.SetRenameInfo(PeerIDStorage::ShortIdOf(*owner), entry->GetOTime());
      }
    }
    SyncFileEntry* renamed = InsertLocalEntry(copy);
    if (renamed != nullptr && entry == sourceRoot) {
      // The copy may have brought the source's disk name along. The new one is stored only where
      // it differs from the entry name; entries below the root are not touched here.
      renamed->ClearNameOnDisk();
      if (wantedDiskName != renamed->GetNameView()) renamed->SetNameOnDisk(wantedDiskName);
    }
    if (renamed == nullptr) {
      const std::string text = entryPath.ToString(separator_);
      LogDebug(LogCategory::kFiles, "FC[%R]: unable to insert entry with path \"%s\", type %s",
               &share_->logTag, text.c_str(), entry->TypeName());
    } else {
      renamed->MarkCreatedLocally(*share_);
      renamed->SetTime(time);
      if (inherit) renamed->SetAlwaysSelectedForDownload(true);
      if (renamed->IsSelectedForDownload() && !renamed->ExistsOnDisk(false)) {
        listener_->OnSizeChanged(renamed, true);
      }
      if (renamed->GetType() != SyncFileEntry::kTypeStream) {
        AssignEntryFileId(renamed, entry->GetFileId());
      }
      // A rename moves the file's inode change time: its stamp is taken
      // again at the next look instead of the file being read again.
      if (entry == sourceRoot) TakeNextDiskStamp(renamed);
      StampLocalChange(renamed);
      for (const FileEntryFSError& error : errors) AddEntryFSError(renamed, error);
      const SyncFileEntry::PathFmt oldText = entry->GetFullPathFmt();
      const SyncFileEntry::PathFmt newText = renamed->GetFullPathFmt();
      LogDebug(LogCategory::kFiles, "FC[%R]: processing file renaming %O -> %O", &share_->logTag,
               Obj(oldText), Obj(newText));
      if (callback) callback(entry, renamed);
      listener_->OnFileRenamed(renamed, entry->GetFullPath());
      // Stays null if the root was skipped or not inserted, and the steps for the new root at the
      // end are then left out.
      if (entry == sourceRoot) newRoot = renamed;
    }
    SaveFiles(false, true);
  }

  // Removal pass, children before their folder.
  std::vector<SyncFileEntry*> postOrder;
  for (SyncFileEntry::PostOrderIterator walk(sourceRoot); walk.Current() != nullptr; walk.Next()) {
    postOrder.push_back(walk.Current());
  }
  for (SyncFileEntry* entry : postOrder) {
    if (entry->GetState() != SyncFileEntry::kStateCreated) continue;
    // A download still awaited has no local file that could have been deleted, so the listener is
    // not told.
    const bool awaited = !entry->ExistsOnDisk(false) && entry->IsSelectedForDownload();
    if (awaited) {
      const SyncFileId id = sourceRoot->GetFileId();
      const std::string* mapped = id.IsValid() ? FindFileIdPath(id) : nullptr;
      // Erased only while the map still names the old path; after AssignEntryFileId it may already
      // name the new one.
      if (mapped != nullptr && *mapped == sourceRoot->GetRelativePath()) {
        EraseEntryFileId(sourceRoot);
      }
    } else {
      listener_->OnLocalFileDeleted(entry);
    }
    // The entry is marked, not taken out of the tree here, and the calls on sourceRoot below still
    // use it.
    entry->MarkDeletedLocally(*share_);
    StampLocalChange(entry);
  }
  SaveFiles(false, true);

  const int64_t now = CachedWallClockSeconds();
  sourceRoot->RaiseSubtreeChangeTime(*share_, now);
  FixSiblingConflictNames(sourceRoot);
  if (newRoot != nullptr) {
    newRoot->RaiseSubtreeChangeTime(*share_, now);
    if (newRoot->IsFolder() && newRoot->ExistsOnDisk(false)) {
      LogDebug(LogCategory::kFiles, "FC[%R]: will scan renamed folder \"%s\"", &share_->logTag,
               destinationPath.c_str());
      // The copies repeat what the tree knew; the scan looks at what the folder holds on disk now.
      // A folder that is not on disk has nothing to scan.
      QueueScanFolderJob(newRoot, destinationPath, scanContext, QueueJobParams());
    }
    if (inherit) SelectFileForDownload(newRoot, true, std::string());
  }
  return newRoot;
}
