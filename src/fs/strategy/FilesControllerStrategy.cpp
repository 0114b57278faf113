/*
 * Default behaviour for folder strategies: whether an entry needs a job, where its data comes
 * from, and how items are opened, created, archived or forgotten on disk. Entries, trash folder,
 * settings and listener are reached through the controller, held by reference, so it must outlive
 * the strategy. Removal runs from ProcessEntryRemoval through RemoveEntry and
 * RemoveEntryKeepingFiles to ForgetDiskState, then saves and queues an apply. Derived kinds steer
 * these paths by overriding small questions such as IsSelective, NeedsEntryJob or
 * IsClusterFollower, and some defaults are fatal because only certain kinds may be asked.
 */
#include "fs/strategy/FilesControllerStrategy.h"

#include <cerrno>
#include <utility>

#include "core/FolderKey.h"
#include "core/SyncManager.h"
#include "core/TransferSettings.h"
#include "core/TransferSize.h"
#include "fs/ActivityScope.h"
#include "fs/DiskIO.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/FSEvent.h"
#include "fs/FSMeta.h"
#include "fs/FileEntryIterators.h"
#include "fs/FilesControllerListener.h"
#include "fs/NewEntryRecord.h"
#include "fs/PVInfo.h"
#include "fs/ScanHistoryRecord.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileInfo.h"
#include "fs/SyncFilesController.h"
#include "fs/SyncTrashFolder.h"
#include "fs/SyncTrashFolderKey.h"
#include "fs/jobs/RecheckLockedFilesJob.h"
#include "fs/jobs/ScheduledTreeScanJob.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "fs/util/DiskInfo.h"
#include "fs/util/Handle.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "util/BencEntity.h"
#include "util/StringSerializable.h"
#include "util/posix/SystemResources.h"

FilesControllerStrategy::FilesControllerStrategy(SyncFilesController& controller)
    : controller_(controller), key_(controller.GetFolderKey()) {}

FilesControllerStrategy::~FilesControllerStrategy() = default;

bool FilesControllerStrategy::HasWriteAccess() const {
  return controller_.HasWriteAccess();
}

// Gives the address of the tag inside the share context for the %R of the log formats, so the
// pointer is good only while that context lives.
const ByteVector* FilesControllerStrategy::LogTag() const {
  return &controller_.GetShare().logTag;
}

int64_t FilesControllerStrategy::GetInitJobQueueHint() const {
  // An unknown drive decides first: with driveId -1 the answer is -2 even for a cloud bridge. With
  // a known drive, either an own disk drive or a cloud bridge gives -1.
  if (controller_.driveId == -1) return -2;
  const ShareContext& share = controller_.GetShare();
  if (controller_.ownDiskDrive || (share.bridge != nullptr && share.bridge->IsCloud())) {
    return -1;
  }
  return -2;
}

void FilesControllerStrategy::RecreateTrashFolder() {
  // A virtual kind gets a trash folder object with use switched off, whatever the setting says, so
  // trashFolder is non-null afterwards in both cases.
  const bool useTrash = !controller_.IsVirtualKind() &&
                        controller_.GetSettings().GetBool(TransferSettings::kUseSynctrashFolder);
  // Assigning destroys the previous trash folder, so a pointer taken from it earlier no longer
  // holds. The root path is set in a separate step and must follow before the new one is used.
  controller_.trashFolder = std::make_unique<SyncTrashFolder>(controller_, useTrash);
  const std::shared_ptr<ShareContext>& share = controller_.GetSharePtr();
  controller_.trashFolder->SetRootPath(share->serviceFolderPath, share->settings, share);
}

void FilesControllerStrategy::LoadTrashFolder(const BencEntity& config) {
  bool useTrash = controller_.GetSettings().GetBool(TransferSettings::kUseSynctrashFolder);
  // The saved "delete_to_trash" value takes precedence. The global setting is the fallback when
  // the key is absent or the config is not a dictionary.
  if (config.IsDict()) useTrash = config.AsDict().GetBool("delete_to_trash", useTrash);
  controller_.trashFolder = std::make_unique<SyncTrashFolder>(controller_, useTrash);
  const std::shared_ptr<ShareContext>& share = controller_.GetSharePtr();
  controller_.trashFolder->SetRootPath(share->serviceFolderPath, share->settings, share);
}

// This base has no selection to change. A controller with selectiveSync on must therefore run a
// kind that overrides this, and reaching it in that mode is fatal.
bool FilesControllerStrategy::SelectForDownload(SyncFileEntry* /*entry*/, bool /*select*/) {
  if (controller_.selectiveSync) ASSERT_FATAL();
  return false;
}

// Filters stream changes before they reach OnLocalEntryFound: an unknown path goes straight there,
// a known one only if its version differs from the recorded one.
SyncFileEntry* FilesControllerStrategy::OnLocalStreamChanged(NewEntryRecord& record) {
  SyncFileEntry* existing = controller_.FindEntryByPathVector(record.local->GetFullPathVector());
  if (existing == nullptr) return OnLocalEntryFound(record);
  const ShareContext& share = controller_.GetShare();
  PVInfo recorded = existing->GetPVInfo();
  // Type 0 means no disk version was recorded. The version is then built from the entry itself, so
  // that there is something to compare with the scan.
  if (recorded.type == 0) recorded = PVInfo::FromEntry(*existing, share, false);
  const PVInfo scanned = PVInfo::FromEntry(*record.local, share, false);
  PVInfo::CompareOptions options;
  // Only mode 3 is handed on to the comparison; every other ctime mode is compared as 0.
  options.ctimeMode = share.GetExactCtimeTimestampsMode() == 3 ? 3 : 0;
  if (recorded.IsSameVersion(scanned, share, options)) {
    // The scan has confirmed the recorded version, so a pending forced update has nothing left to
    // do and the entry is returned without being processed as a new find.
    existing->SetForceUpdate(false);
    return existing;
  }
  const SyncFileEntry::PathFmt path = record.local->GetFullPathFmt();
  const PVInfo::FormatArg scannedArg(scanned, share);
  const PVInfo::FormatArg recordedArg(recorded, share);
  LogDebug(LogCategory::kFiles, "FC[%R]: existing stream %O, was updated, %O != %O", LogTag(),
           Obj(path), Obj(scannedArg), Obj(recordedArg));
  return OnLocalEntryFound(record);
}

void FilesControllerStrategy::CastFailed() {
  ASSERT_FATAL();
}

// Drops what is recorded about the entry's copy on disk: errors, file id, stamp, placeholder mark,
// existence and version. The listener is told last, so it finds the entry already cleared.
void FilesControllerStrategy::ForgetDiskState(SyncFileEntry* entry) {
  controller_.ClearEntryFSErrors(entry);
  controller_.EraseEntryFileId(entry);
  controller_.ForgetDiskStamp(entry);
  entry->SetSystemPlaceholder(false);
  controller_.SetEntryExistsOnDisk(entry, false, false);
  entry->ClearPVInfo(controller_.GetShare());
  controller_.GetListener().OnDiskStateForgotten(entry);
}

// The usual way in, without the per-file notification. A kind that lets local removals through has
// to override it, since removedLocally is fatal one call further on.
void FilesControllerStrategy::RemoveEntry(SyncFileEntry* entry, bool removedLocally) {
  RemoveEntryKeepingFiles(entry, removedLocally, false);
}

void FilesControllerStrategy::RemoveEntryKeepingFiles(SyncFileEntry* entry, bool removedLocally,
                                                      bool notify) {
  // Only removals that did not start on the local disk are handled here.
  if (removedLocally) ASSERT_FATAL();
  for (SyncFileEntry::d_iterator walk(entry); walk.Current() != nullptr; walk.Next()) {
    SyncFileEntry* current = walk.Current();
    ForgetDiskState(current);
    current->SetForceUpdate(false);
    // Selective kinds also lose the selection, including the always-selected mark, so the entry is
    // not fetched again on its account. The notify argument matters only inside this block; for
    // other kinds it has no effect.
    if (IsSelective()) {
      controller_.UpdateEntryFlag(current, false);
      current->SetAlwaysSelectedForDownload(false);
      if (notify) controller_.GetListener().OnFileDeletedNotSynced(current);
    }
    if (current->IsNonEmptyFile()) {
      // Stopping comes first: a torrent still writing the file must end.
      const bool stopped =
          current->IsInTree() && current->StopTorrents("FilesControllerStrategy::RemoveEntry");
      // Pieces are cleared and a new job queued only if a torrent was really stopped or the entry
      // itself is still always selected. An entry outside the tree is not asked to stop torrents,
      // so for it the second condition alone decides.
      if (stopped || current->IsAlwaysSelectedSelf()) {
        controller_.ClearEntryPieces(current);
        controller_.QueueFileEntryJob(current);
      }
    }
  }
  // Only the top entry gets this mark, not the ones walked above. It is set before the save and
  // the queued apply so that both see it.
  entry->SetPendingDiskOperation(true);
  controller_.SaveFilesNow();
  controller_.QueueEntryApply(entry, false);
}

void FilesControllerStrategy::ProcessEntryRemoval(SyncFileEntry* entry, bool removeEverywhere) {
  if (removeEverywhere) {
    LogDebug(LogCategory::kFiles, "FC[%R]: removal everywhere is not built yet, nothing done",
             &controller_.GetShare().logTag);
    return;
  }
  RemoveEntry(entry, false);
}

void FilesControllerStrategy::QueueRemovePath(SyncFileEntry* /*entry*/, bool /*fromAll*/) {
  ASSERT_FATAL();
}

// An entry that already carries kPendingFSEvent is not checked a second time unless the check is
// forced. An event with no entry is always checked.
bool FilesControllerStrategy::ShouldCheckFSEvent(const FSEvent& event, uint8_t forced) {
  if (forced != 0) return true;
  if (event.entry != nullptr) return !event.entry->HasFlag(2, SyncFileEntry::kPendingFSEvent);
  return true;
}

bool FilesControllerStrategy::IsParentKnown(const FSEvent& event) {
  // An item directly under the folder root has no parent entry, so a relative path of one part
  // counts as known. For docs/a.txt, with two parts, the event must carry the parent.
  return event.parent != nullptr || event.relative.Size() == 1;
}

SyncFileEntry* FilesControllerStrategy::GetParentEntry(const FSEvent& event) {
  return event.parent;
}

// When no job is needed the entry is settled, so its pending mark is cleared here.
// AtomicStorageStrategy overrides this to keep the mark.
bool FilesControllerStrategy::PrepareEntryJob(SyncFileEntry* entry, const PVInfo* remote) {
  const bool needed = NeedsEntryJob(entry, remote);
  if (!needed) entry->SetPendingDiskOperation(false);
  return needed;
}

bool FilesControllerStrategy::ShouldPerformJob(SyncFileEntry* entry, const PVInfo& known,
                                               const PVInfo& current, bool forced) {
  const ShareContext& share = controller_.GetShare();
  // Any one of these lets the job run at once: not a file, forced, own entry, a state other than
  // created, a known type of 2 or more, or the initial periodic pass.
  if (entry->GetType() != SyncFileEntry::kTypeFile || forced || entry->IsOwnedByMe(share) ||
      entry->GetState() != SyncFileEntry::kStateCreated || known.type > 1 ||
      controller_.initialPeriodic) {
    return true;
  }
  // What is left is someone else's created file with known type 0 or 1. It passes if the kind
  // needs full file info or the known hash equals the current one. An empty known hash does not
  // count as a match, so two empty hashes do not let the job through.
  if (NeedsFullFileInfo() || (!known.hash.empty() && known.hash == current.hash)) return true;
  const SyncFileEntry::PathFmt path = entry->GetFullPathFmt();
  const PVInfo::FormatArg knownArg(known, share);
  LogDebug(LogCategory::kFiles, "FC[%R]: won't perform job for entry %O with known state %O",
           LogTag(), Obj(path), Obj(knownArg));
  return false;
}

// Matters only for files under continuous transfer. A missing hash requires one, and so does any
// queued job: with a hash present, jobCount 0 gives false and jobCount 1 gives true.
bool FilesControllerStrategy::NeedsHashBeforeApply(SyncFileEntry* entry, uint32_t jobCount) {
  if (!controller_.continuousFileTransfer || entry->GetType() != SyncFileEntry::kTypeFile) {
    return false;
  }
  return entry->IsHashEmpty() || jobCount != 0;
}

std::shared_ptr<SyncHandle> FilesControllerStrategy::OpenFileHandle(const std::string& path,
                                                                    uint32_t entryType,
                                                                    bool async) {
  const std::shared_ptr<FSBridgeImplBase>& bridge = controller_.GetShare().bridge;
  // Asynchronous handles exist only through a bridge and need the I/O service, so the caller must
  // be ready for null. The entry type is not passed on in this case.
  if (async) {
    // Its requests complete through the controller's disk I/O service.
    if (bridge == nullptr || controller_.diskIO == nullptr) return nullptr;
    return bridge->CreateAsyncFileHandle(path, controller_.diskIO.get());
  }
  // Without a bridge the folder is on local storage and the handle is made directly.
  if (bridge == nullptr) return FSBridgeImplBase::CreateLocalHandle(path, entryType);
  return bridge->CreateHandle(path, entryType);
}

// Torrent, entry and mode are ignored here: a download target is opened as a plain file, and a
// null from OpenFileHandle is passed on to the caller.
std::shared_ptr<SyncHandle> FilesControllerStrategy::CreateDownloadHandle(
    const BaseTorrentFile* /*torrent*/, const SyncFileEntry& /*entry*/, const std::string& path,
    int32_t /*mode*/, bool async) {
  return OpenFileHandle(path, SyncHandle::kTypeFile, async);
}

// Answer 2 is the network, the one a cluster follower always gives. Kind 5 always gives 1, and
// kinds other than 1 and 5 always give 2. The settings are consulted for kind 1 only.
int FilesControllerStrategy::ChooseDataSource(SyncFileEntry* entry, int kind) {
  if (kind == 5) return 1;
  if (kind != 1) return 2;
  const TransferSettings& settings = controller_.GetSettings();
  if (!settings.GetBool(TransferSettings::kLazyIndexing)) return 1;
  if (entry == nullptr) return 2;
  // A forced update outranks both network preferences below.
  if (entry->IsForceUpdate()) return 1;
  if (settings.GetBool(TransferSettings::kPreferNetOverDiskOperations)) return 2;
  // Reached with lazy indexing on, no forced update and the plain preference off. The forced
  // preference then decides alone: on gives 1 + 1 = 2, off gives 1.
  return 1 + (settings.GetBool(TransferSettings::kPreferNetOverDiskOperationsForced) ? 1 : 0);
}

bool FilesControllerStrategy::ArchiveFile(const std::string& relativePath,
                                          const SyncTrashFolderKey& key, uint64_t value, bool flag,
                                          std::string* archivedPath) {
  std::string fullPath = controller_.GetNativeTransferPath();
  // Adds the separator only if it is missing: /data and /data/ both turn a/b.txt into
  // /data/a/b.txt. The full path serves the activity scope and the log; the trash folder is given
  // the relative one.
  if (fullPath.empty() || fullPath.back() != '/') fullPath += '/';
  fullPath += relativePath;
  const ArchiveActivityScope activity(fullPath);
  if (controller_.trashFolder == nullptr) {
    // Gives the log line below a meaningful error when there is no trash folder to set one.
    errno = ENOENT;
  } else {
    std::string archived;
    // The value changes type here: UINT64_MAX, which the check below treats as no value, arrives
    // in the trash folder as -1.
    if (controller_.trashFolder->MoveToTrash(relativePath, key, static_cast<int64_t>(value),
                                             archived, flag)) {
      if (archivedPath != nullptr) *archivedPath = archived;
      const ByteVector hash = key.GetHash();
      // The move counts as done either way. The listener hears of it only if the archived path,
      // the hash and the value are all present.
      if (!archived.empty() && !hash.empty() && value != UINT64_MAX) {
        // A local reference lets the queued lambda capture the controller instead of this, so the
        // message does not depend on the strategy still existing when it runs. Path, hash and
        // value are captured as copies for the same reason.
        SyncFilesController& controller = controller_;
        controller_.QueueMessage(
            [&controller, archived, hash, value] {
              const std::string path = controller.MakeArchiveEntryPath(archived);
              controller.GetListener().OnFileArchived(nullptr, hash, value, 0, path);
            },
            3, false);
      }
      return true;
    }
  }
  LogDebug(LogCategory::kFiles, "FC[%R]: unable to move file \"%s\" to trash, error: %d", LogTag(),
           fullPath.c_str(), errno);
  return false;
}

// Two branches: a folder, link or other non-file is created here, while a file is only settled if
// its content is already on disk. Code 0 in the result means no error. On a returned error fileId
// is left as the caller passed it, so it must not be read then.
FileEntryFSError FilesControllerStrategy::WriteAttributes(SyncFileEntry* entry,
                                                          const SyncFileInfo& info,
                                                          const std::string& targetPath,
                                                          ByteVector& fileId) {
  const ShareContext& share = controller_.GetShare();
  const FileEntryFSError none{0, -1};
  auto fileIdBytes = [](const SyncFileId& id) {
    uint8_t bytes[SyncFileId::kSize];
    id.ToBytes(bytes);
    return ByteVector(bytes, sizeof(bytes));
  };
  if (entry->GetType() != SyncFileEntry::kTypeFile) {
    // An entry this kind may not create is no error: nothing is made, and fileId and the recorded
    // state stay untouched.
    if (!CanCreateNonDownloadable() && !entry->IsSelectedForDownload()) return none;
    if (entry->IsFolder() && controller_.IsFolderlessStorage()) return none;
    if (targetPath.empty()) ASSERT_FATAL();
    const uint32_t type = entry->GetType();
    std::shared_ptr<SyncHandle> handle =
        share.bridge != nullptr ? share.bridge->CreateHandle(targetPath, type)
                                : FSBridgeImplBase::CreateLocalHandle(targetPath, type);
    // 0100 is the owner's execute bit: mode 0755 gives true, 0644 gives false.
    const bool executable = (entry->GetPerm() & 0100) != 0;
    const std::string linkTarget(entry->GetLinkTarget());
    // A folder or empty file already there stays (a link may need its new
    // target). Local storage keeps no metadata records of its own: making
    // the item is all.
    const bool present = type != SyncFileEntry::kTypeSymlink && info.HasPath() && info.Exists() &&
                         info.GetEntryType() == type;
    // A store that keeps metadata with its objects takes the entry's (mode,
    // times) in the same request: nothing writes it later.
    const FSMeta meta = entry->GetFSMeta(share);
    // A null handle counts as a failure even if the item is present, since the steps below need
    // its path. It has no error of its own, so ENOTSUP is reported.
    if (handle == nullptr ||
        (!present &&
         !handle->CreateItem(executable, meta.IsEmpty() ? nullptr : &meta,
                             type == SyncFileEntry::kTypeSymlink ? &linkTarget : nullptr))) {
      const ErrorInfo error =
          handle != nullptr ? handle->GetLastError() : ErrorInfo::FromSystemError(ENOTSUP);
      LogDebug(LogCategory::kFiles,
               "FC[%R]: unable to create on disk non-downloadable entry \"%s\", type: %d, "
               "error: %O",
               LogTag(), targetPath.c_str(), static_cast<int>(type), Obj(error));
      // The record follows what the caller saw before the attempt: an existing item's version is
      // stored, a missing one's is cleared. Without a path in info nothing is known and the record
      // stays.
      if (info.HasPath()) {
        if (info.Exists()) {
          entry->SetPVInfo(PVInfo::FromFileInfo(info, share), share);
        } else {
          entry->ClearPVInfo(share);
        }
      }
      return SyncFileEntry::MakeFSError(2, share, error);
    }
    if (controller_.ApplyFileAttributes(handle->GetPath(), entry) != 0) {
      // errno is copied first, because the logging that follows may change it.
      const int error = errno;
      LogDebug(LogCategory::kFiles,
               "FC[%R]: unable to write attrs to non-downloadable entry \"%s\", type: %d, "
               "error: %d",
               LogTag(), handle->GetPath().c_str(), static_cast<int>(type), error);
      // The item may have been created just above, which makes info outdated, so the disk is read
      // again for the record.
      entry->SetPVInfo(PVInfo::FromFileInfo(SyncFileInfo::CreateLocal(entry->GetFullPath()), share),
                       share);
      return SyncFileEntry::MakeFSError(2, share, ErrorInfo::FromSystemError(error));
    }
    if (!controller_.IsWritable()) {
      fileId.clear();
    } else {
      const SyncFileInfo created = share.bridge != nullptr
                                       ? share.bridge->CreateFileInfo(entry->GetFullPath())
                                       : SyncFileInfo::CreateLocal(entry->GetFullPath());
      // The item is already made at this point, but the entry is not marked as existing, because
      // its file id could not be learned.
      if (created.GetError().IsError()) {
        LogDebug(LogCategory::kFiles,
                 "FC[%R]: unable to obtain file info for newly created non-downloadable entry "
                 "\"%s\", type: %d, error: %O",
                 LogTag(), targetPath.c_str(), static_cast<int>(type), Obj(created.GetError()));
        return SyncFileEntry::MakeFSError(2, share, created.GetError());
      }
      fileId = fileIdBytes(created.GetFileId());
    }
    // Only after creation, attributes and file id have all succeeded is the old version dropped
    // and the entry marked as on disk.
    entry->ClearPVInfo(share);
    entry->SetExistsOnDisk(true, 1, share);
    return none;
  }

  const PVInfo recorded = entry->GetPVInfo();
  // The emptiness test keeps an unhashed entry from matching a record that has no hash either.
  bool matched = !entry->IsHashEmpty() && recorded.hash == entry->GetHashVector();
  if (info.HasPath() && info.Exists() && !matched) {
    PVInfo onDisk;
    PVInfo wanted;
    // The second chance for a file whose recorded hash does not match: the state on disk may be
    // enough by itself, unless the owner's hash has to come first.
    if (controller_.HasMinimalStateOnDisk(entry, info, onDisk, wanted) &&
        !controller_.MustOwnerHashFirst(entry)) {
      const PVInfo::FormatArg diskArg(onDisk, share);
      LogDebug(LogCategory::kFiles,
               "FC[%R]: Looks like entry \"%s\" has minimal required state on disk %O, won't "
               "perform download",
               LogTag(), entry->GetRelativePath().c_str(), Obj(diskArg));
      matched = true;
    }
  }
  // A match with no recorded version, type 0, writes nothing and falls through to the file id.
  if (matched && entry->GetPVInfo().type != 0) {
    // A cluster follower leaves the file's attributes alone but still finishes the download below.
    if (!IsClusterFollower()) {
      LogDebug(LogCategory::kFiles, "FC[%R]: writing new attributes to file \"%s\"", LogTag(),
               info.GetPath().c_str());
      if (controller_.ApplyFileAttributes(info.GetPath(), entry) != 0) {
        const int error = errno;
        LogDebug(LogCategory::kFiles, "FC[%R]: unable to write attrs to file \"%s\", error: %d",
                 LogTag(), info.GetPath().c_str(), error);
        // The fresh disk state is stored together with the entry's own hash. If that hash is not
        // empty, the next call matches on it and only the attributes are tried again, not the
        // content.
        PVInfo fresh = PVInfo::FromFileInfo(SyncFileInfo::CreateLocal(entry->GetFullPath()), share);
        fresh.hash = entry->GetHashVector();
        entry->SetPVInfo(fresh, share);
        return SyncFileEntry::MakeFSError(2, share, ErrorInfo::FromSystemError(error));
      }
    }
    entry->ClearPVInfo(share);
    controller_.UpdateEntryFlag(entry, true);
    entry->FinishDownload(share);
  }
  // Reached for unmatched files as well, so a successful return alone does not mean that the
  // download was finished here.
  fileId = fileIdBytes(info.GetFileId());
  return none;
}

// Assigning replaces any earlier job. The interval is passed as a function, so a changed setting
// is picked up whenever the job asks for it, and it captures the controller, not this strategy.
void FilesControllerStrategy::RecheckLockedFiles() {
  SyncFilesController& controller = controller_;
  controller_.recheckLockedFiles = std::make_unique<ScheduledTreeScanJob<RecheckLockedFilesJob>>(
      controller,
      [&controller] {
        return controller.GetSettings().GetInt(TransferSettings::kRecheckLockedFilesInterval);
      },
      "RecheckLockedFiles");
}

void FilesControllerStrategy::OnEntryLoaded(SyncFileEntry* entry) {
  if (IsSelective() || entry->IsIgnored() || entry->GetState() != SyncFileEntry::kStateCreated) {
    return;
  }
  // Folders, links and empty files have no content to download, so they are marked for disk work
  // instead. The selection is tested before UpdateEntryFlag below sets the entry's flag.
  if (!entry->IsSelectedForDownload() && !entry->IsNonEmptyFile()) {
    entry->SetPendingDiskOperation(true);
  }
  controller_.UpdateEntryFlag(entry, true);
}

// The same path answers here and in GetScanPath; AtomicStorageStrategy overrides both.
std::string FilesControllerStrategy::GetFolderPath() const {
  return controller_.GetNativeTransferPath();
}

std::string FilesControllerStrategy::GetScanPath() const {
  return controller_.GetNativeTransferPath();
}

CoTask::BaseTask<std::suspend_never> FilesControllerStrategy::CheckLocalOnlyChildren(
    SyncFileEntry* /*folder*/, const std::set<std::string>& /*names*/) {
  // Nothing to check in the base; the co_return is what makes this body a coroutine.
  co_return;
}

bool FilesControllerStrategy::IsSecretWritable() const {
  return HasWriteAccess();
}

bool FilesControllerStrategy::IsScanStateChanged(const ScanHistoryRecord* scan, const PVInfo& known,
                                                 const SyncFileInfo& info, bool flag) {
  // Without a hot scan record the versions are not compared, and the answer is true whatever flag
  // says.
  if (scan == nullptr || !scan->hot) return true;
  const bool same =
      controller_.IsSameVersion(PVInfo::FromFileInfo(info, controller_.GetShare()), known);
  return flag ? same : !same;
}

bool FilesControllerStrategy::NeedsCheck(SyncFileEntry* entry, const SyncFileInfo& info) {
  if (entry->GetType() == SyncFileEntry::kTypeStream) return false;
  if (info.Exists()) return true;
  // Something missing from disk is worth checking only if the entry is one that should be listed.
  return controller_.IsEntryListable(entry);
}

bool FilesControllerStrategy::OnEntryUpdated(SyncFileEntry* entry, const SyncFileInfo& info) {
  const ShareContext& share = controller_.GetShare();
  const PVInfo onDisk = PVInfo::FromFileInfo(info, share);
  const PVInfo expected = PVInfo::FromEntry(*entry, share, false);
  // For an invalidated entry the sense is reversed: true means the disk still shows the expected
  // version. A created, non-empty file is answered with false before any comparison.
  if (entry->IsInvalidated()) {
    if (entry->GetState() == SyncFileEntry::kStateCreated && entry->IsNonEmptyFile()) return false;
    return expected.IsSame(onDisk, share, false);
  }
  // An object the store shows under another tag than the one recorded when
  // the agent last read it was written by someone else since: its content is
  // not known, whatever its size and times say, until it is hashed again
  // (the forced update holds that; the tag has told what it could, and the
  // next full read records the new one). Without a recorded tag (the
  // agent's last read of it named none) the object's metadata tells whose
  // content it holds.
  const bool retagged = entry->HasExtraPart19() ? expected.IsOtherStoreVersion(onDisk, share)
                                                : controller_.IsOtherWritersObject(entry, info);
  if (retagged) {
    entry->SetForceUpdate(true);
    controller_.ForgetStoreTag(entry);
  } else if (expected.IsSame(onDisk, share, false)) {
    return false;
  }
  const SyncFileEntry::PathFmt path = entry->GetFullPathFmt();
  const PVInfo::FormatArg diskArg(onDisk, share);
  const PVInfo::FormatArg expectedArg(expected, share);
  LogDebug(LogCategory::kFiles, "FC[%R]: Entry %O was updated, current state: %O, expected: %O",
           LogTag(), Obj(path), Obj(diskArg), Obj(expectedArg));
  return true;
}

// Refuses just one case: an unforced job for a non-stream entry that was inserted from remote and
// is not owned here. A cluster follower overrides this to refuse every job.
bool FilesControllerStrategy::AcceptsEntryJob(SyncFileEntry* entry, bool forced) {
  if (entry->GetType() == SyncFileEntry::kTypeStream || forced ||
      !entry->HasFlag(3, SyncFileEntry::kRemoteEntryInserted)) {
    return true;
  }
  return entry->IsOwnedByMe(controller_.GetShare());
}

namespace {

// The core's drive statistics; none outside a running core manager.
SystemResources* DriveMonitor() {
  // Both steps can yield null, so each caller has to choose an answer for the case without
  // statistics.
  SyncManager* manager = SyncManager::Instance();
  return manager != nullptr ? manager->GetSystemResources() : nullptr;
}

}  // namespace

uint64_t FilesControllerStrategy::GetDriveTotalSpace() const {
  SystemResources* monitor = DriveMonitor();
  // An unknown drive answers -1, all ones as an unsigned count.
  return monitor != nullptr ? static_cast<uint64_t>(monitor->GetDriveCapacity(controller_.deviceId))
                            : UINT64_MAX;
}

uint64_t FilesControllerStrategy::GetDriveFreeSpace() const {
  SystemResources* monitor = DriveMonitor();
  // With no monitor the free space reads as the largest count, so a caller comparing sizes sees no
  // shortage.
  return monitor != nullptr
             ? static_cast<uint64_t>(monitor->GetDriveFreeSpace(controller_.deviceId))
             : UINT64_MAX;
}

bool FilesControllerStrategy::CheckFreeSpace(uint64_t bytes) const {
  SystemResources* monitor = DriveMonitor();
  // Missing statistics do not block a transfer: without a monitor the check passes for any number
  // of bytes.
  return monitor == nullptr || monitor->HasEnoughFreeSpace(controller_.deviceId, bytes);
}

std::unique_ptr<TransferSize> FilesControllerStrategy::CreateTransferSize() const {
  return std::make_unique<TransferSize>();
}

bool FilesControllerStrategy::CheckFSDuplicates(const SyncFileEntry* entry, const std::string& path,
                                                const std::string& name, bool flag,
                                                bool& infoFailed) {
  return controller_.CheckFSDuplicates(entry, path, name, flag, infoFailed);
}

std::string FilesControllerStrategy::GetScanRoot() const {
  return controller_.GetFolderRootPath();
}

uint64_t FilesControllerStrategy::GetStorageCapacity() const {
  // Reads the disk info anew on each call from the folder's root path, so unlike
  // GetDriveTotalSpace it needs neither a running core manager nor the deviceId.
  return DiskInfoImpl(controller_.GetFolderRootPath(), false).capacity;
}
